// Template formation, kernel keys and workgroup counts.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tarvok_gpu/application/elementwise/binary.hpp"
#include "tarvok_gpu/application/elementwise/scalar.hpp"
#include "tarvok_gpu/application/elementwise/unary.hpp"
#include "tarvok_gpu/application/pipeline.hpp"

namespace {

namespace ops = tarvok_core::domain::ops;
namespace pipeline = tarvok_gpu::application::pipeline;
namespace elementwise = tarvok_gpu::application::elementwise;
using pipeline::form_wgsl;
using pipeline::KernelKey;

// Every case is formed with {"f32", 256, "lhs + rhs"}; only braces holding a digit index are
// replaced, so empty, non-numeric and unclosed braces stay as written, and doubled braces are not
// an escape: "{{0}}" keeps the outer pair around f32.
TEST(FormWgsl, ReplacesNumberedPlaceholdersOnly) {
    const struct {
        const char* tmpl;
        const char* want;
    } cases[] = {
        {"array<{0}>", "array<f32>"},
        {"{1}{0}{1}", "256f32256"},
        {"fn main() { return; }", "fn main() { return; }"},
        {"{}", "{}"},
        {"{x}", "{x}"},
        {"{0", "{0"},
        {"{{0}}", "{f32}"},
        {"a{2}b", "alhs + rhsb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(form_wgsl(c.tmpl, {"f32", 256, "lhs + rhs"}), c.want) << c.tmpl;
    }
}

TEST(FormWgsl, MultiDigitIndices) {
    // "{10}" takes all its digits as one index and selects the eleventh argument "k", instead of
    // reading "{1}" followed by "0".
    EXPECT_EQ(form_wgsl("{10}-{0}", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}), "k-a");
}

TEST(FormWgsl, AMissingArgumentIsAnInternalFault) {
    // Index 3 with one argument throws rather than leaving the placeholder or formatting out of
    // bounds.
    EXPECT_THROW((void)form_wgsl("{3}", {"f32"}), support::InternalFault);
}

TEST(KernelKeys, EveryBuilderHasItsOwnIdentityAndOneElementIdentity) {
    // Eighteen keys: eight unary, five binary and five scalar builders, so a binary and a scalar
    // builder for the same op must still differ.
    const std::vector<KernelKey> keys{
        elementwise::unary::detail::key_of<ops::LnOp>(),   elementwise::unary::detail::key_of<ops::AbsOp>(),
        elementwise::unary::detail::key_of<ops::CosOp>(),  elementwise::unary::detail::key_of<ops::ExpOp>(),
        elementwise::unary::detail::key_of<ops::NegOp>(),  elementwise::unary::detail::key_of<ops::SinOp>(),
        elementwise::unary::detail::key_of<ops::SqrtOp>(), elementwise::unary::detail::key_of<ops::RecipOp>(),
        elementwise::binary::detail::key_of<ops::AddOp>(), elementwise::binary::detail::key_of<ops::SubOp>(),
        elementwise::binary::detail::key_of<ops::MulOp>(), elementwise::binary::detail::key_of<ops::DivOp>(),
        elementwise::binary::detail::key_of<ops::PowOp>(), elementwise::scalar::detail::key_of<ops::AddOp>(),
        elementwise::scalar::detail::key_of<ops::SubOp>(), elementwise::scalar::detail::key_of<ops::MulOp>(),
        elementwise::scalar::detail::key_of<ops::DivOp>(), elementwise::scalar::detail::key_of<ops::PowOp>(),
    };
    std::set<std::pair<std::uint64_t, std::uint64_t>> kernels;
    // Distinct second words prove the second word alone tells every kernel apart, a stronger check
    // than distinct pairs.
    std::set<std::uint64_t> second_words;
    for (const KernelKey& k : keys) {
        kernels.insert({k.kernel.first, k.kernel.second});
        second_words.insert(k.kernel.second);
        EXPECT_EQ(k.element, pipeline::kF32Element);
        EXPECT_EQ(k.workgroup_size, 256u);
    }
    // Any collision makes a set smaller than the key list.
    EXPECT_EQ(kernels.size(), keys.size());
    EXPECT_EQ(second_words.size(), keys.size());
}

}  // namespace
