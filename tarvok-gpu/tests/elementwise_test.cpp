// The element-wise kernels on the real stack, against host references.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "tarvok_gpu/application/elementwise/binary.hpp"
#include "tarvok_gpu/application/elementwise/scalar.hpp"
#include "tarvok_gpu/application/elementwise/unary.hpp"
#include "tarvok_gpu/infrastructure/pool.hpp"
#include "test_device.hpp"

namespace {

namespace ops = tarvok_core::domain::ops;
namespace unary = tarvok_gpu::application::elementwise::unary;
namespace binary = tarvok_gpu::application::elementwise::binary;
namespace scalar = tarvok_gpu::application::elementwise::scalar;
using tarvok_core::domain::error::TarvokError;
using tarvok_core::domain::error::TarvokResult;
using tarvok_gpu::infrastructure::GpuBuffer;
using tarvok_gpu::infrastructure::GpuDevice;
using tarvok_gpu::testing::shared_device;

// An upload error is recorded as a non-fatal failure, so the test keeps running and reports it
// alongside its later checks.
GpuBuffer<float> upload(const std::vector<float>& host) {
    auto buffer = shared_device().upload<float>(host);
    if (!buffer.ok()) ADD_FAILURE() << buffer.error().message();
    return std::move(buffer).value();
}

// Takes the launch result directly. A failed launch reports its message and yields an empty
// vector, which then fails the size or equality checks of the caller. Otherwise the host vector is
// sized from the buffer's len and filled by read_buffer.
std::vector<float> read(const TarvokResult<GpuBuffer<float>>& buffer) {
    if (!buffer.ok()) {
        ADD_FAILURE() << buffer.error().message();
        return {};
    }
    std::vector<float> host(buffer->len);
    const auto status = shared_device().read_buffer(*buffer, std::span<float>(host));
    if (!status.ok()) ADD_FAILURE() << status.error().message();
    return host;
}

// n values spread over [lo, hi].
std::vector<float> spread(std::size_t n, double lo, double hi) {
    std::vector<float> v(n);
    // Both endpoints are hit: n=3 over [0, 10] gives 0, 5, 10. Every caller here passes n of 300
    // or more.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(lo + (hi - lo) * static_cast<double>(i) / (n - 1));
    return v;
}

// WGSL's accuracy for f32: exact or correctly rounded where it says so,
// absolute bounds for sin and cos on [-pi, pi], ULP bounds elsewhere, and the
// inherited bound of exp2(y * log2(x)) for pow. Expressed as |got - want| <=
// abs + rel * |want|, want computed in double.
struct Tolerance {
    // Fixed part of the allowed error, independent of the expected value's size.
    double abs = 0.0;
    // Part of the allowed error that scales with |want|.
    double rel = 0.0;
};
// 2^-23, the spacing of f32 values in [1, 2), so rel = k * kUlp allows about k ULPs.
constexpr double kUlp = 1.0 / (1 << 23);

// Counts every out-of-bound element but reports only the first three individually. Writing the
// test as !(err <= bound) makes a NaN result count as bad, because any comparison with NaN is
// false. Example: want 2.0 with tol {0, 5*kUlp} allows an error of about 1.19e-6.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, Tolerance tol, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const double err = std::abs(static_cast<double>(got[i]) - want[i]);
        if (!(err <= tol.abs + tol.rel * std::abs(want[i]))) {
            if (bad++ < 3) ADD_FAILURE() << what << " at " << i << ": got " << got[i] << ", want " << want[i];
        }
    }
    EXPECT_EQ(bad, 0u) << what;
}

// launch is the GPU kernel under test, host the double-precision reference, [lo, hi] the input
// range and tol the accepted error.
struct UnaryCase {
    const char* name;
    std::function<TarvokResult<GpuBuffer<float>>(const GpuDevice&, const GpuBuffer<float>&)> launch;
    std::function<double(double)> host;
    double lo, hi;
    Tolerance tol;
};

