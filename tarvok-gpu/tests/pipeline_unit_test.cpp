// Template formation, kernel keys and workgroup counts.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sorvan_sync/siphash.hpp"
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
    EXPECT_EQ(form_wgsl("{10}-{0}", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}), "k-a");
}

TEST(FormWgsl, AMissingArgumentIsAnInternalFault) {
    EXPECT_THROW((void)form_wgsl("{3}", {"f32"}), support::InternalFault);
}

TEST(Workgroups, TableForWidth256) {
    const struct {
        std::uint64_t len;
        std::uint32_t count;
    } cases[] = {
        {0, 0},
        {1, 1},
        {256, 1},
        {257, 2},
        {65535ull * 256, 65535},
        {65535ull * 256 + 1, 65536},
        {4294967295ull * 256, 4294967295u},
    };
    for (const auto& c : cases) EXPECT_EQ(pipeline::workgroups(c.len, 256).value(), c.count) << c.len;
    const auto over = pipeline::workgroups(4294967295ull * 256 + 1, 256);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), "kernel dispatch failed: dispatch size 1099511627521 exceeds u32 workgroup range");
}

TEST(KernelKeys, EveryBuilderHasItsOwnIdentityAndOneElementIdentity) {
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
    std::set<std::uint64_t> second_words;
    for (const KernelKey& k : keys) {
        kernels.insert({k.kernel.first, k.kernel.second});
        second_words.insert(k.kernel.second);
        EXPECT_EQ(k.element, pipeline::kF32Element);
        EXPECT_EQ(k.workgroup_size, 256u);
    }
    EXPECT_EQ(kernels.size(), keys.size());
    EXPECT_EQ(second_words.size(), keys.size());
}

TEST(KernelKeys, SegmentStreamIsTheSecondWordsThenTheWidth) {
    const KernelKey key{{0x1111, 0x0102030405060708ull}, {0x2222, 0x1112131415161718ull}, 0x21222324u};
    const unsigned char bytes[20] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x18, 0x17,
                                     0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22, 0x21};
    EXPECT_EQ(sorvan_sync::hash_key(7, 9, key), sorvan_sync::siphash13(7, 9, std::as_bytes(std::span(bytes))));
}

}  // namespace
