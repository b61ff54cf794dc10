#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <set>
#include <string_view>

#include "tarvok_core/domain/ops.hpp"

namespace {

using namespace tarvok_core::domain::ops;

template <class... Ops>
std::set<std::string_view> names() {
    return {Ops::name...};
}

TEST(Ops, ElementwiseExpressions) {
    struct Case {
        std::string_view name;
        std::string_view expression;
    };
    const Case cases[] = {
        {LnOp::name, "log(x)"},         {AbsOp::name, "abs(x)"},     {CosOp::name, "cos(x)"},
        {ExpOp::name, "exp(x)"},        {NegOp::name, "-x"},         {SinOp::name, "sin(x)"},
        {SqrtOp::name, "sqrt(x)"},      {RecipOp::name, "1.0 / x"},  {AddOp::name, "lhs + rhs"},
        {SubOp::name, "lhs - rhs"},     {MulOp::name, "lhs * rhs"},  {DivOp::name, "lhs / rhs"},
        {PowOp::name, "pow(lhs, rhs)"}, {IdentityOp::name, "x"},
    };
    const std::string_view actual[] = {
        LnOp::expression,  AbsOp::expression, CosOp::expression, ExpOp::expression, NegOp::expression,
        SinOp::expression, SqrtOp::expression, RecipOp::expression, AddOp::expression, SubOp::expression,
        MulOp::expression, DivOp::expression, PowOp::expression, IdentityOp::expression,
    };
    static_assert(std::size(cases) == std::size(actual));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(actual[i], cases[i].expression) << cases[i].name;
}

TEST(Ops, FoldIdentitiesAndCombines) {
    EXPECT_EQ(SumOp::identity, "0.0");
    EXPECT_EQ(SumOp::combine, "lhs + rhs");
    EXPECT_EQ(MinOp::identity, "3.402823466e+38");
    EXPECT_EQ(MinOp::combine, "min(lhs, rhs)");
    EXPECT_EQ(MaxOp::identity, "-3.402823466e+38");
    EXPECT_EQ(MaxOp::combine, "max(lhs, rhs)");
    EXPECT_EQ(CumSumOp::identity, "0.0");
    EXPECT_EQ(CumSumOp::combine, "lhs + rhs");
    EXPECT_EQ(std::bit_cast<std::uint32_t>(SumOp::empty_value), 0u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(MinOp::empty_value), 0x7F7FFFFFu);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(MaxOp::empty_value), 0xFF7FFFFFu);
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