TEST(Elementwise, UnaryMarkersMatchTheHostWithinWgslBounds) {
    const double pi = 3.14159265358979;
    // Input ranges keep each op defined: Ln starts at 0.01, Recip at 0.125 and Sqrt at 0. An empty
    // tol demands an exact match, as for Abs and Neg. Exp's relative bound widens with the largest
    // |x| in its range, 10. Sin and Cos use only an absolute bound on [-pi, pi].
    const UnaryCase cases[] = {
        {"LnOp", unary::unary_elementwise<ops::LnOp>, [](double x) { return std::log(x); }, 0.01, 100.0,
         {std::ldexp(1.0, -21), 3 * kUlp}},
        {"AbsOp", unary::unary_elementwise<ops::AbsOp>, [](double x) { return std::abs(x); }, -50.0, 50.0, {}},
        {"CosOp", unary::unary_elementwise<ops::CosOp>, [](double x) { return std::cos(x); }, -pi, pi,
         {std::ldexp(1.0, -11), 0.0}},
        {"ExpOp", unary::unary_elementwise<ops::ExpOp>, [](double x) { return std::exp(x); }, -10.0, 10.0,
         {0.0, (3 + 2 * 10) * kUlp}},
        {"NegOp", unary::unary_elementwise<ops::NegOp>, [](double x) { return -x; }, -50.0, 50.0, {}},
        {"SinOp", unary::unary_elementwise<ops::SinOp>, [](double x) { return std::sin(x); }, -pi, pi,
         {std::ldexp(1.0, -11), 0.0}},
        {"SqrtOp", unary::unary_elementwise<ops::SqrtOp>, [](double x) { return std::sqrt(x); }, 0.0, 1000.0,
         {0.0, 5 * kUlp}},
        {"RecipOp", unary::unary_elementwise<ops::RecipOp>, [](double x) { return 1.0 / x; }, 0.125, 1000.0,
         {0.0, 2.5 * kUlp}},
    };
    for (const UnaryCase& c : cases) {
        // 1031 is 4 * 256 + 7, so the last workgroup of 256 is only partly filled.
        const std::vector<float> x = spread(1031, c.lo, c.hi);
        std::vector<double> want(x.size());
        // The reference sees the f32 input, rounded to f32 like any result.
        for (std::size_t i = 0; i < x.size(); ++i) want[i] = static_cast<float>(c.host(x[i]));
        expect_close(read(c.launch(shared_device(), upload(x))), want, c.tol, c.name);
    }
}

// launch_scalar runs the same op with a float right operand. lo and hi bound both operands.
struct BinaryCase {
    const char* name;
    std::function<TarvokResult<GpuBuffer<float>>(const GpuDevice&, const GpuBuffer<float>&, const GpuBuffer<float>&)>
        launch;
    std::function<TarvokResult<GpuBuffer<float>>(const GpuDevice&, const GpuBuffer<float>&, float)> launch_scalar;
    std::function<double(double, double)> host;
    double lo, hi;  // both operands
    Tolerance tol;
};

TEST(Elementwise, BinaryAndScalarMarkersMatchTheHostWithinWgslBounds) {
    // Add, Sub and Mul must match exactly, because the reference is also rounded to f32. Div keeps
    // the divisor at 0.5 or above. Pow keeps the base positive and allows 64 ULPs plus 1e-6,
    // inherited from exp2(y * log2(x)).
    const BinaryCase cases[] = {
        {"AddOp", binary::binary_elementwise<ops::AddOp>, scalar::scalar_elementwise<ops::AddOp>,
         [](double a, double b) { return a + b; }, -100.0, 100.0, {}},
        {"SubOp", binary::binary_elementwise<ops::SubOp>, scalar::scalar_elementwise<ops::SubOp>,
         [](double a, double b) { return a - b; }, -100.0, 100.0, {}},
        {"MulOp", binary::binary_elementwise<ops::MulOp>, scalar::scalar_elementwise<ops::MulOp>,
         [](double a, double b) { return a * b; }, -100.0, 100.0, {}},
        {"DivOp", binary::binary_elementwise<ops::DivOp>, scalar::scalar_elementwise<ops::DivOp>,
         [](double a, double b) { return a / b; }, 0.5, 100.0, {0.0, 2.5 * kUlp}},
        {"PowOp", binary::binary_elementwise<ops::PowOp>, scalar::scalar_elementwise<ops::PowOp>,
         [](double a, double b) { return std::pow(a, b); }, 0.5, 4.0, {1e-6, 64 * kUlp}},
    };
    for (const BinaryCase& c : cases) {
        const std::vector<float> a = spread(1031, c.lo, c.hi);
        std::vector<float> b = a;
        // Reversing pairs small left operands with large right ones: a[0] = lo meets b[0] = hi.
        std::reverse(b.begin(), b.end());
        std::vector<double> want(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) want[i] = static_cast<float>(c.host(a[i], b[i]));
        // Kept in a named buffer so the scalar run below reuses the same upload.
        const GpuBuffer<float> ga = upload(a);
        expect_close(read(c.launch(shared_device(), ga, upload(b))), want, c.tol, c.name);

        // Picks a point three quarters through the range: 50 for Add, 75.125 for Div, 3.125 for
        // Pow.
        const float s = static_cast<float>(c.lo + 0.75 * (c.hi - c.lo));
        for (std::size_t i = 0; i < a.size(); ++i) want[i] = static_cast<float>(c.host(a[i], s));
        expect_close(read(c.launch_scalar(shared_device(), ga, s)), want, c.tol, c.name);
    }
}

