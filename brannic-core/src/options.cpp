/*
 * Reads the allocator's settings from environment variables through a lookup callback, parsing
 * each value as a boolean or an unsigned number, and leaves a field unset when its variable is
 * absent or unreadable; the atomics hold the values in force.
 */
#include "brannic_core/options.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "corvath/topology.hpp"
#include "support/text.hpp"

namespace brannic_core::options {

std::atomic<std::uint64_t> MAX_RETAINED_SEGMENTS{kMaxRetainedCap};
std::atomic<bool> ENABLE_HUGEPAGE_HINT{true};
// Zero means no purging: init_decay_engine then starts no thread, and a running decay loop hands
// the engine back once it reads zero.
std::atomic<std::uint64_t> PURGE_CADENCE_MS{0};
std::atomic<bool> OPTIONS_INIT{false};

namespace {

constexpr std::size_t kValueBuffer = 32;
constexpr std::size_t kNameBuffer = 64;

// The value as text, or nothing when it is too long or not UTF-8.
std::optional<std::string_view> usable_text(std::string_view raw) noexcept {
    // The length is checked before trimming, so a 31-byte value passes and a 32-byte one fails,
    // even when most of it is spaces.
    if (raw.size() >= kValueBuffer || !support::is_valid_utf8(raw)) return std::nullopt;
    return support::trim_space(raw);
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only `a` is folded to lower case, so `b` must already be lower case, as every caller
        // here passes it.
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

const char* env_lookup(const char* name, void*) {
    // Names are copied into a bounded buffer first, as the lookup must not allocate.
    char buffer[kNameBuffer];
    std::size_t len = std::strlen(name);
    // A name too long for the buffer reads as unset.
    if (len >= kNameBuffer) return nullptr;
    std::memcpy(buffer, name, len + 1);
    return std::getenv(buffer);
}

}  // namespace

std::optional<bool> parse_bool_value(std::string_view raw) noexcept {
    auto text = usable_text(raw);
    if (!text) return std::nullopt;
    if (*text == "1" || equals_ascii_nocase(*text, "true")) return true;
    if (*text == "0" || equals_ascii_nocase(*text, "false")) return false;
    return std::nullopt;
}

std::optional<std::uint64_t> parse_usize_value(std::string_view raw) noexcept {
    auto text = usable_text(raw);
    if (!text) return std::nullopt;
    return corvath::topology::cpu::cpulist::parse_unsigned(*text);
}

Settings read_settings(EnvLookup lookup, void* context) noexcept {
    auto get = [&](const char* name) -> std::optional<std::string_view> {
        const char* value = lookup(name, context);
        if (value == nullptr) return std::nullopt;
        return std::string_view(value);
    };
    auto get_bool = [&](const char* name) {
        auto text = get(name);
        return text ? parse_bool_value(*text) : std::nullopt;
    };
    auto get_usize = [&](const char* name) {
        auto text = get(name);
        return text ? parse_usize_value(*text) : std::nullopt;
    };

    Settings s;
    // Values above kMaxRetainedCap are clamped, not rejected; in the tests, 5000 becomes 1024.
    if (auto v = get_usize("BRANNIC_MAX_RETAINED_SEGMENTS")) s.max_retained_segments = std::min(*v, kMaxRetainedCap);
    s.enable_hugepage_hint = get_bool("BRANNIC_ENABLE_HUGEPAGE_HINT");
    s.purge_cadence_ms = get_usize("BRANNIC_PURGE_CADENCE_MS");
    // An unset or unparsable BRANNIC_PROF compares unequal to true and counts as off; an
    // unreadable interval falls back to kDefaultSampleInterval.
    if (get_bool("BRANNIC_PROF") == true) {
        // The interval is read only when profiling is asked for.
        s.profiling_interval = get_usize("BRANNIC_PROF_SAMPLE_INTERVAL").value_or(kDefaultSampleInterval);
    }
    s.leak_detector = get_bool("BRANNIC_LEAK_DETECTOR") == true;
    return s;
}

Settings read_settings_from_env() noexcept { return read_settings(env_lookup, nullptr); }

}  // namespace brannic_core::options
