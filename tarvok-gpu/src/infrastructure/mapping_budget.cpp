/*
 * Keeps the number of the process's memory mappings below the kernel's vm.max_map_count by reading
 * both values from /proc through a probe function. reserve adds the last reading, the mappings
 * charged since then, the request's headroom and a kept reserve, and compares the sum with the
 * limit. It counts again when that sum does not fit, when the reading is older than kRecountAfter,
 * or when the charges since the reading reach half the reserve. If the probe fails, the budget
 * turns blind and admits every later request. process_budget supplies the one shared instance.
 */
#include "tarvok_gpu/infrastructure/mapping_budget.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "support/format.hpp"
#include "support/text.hpp"

namespace tarvok_gpu::infrastructure::mapping_budget {
namespace {

// Feeds every chunk of a file to `consume`; false when it cannot be read.
template <class Consume>
bool read_chunks(const char* path, Consume&& consume) {
    // O_CLOEXEC keeps the descriptor from passing to child processes.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[1 << 16];
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal is retried.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // End of file counts as success; a read error returns false even if earlier chunks
            // were already consumed.
            ok = got == 0;
            break;
        }
        consume(std::string_view(chunk, static_cast<std::size_t>(got)));
    }
    ::close(fd);
    return ok;
}

// Stores time as a raw tick count so it fits in an atomic int64.
std::int64_t ticks(MappingBudget::Clock::time_point t) noexcept { return t.time_since_epoch().count(); }

}  // namespace

std::optional<Reading> read_process_mappings() {
    std::string limit_text;
    if (!read_chunks("/proc/sys/vm/max_map_count", [&](std::string_view s) { limit_text += s; })) return std::nullopt;
    const std::string_view digits = support::trim_space(limit_text);
    Reading reading;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), reading.limit);
    // Rejects a parse error, trailing characters and a zero limit; zero is also the value reserve
    // treats as not yet counted.
    if (ec != std::errc() || end != digits.data() + digits.size() || reading.limit == 0) return std::nullopt;
    // One line a mapping.
    const bool counted = read_chunks("/proc/self/maps", [&](std::string_view s) {
        // Counts newline characters, so a last line without a newline is not counted.
        reading.in_use += static_cast<std::uint64_t>(std::count(s.begin(), s.end(), '\n'));
    });
    if (!counted) return std::nullopt;
    return reading;
}

std::uint64_t MappingBudget::reserve_for(std::uint64_t limit) noexcept {
    // For a limit of 65530: 65530/16 = 4095, max(1024, 4095) = 4095, and min(32765, 4095) = 4095.
    // For 8000 the result is 1024. For 1000 the limit/2 cap gives 500.
    return std::min(limit / 2, std::max<std::uint64_t>(1024, limit / 16));
}

bool MappingBudget::recount(Clock::time_point now) {
    // Grants charged from here on count on top of the reading; a grant whose
    // mappings the reading already holds is then counted twice, never none.
    since_.store(0, std::memory_order_relaxed);
    const std::optional<Reading> reading = probe_();
    if (!reading) {
        // Nothing here resets blind_, so from now on reserve admits every request without
        // checking.
        blind_.store(true, std::memory_order_relaxed);
        return false;
    }
    counted_.store(reading->in_use, std::memory_order_relaxed);
    limit_.store(reading->limit, std::memory_order_relaxed);
    counted_at_.store(ticks(now), std::memory_order_relaxed);
    return true;
}

TarvokStatus MappingBudget::reserve(std::uint64_t headroom, std::uint64_t charge, std::string_view what,
                                    Refusal refusal) {
    // A blind budget admits the request and charges nothing.
    if (blind_.load(std::memory_order_relaxed)) return {};
    const Clock::time_point now = Clock::now();
    const auto fits = [&] {
        const std::uint64_t limit = limit_.load(std::memory_order_relaxed);
        if (limit == 0) return false;  // not counted yet
        const std::uint64_t wanted = counted_.load(std::memory_order_relaxed) +
                                     since_.load(std::memory_order_relaxed) + headroom + reserve_for(limit);
        return wanted <= limit;
    };
    std::int64_t at = counted_at_.load(std::memory_order_relaxed);
    // The reading is stale when it is kRecountAfter old or older, or when the charges since it
    // have reached half the reserve.
    const bool stale = ticks(now) - at >= std::chrono::duration_cast<Clock::duration>(kRecountAfter).count() ||
                       since_.load(std::memory_order_relaxed) >= reserve_for(limit_.load(std::memory_order_relaxed)) / 2;
    if (!fits()) {
        // Near the cap every request counts for itself.
        if (!recount(now)) return {};
    } else if (stale && counted_at_.compare_exchange_strong(at, ticks(now), std::memory_order_relaxed)) {
        // One thread counts for the others, which go on with the estimate.
        if (!recount(now)) return {};
    }
    // Checked again after any recount, because the new reading may show room or may show less
    // room.
    if (!fits()) {
        const std::uint64_t limit = limit_.load(std::memory_order_relaxed);
        return support::err(refusal(support::format(
            "the process holds {} of the {} memory mappings the kernel allows (vm.max_map_count); {} may need {} more, "
            "and {} are kept for the rest of the process",
            counted_.load(std::memory_order_relaxed) + since_.load(std::memory_order_relaxed), limit, what, headroom,
            reserve_for(limit))));
    }
    // The charge is added only once the request is admitted. It can differ from headroom, which is
    // only the room the request must find.
    since_.fetch_add(charge, std::memory_order_relaxed);
    return {};
}

MappingBudget& process_budget() {
    // Never destroyed: devices may still be released while the process exits.
    static MappingBudget* budget = new MappingBudget(&read_process_mappings);
    return *budget;
}

}  // namespace tarvok_gpu::infrastructure::mapping_budget