// 300 is 256 + 44, so the second workgroup has only 44 elements to compute. len 300 and byte_size
// 1200 (300 * 4) show the output is not padded to whole workgroups. Exact equality holds because
// both sides do one f32 multiply.
TEST(Elementwise, TailOfAPartialWorkgroupIsComputedAndNothingBeyond) {
    const std::vector<float> a = spread(300, -3.0, 3.0);
    const auto out = binary::binary_elementwise<ops::MulOp>(shared_device(), upload(a), upload(a));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->len, 300u);
    EXPECT_EQ(out->byte_size(), 1200u);
    const std::vector<float> got = read(out);
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(got[i], a[i] * a[i]) << i;
}

// Binding one buffer as both inputs is accepted, unlike an output that aliases an input (refused
// below).
TEST(Elementwise, SameBufferMayBeBothOperands) {
    const std::vector<float> a{1.5f, -2.0f, 3.25f};
    const GpuBuffer<float> ga = upload(a);
    EXPECT_EQ(read(binary::binary_elementwise<ops::AddOp>(shared_device(), ga, ga)),
              (std::vector<float>{3.0f, -4.0f, 6.5f}));
}

// bit_cast is needed to tell -0 from +0, since -0.0f == 0.0f compares equal.
TEST(Elementwise, SignedZeroAndSpecialValuesPassThroughExactOps) {
    const std::vector<float> a{-0.0f, 0.0f, INFINITY, -INFINITY};
    const std::vector<float> neg = read(unary::unary_elementwise<ops::NegOp>(shared_device(), upload(a)));
    ASSERT_EQ(neg.size(), 4u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(neg[0]), std::bit_cast<std::uint32_t>(0.0f));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(neg[1]), std::bit_cast<std::uint32_t>(-0.0f));
    EXPECT_EQ(neg[2], -INFINITY);
    EXPECT_EQ(neg[3], INFINITY);
}

// A freshly opened device is used, so no other test can have built these pipelines. Zero-length
// operands must give zero-length results. Afterwards each kernel's cache cell is unfilled, whether
// get_or_insert_with finds it or inserts it, showing nothing was built.
TEST(Elementwise, EmptyOperandsGiveEmptyOutputsWithoutBuildingAnything) {
    const GpuDevice device = tarvok_gpu::testing::open_test_device();
    const auto empty = device.alloc_zeroed<float>(0);
    ASSERT_TRUE(empty.ok());
    const auto u = unary::unary_elementwise<ops::SqrtOp>(device, *empty);
    const auto b = binary::binary_elementwise<ops::AddOp>(device, *empty, *empty);
    const auto s = scalar::scalar_elementwise<ops::MulOp>(device, *empty, 2.0f);
    for (const auto* r : {&u, &b, &s}) {
        ASSERT_TRUE(r->ok());
        EXPECT_EQ((*r)->len, 0u);
    }
    const auto make = [] { return std::make_shared<tarvok_gpu::infrastructure::cache::PipelineCell>(); };
    for (const auto& key : {unary::detail::key_of<ops::SqrtOp>(), binary::detail::key_of<ops::AddOp>(),
                            scalar::detail::key_of<ops::MulOp>()}) {
        EXPECT_FALSE(device.pipeline_cache().get_or_insert_with(key, make).value()->filled());
    }
}

