/*
 * Checks the operation marker types: all eighteen have distinct static names, the markers carry no
 * data, and each family concept accepts its own markers and rejects the others tried.
 */
#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "tarvok_core/domain/ops.hpp"

namespace {

using namespace tarvok_core::domain::ops;

template <class... Ops>
std::set<std::string_view> names() {
    // Expands the pack into a set, so any repeated name collapses and lowers the count below
    // eighteen.
    return {Ops::name...};
}

TEST(Ops, EveryMarkerIsDistinct) {
    // Names key the pipelines: all eighteen must differ.
    auto all = names<LnOp, AbsOp, CosOp, ExpOp, NegOp, SinOp, SqrtOp, RecipOp, AddOp, SubOp, MulOp, DivOp, PowOp,
                     IdentityOp, SumOp, MinOp, MaxOp, CumSumOp>();
    EXPECT_EQ(all.size(), 18u);
    static_assert(std::is_empty_v<AddOp> && std::is_empty_v<CumSumOp>);
}

TEST(Ops, FamiliesTakeTheirOwnMarkers) {
    static_assert(UnaryOp<SqrtOp> && !UnaryOp<IdentityOp> && !UnaryOp<AddOp>);
    static_assert(BinaryOp<PowOp> && !BinaryOp<NegOp>);
    static_assert(StridedUnaryOp<IdentityOp> && !StridedUnaryOp<AbsOp>);
    static_assert(ReductionOp<MaxOp> && !ReductionOp<CumSumOp>);
    static_assert(ScanOp<CumSumOp> && !ScanOp<SumOp>);
}

}  // namespace
