#pragma once
// The allocator's process-wide options. They hold their defaults until the
// environment is read (once per process); parsing is done by pure functions
// of the variables' bytes so that it can be tested without a process.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brannic_core::options {

inline constexpr std::uint64_t kMaxRetainedCap = 1024;
inline constexpr std::uint64_t kDefaultSampleInterval = 524288;

extern std::atomic<std::uint64_t> MAX_RETAINED_SEGMENTS;
extern std::atomic<bool> ENABLE_HUGEPAGE_HINT;
extern std::atomic<std::uint64_t> PURGE_CADENCE_MS;
extern std::atomic<bool> OPTIONS_INIT;

// A variable's raw value: nothing when the value is 32 bytes or longer, not
// UTF-8, or not of the form; surrounding Unicode white space is ignored.
// Bools: "1"/"true" and "0"/"false", ASCII case ignored.
std::optional<bool> parse_bool_value(std::string_view raw) noexcept;
// Unsigned: optional '+', then decimal digits that fit in 64 bits.
std::optional<std::uint64_t> parse_usize_value(std::string_view raw) noexcept;

// What the environment asks for; each field unset leaves its default.
struct Settings {
    std::optional<std::uint64_t> max_retained_segments = {};  // already capped at 1024
    std::optional<bool> enable_hugepage_hint = {};
    std::optional<std::uint64_t> purge_cadence_ms = {};
    std::optional<std::uint64_t> profiling_interval = {};  // set when profiling is switched on
    bool leak_detector = false;

    bool operator==(const Settings&) const = default;
};

// `lookup(name)` gives a variable's bytes, or null when it is missing.
using EnvLookup = const char* (*)(const char* name, void* context);
Settings read_settings(EnvLookup lookup, void* context) noexcept;

// The same over the process environment (getenv); allocates nothing.
Settings read_settings_from_env() noexcept;

}  // namespace brannic_core::options