// The case arrays run their launches while being built; the loops only inspect the results. Length
// mismatches are refused in both directions.
TEST(Elementwise, OperandChecksAndTheirTexts) {
    const GpuDevice& device = shared_device();
    const GpuBuffer<float> three = upload({1.0f, 2.0f, 3.0f});
    const GpuBuffer<float> four = upload({1.0f, 2.0f, 3.0f, 4.0f});
    const GpuBuffer<float> other = upload({0.0f, 0.0f, 0.0f});

    const struct {
        const char* what;
        TarvokResult<GpuBuffer<float>> result;
        const char* message;
    } cases[] = {
        {"left longer", binary::binary_elementwise<ops::AddOp>(device, three, four),
         "host length 3 does not match device buffer length 4"},
        {"right longer", binary::binary_elementwise<ops::SubOp>(device, four, three),
         "host length 4 does not match device buffer length 3"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result.ok()) << c.what;
        EXPECT_EQ(c.result.error().message(), c.message) << c.what;
    }

    // The _into variants refuse an output that aliases either input or the scalar input. In the
    // alias rows all lengths are 3, so only the alias can trigger the error. In the length rows
    // the output's length 4 is the first number quoted.
    const struct {
        const char* what;
        tarvok_core::domain::error::TarvokStatus status;
        const char* message;
    } into[] = {
        {"out is left", binary::binary_elementwise_into<ops::AddOp>(device, three, other, three),
         "kernel dispatch failed: output buffer must not alias left input"},
        {"out is right", binary::binary_elementwise_into<ops::AddOp>(device, other, three, three),
         "kernel dispatch failed: output buffer must not alias right input"},
        {"out is scalar input", scalar::scalar_elementwise_into<ops::AddOp>(device, three, 1.0f, three),
         "kernel dispatch failed: output buffer must not alias scalar input"},
        {"out too long", binary::binary_elementwise_into<ops::AddOp>(device, three, other, four),
         "host length 4 does not match device buffer length 3"},
        {"scalar out too long", scalar::scalar_elementwise_into<ops::AddOp>(device, three, 1.0f, four),
         "host length 4 does not match device buffer length 3"},
    };
    for (const auto& c : into) {
        ASSERT_FALSE(c.status.ok()) << c.what;
        EXPECT_EQ(c.status.error().message(), c.message) << c.what;
    }
}

// 1, 2, 3 minus 0.5 gives 0.5, 1.5, 2.5, all exact in f32. The output starts zeroed, so a launch
// that wrote nothing would read back zeros.
TEST(Elementwise, IntoAGivenOutput) {
    const GpuDevice& device = shared_device();
    const GpuBuffer<float> a = upload({1.0f, 2.0f, 3.0f});
    const auto out = device.alloc_zeroed<float>(3);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(scalar::scalar_elementwise_into<ops::SubOp>(device, a, 0.5f, *out).ok());
    EXPECT_EQ(read(out), (std::vector<float>{0.5f, 1.5f, 2.5f}));
}

TEST(Elementwise, ScalarReadsOnlyTheFirstFourBytesOfALongerPooledUniform) {
    const GpuDevice& device = shared_device();
    // Clearing the pools first means the 32-byte buffer recycled below is the only pooled uniform.
    device.clear_pools();
    auto longer = device.get_uniform_buffer(32);
    ASSERT_TRUE(longer.ok());
    const WGPUBuffer raw = longer->raw();
    const std::vector<float> junk(8, 1e30f);
    // Fills all 32 bytes (8 floats) with 1e30, so a kernel reading past the first 4 bytes would
    // pick up junk.
    wgpuQueueWriteBuffer(device.raw_queue(), raw, 0, junk.data(), 32);
    device.recycle_uniform_buffer(std::move(*longer));

    // The results are 3 and -6 only if the scalar 3.0 was written into the first 4 bytes and read
    // from there.
    EXPECT_EQ(read(scalar::scalar_elementwise<ops::MulOp>(device, upload({1.0f, -2.0f}), 3.0f)),
              (std::vector<float>{3.0f, -6.0f}));
    auto again = device.get_uniform_buffer(4);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->raw(), raw);  // the launch did borrow it, and gave it back
}

