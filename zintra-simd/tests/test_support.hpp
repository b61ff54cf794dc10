#pragma once
// Shared by the kernel tests: running every test on each instance this
// machine supports, deterministic data, bit comparisons and buffers that end
// at an inaccessible page.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "zintra_simd/dispatch/instance.hpp"
#include "zintra_simd/dispatch/testing.hpp"

namespace zintra_simd::dispatch {

// Names the instance in test output.
inline void PrintTo(Instance instance, std::ostream* out) { *out << instance_name(instance); }

}  // namespace zintra_simd::dispatch

namespace zintra_test {

using zintra_simd::dispatch::Instance;

inline constexpr std::uint8_t DONE = 0xFF;
inline constexpr std::uint8_t FAILED = 0;
inline constexpr std::size_t HUGE_SIZE = std::numeric_limits<std::size_t>::max();

inline constexpr Instance ALL_INSTANCES[] = {Instance::Avx512f, Instance::Avx2Fma, Instance::Portable};

inline std::size_t lanes_of(Instance instance) {
    switch (instance) {
        case Instance::Avx512f: return 16;
        case Instance::Avx2Fma: return 8;
        case Instance::Portable: return 4;
    }
    return 0;
}

// A fixture parameterised by instance: the dispatchers run that instance for
// the duration of the test, which is skipped where the processor lacks it.
class PerInstance : public ::testing::TestWithParam<Instance> {
protected:
    void SetUp() override {
        if (!zintra_simd::dispatch::testing::force_instance(GetParam())) {
            GTEST_SKIP() << "this processor cannot run " << zintra_simd::dispatch::instance_name(GetParam());
        }
    }
    void TearDown() override { zintra_simd::dispatch::testing::clear_forced_instance(); }
    std::size_t lanes() const { return lanes_of(GetParam()); }
};

inline std::string instance_label(const ::testing::TestParamInfo<Instance>& info) {
    return std::string(zintra_simd::dispatch::instance_name(info.param));
}

#define ZINTRA_INSTANTIATE_PER_INSTANCE(fixture) \
    INSTANTIATE_TEST_SUITE_P(Instances, fixture, ::testing::ValuesIn(zintra_test::ALL_INSTANCES), \
                             zintra_test::instance_label)

// What `run` returns on each instance this processor supports, in turn.
inline std::vector<std::vector<float>> on_each_instance(const std::function<std::vector<float>()>& run) {
    std::vector<std::vector<float>> results;
    for (Instance instance : ALL_INSTANCES) {
        if (!zintra_simd::dispatch::testing::force_instance(instance)) continue;
        results.push_back(run());
    }
    zintra_simd::dispatch::testing::clear_forced_instance();
    return results;
}

// Values with spread exponents and signs, so that a change in rounding order
// shows in the bits.
inline std::vector<float> random_floats(std::size_t n, std::uint64_t seed) {
    std::vector<float> v(n);
    std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& x : v) {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        const std::uint64_t r = s * 0x2545F4914F6CDD1Dull;
        const float mant = static_cast<float>(r >> 40) / static_cast<float>(1u << 24);
        const int exp = static_cast<int>((r >> 8) & 7) - 3;
        x = std::ldexp(mant + 0.5f, exp) * ((r & 1) ? -1.0f : 1.0f);
    }
    return v;
}

// Same bits, or both NaN (NaN payloads may legitimately differ).
inline bool same_float(float a, float b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

inline ::testing::AssertionResult same_floats(const float* got, const float* want, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (!same_float(got[i], want[i])) {
            return ::testing::AssertionFailure() << "element " << i << ": got " << got[i] << " (0x" << std::hex
                                                 << std::bit_cast<std::uint32_t>(got[i]) << "), want " << want[i]
                                                 << " (0x" << std::bit_cast<std::uint32_t>(want[i]) << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult same_floats(const std::vector<float>& got, const std::vector<float>& want) {
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes differ";
    return same_floats(got.data(), want.data(), got.size());
}

// Floats placed so that the last one ends exactly where an inaccessible page
// begins: a read or write one element past the end faults.
class GuardedFloats {
public:
    explicit GuardedFloats(const std::vector<float>& values) : count_(values.size()) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t bytes = values.size() * sizeof(float);
        data_pages_ = (bytes + page - 1) / page + 1;
        map_bytes_ = (data_pages_ + 1) * page;
        void* m = mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<char*>(m);
        if (mprotect(base_ + data_pages_ * page, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
        data_ = reinterpret_cast<float*>(base_ + data_pages_ * page - bytes);
        if (bytes != 0) std::memcpy(data_, values.data(), bytes);
    }
    ~GuardedFloats() { munmap(base_, map_bytes_); }
    GuardedFloats(const GuardedFloats&) = delete;
    GuardedFloats& operator=(const GuardedFloats&) = delete;

    float* data() { return data_; }
    std::size_t size() const { return count_; }
    std::vector<float> values() const { return std::vector<float>(data_, data_ + count_); }

private:
    std::size_t count_;
    std::size_t data_pages_ = 0;
    std::size_t map_bytes_ = 0;
    char* base_ = nullptr;
    float* data_ = nullptr;
};

// The horizontal sum of `lanes` partial sums in each instance's fixed tree.
inline float reduce_tree(const float* t, std::size_t lanes) {
    if (lanes == 4) return ((t[0] + t[1]) + t[2]) + t[3];
    float b[4];
    for (std::size_t i = 0; i < 4; ++i) {
        b[i] = lanes == 16 ? (t[i] + t[i + 8]) + (t[i + 4] + t[i + 12]) : t[i] + t[i + 4];
    }
    return (b[0] + b[2]) + (b[1] + b[3]);
}

}  // namespace zintra_test