TEST(Elementwise, LargestSingleDispatchIsCorrect) {
    // Values i % 65536 stay below 2^16, so adding 0.5 is exact in f32 and equality can be tested.
    constexpr std::size_t n = 65535u * 256u;  // 16,776,960: exactly 65535 workgroups
    std::vector<float> a(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<float>(i % 65536);
    const GpuBuffer<float> ga = upload(a);
    const std::vector<float> got = read(scalar::scalar_elementwise<ops::AddOp>(shared_device(), ga, 0.5f));
    ASSERT_EQ(got.size(), n);
    std::size_t wrong = 0;
    // Each bool adds 0 or 1, counting mismatches over all 16,776,960 elements.
    for (std::size_t i = 0; i < n; ++i) wrong += got[i] != a[i] + 0.5f;
    EXPECT_EQ(wrong, 0u);
}

// Past one dispatch's 65535 workgroups the launch covers the operands in
// several passes over bound slices: correct, never zeros, in every family.
TEST(Elementwise, BeyondOneDispatchEveryElementIsComputed) {
    // The first n is one element past a single dispatch; the second is 2^24 + 5 = 16,777,221. The
    // sizes a < 2^20, b in [-3, 3] and doubling keep every result an exact f32 integer, so
    // equality is valid.
    for (std::size_t n : {std::size_t{65535u * 256u + 1}, (std::size_t{1} << 24) + 5}) {
        std::vector<float> a(n), b(n);
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = static_cast<float>(i % 1000003);
            b[i] = static_cast<float>(i % 7) - 3.0f;
        }
        const GpuBuffer<float> ga = upload(a);
        const GpuBuffer<float> gb = upload(b);
        const std::vector<float> sum = read(binary::binary_elementwise<ops::AddOp>(shared_device(), ga, gb));
        const std::vector<float> scaled = read(scalar::scalar_elementwise<ops::MulOp>(shared_device(), ga, 2.0f));
        const std::vector<float> negated = read(unary::unary_elementwise<ops::NegOp>(shared_device(), ga));
        ASSERT_EQ(sum.size(), n);
        ASSERT_EQ(scaled.size(), n);
        ASSERT_EQ(negated.size(), n);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < n; ++i) {
            wrong += sum[i] != a[i] + b[i];
            wrong += scaled[i] != a[i] * 2.0f;
            wrong += negated[i] != -a[i];
        }
        EXPECT_EQ(wrong, 0u) << "n = " << n;
        // The last element lies in the final pass's slice, so it gets its own message if it fails.
        EXPECT_EQ(sum[n - 1], a[n - 1] + b[n - 1]);
    }
}

TEST(Elementwise, OnePassReachesTheDispatchLimitInWholeBindingSteps) {
    // With 256 per workgroup one pass reaches 65535 * 256 elements.
    EXPECT_EQ(tarvok_gpu::application::elementwise::pass_reach(shared_device(), 256), 65535u * 256u);
    // The next pass binds from byte 65535 * 256 * 4 = 67,107,840. That offset must be a multiple
    // of minStorageBufferOffsetAlignment for the slice to bind.
    EXPECT_EQ((65535u * 256u * 4u) % shared_device().limits().minStorageBufferOffsetAlignment, 0u);
}

// 134217728 bytes (128 MiB) is accepted, and 4 bytes more is refused; the message quotes both the
// request and the limit.
TEST(Elementwise, StorageBindingsAboveTheLimitAreRefused) {
    const auto refused = shared_device().check_storage_binding(134217732);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "kernel dispatch failed: storage binding of 134217732 bytes exceeds the device's limit of 134217728 "
              "bytes");
    EXPECT_TRUE(shared_device().check_storage_binding(134217728).ok());
}

TEST(Elementwise, ARequestTheLayerRejectedFaultsTheNextLaunchOnce) {
    // A separate device keeps the pending validation error away from the shared device used by
    // other tests.
    const GpuDevice device = tarvok_gpu::testing::open_test_device();
    auto a = device.upload<float>(std::vector<float>{4.0f});
    ASSERT_TRUE(a.ok());
    // Mapping for reading and storage use together is invalid: the layer
    // reports it outside any scope and hands out an unusable buffer.
    WGPUBufferDescriptor bad{};
    bad.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_Storage;
    bad.size = 16;
    // adopt holds the rejected buffer for the rest of the test.
    const auto rejected = tarvok_gpu::infrastructure::handle::Buffer::adopt(wgpuDeviceCreateBuffer(device.raw_device(), &bad));
    try {
        (void)unary::unary_elementwise<ops::SqrtOp>(device, *a);
        ADD_FAILURE() << "the launch after a rejected request must fault";
    } catch (const support::InternalFault& fault) {
        // rfind(prefix, 0) == 0 is a starts-with check on the fault message.
        EXPECT_EQ(fault.message.rfind("invariant: WebGPU layer accepts every request: Validation error:", 0), 0u)
            << fault.message;
    }
    // The second launch succeeds with sqrt(4) = 2, so the reported error faults exactly one
    // launch.
    auto again = unary::unary_elementwise<ops::SqrtOp>(device, *a);
    ASSERT_TRUE(again.ok());
    std::vector<float> host(1);
    ASSERT_TRUE(device.read_buffer(*again, std::span<float>(host)).ok());
    EXPECT_EQ(host[0], 2.0f);
}

// Every thread uploads, runs two kernels and reads back, all on one device.
void run_rounds_on_many_threads(const GpuDevice& shared, int threads_count, int rounds) {
    std::vector<std::thread> threads;
    // Each thread counts in its own slot, so no shared counter needs locking.
    std::vector<int> failures(threads_count, 0);
    for (int t = 0; t < threads_count; ++t) {
        threads.emplace_back([t, rounds, &shared, &failures] {
            // Each thread works through its own GpuDevice copy of the shared handle.
            const GpuDevice device = shared;
            for (int round = 0; round < rounds; ++round) {
                // Sizes run from 257 up to 673 at 8 threads and 200 rounds and differ across
                // threads and rounds. Every size is above 256, so each launch has a partial second
                // workgroup.
                const std::size_t n = 257 + static_cast<std::size_t>(t * 31 + round);
                std::vector<float> a(n), b(n);
                for (std::size_t i = 0; i < n; ++i) {
                    a[i] = static_cast<float>(i) + static_cast<float>(t);
                    b[i] = static_cast<float>(round);
                }
                auto ga = device.upload<float>(a);
                auto gb = device.upload<float>(b);
                if (!ga.ok() || !gb.ok()) {
                    ++failures[t];
                    continue;
                }
                auto sum = binary::binary_elementwise<ops::AddOp>(device, *ga, *gb);
                if (!sum.ok()) {
                    ++failures[t];
                    continue;
                }
                auto scaled = scalar::scalar_elementwise<ops::MulOp>(device, *sum, 2.0f);
                std::vector<float> got(n);
                if (!scaled.ok() || !device.read_buffer(*scaled, std::span<float>(got)).ok()) {
                    ++failures[t];
                    continue;
                }
                for (std::size_t i = 0; i < n; ++i) {
                    // Inputs are small integers, so (a + b) * 2 is exact and equality is valid.
                    if (got[i] != (a[i] + b[i]) * 2.0f) {
                        ++failures[t];
                        break;
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < threads_count; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// 8 threads of 200 rounds each on the shared device.
TEST(Elementwise, ManyThreadsShareOneDevice) { run_rounds_on_many_threads(shared_device(), 8, 200); }

// The path for layers that do not offer implicit synchronisation.
TEST(Elementwise, ManyThreadsShareOneDeviceUnderTheDeviceLock) {
    // Opens a separate device with DeviceLock synchronization. It must report itself as not
    // implicitly synchronized, then runs fewer threads and rounds under the lock.
    auto opened = GpuDevice::try_default_with_features_and_limits(
        tarvok_gpu::infrastructure::device::kPythonDeviceLabel, {}, tarvok_gpu::infrastructure::device::requested_limits(),
        GpuDevice::Synchronization::DeviceLock);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_FALSE(opened->implicitly_synchronized());
    run_rounds_on_many_threads(*opened, 4, 50);
}

}  // namespace
