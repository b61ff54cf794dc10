/*
 * Records sampled heap blocks for the profiler and the leak detector. on_alloc_cold decides
 * whether a block is sampled: always under the leak detector, otherwise when a per-thread byte
 * countdown runs out, after which the countdown is refilled with an exponential draw. A sampled
 * block's stack is walked and interned, and its size and StackId are stored in an address-sharded
 * map; on_free_cold removes that sample and drops the stack reference. lock_for_fork takes every
 * lock in one fixed order, and unlock_after_fork releases them in reverse.
 */
#include "brannic_prof/prof.hpp"

#include <unwind.h>

#include <array>
#include <cmath>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include "brannic_core/options.hpp"

namespace brannic_prof {

std::atomic<bool> PROFILING_OR_HOOKS_ACTIVE{false};
std::atomic<bool> LEAK_DETECTOR_ACTIVE{false};
std::atomic<std::uint64_t> SAMPLE_INTERVAL{brannic_core::options::kDefaultSampleInterval};

constinit SampleShard ACTIVE_SAMPLES[kSampleShards];
// The shards are constinit and trivially destructible, so they are ready before any dynamic
// initialisation and nothing runs for them at exit; each shard is held to exactly 64 bytes.
static_assert(sizeof(SampleShard) == 64);
static_assert(std::is_trivially_destructible_v<SampleShard>);

// Every thread starts from the same generator state, so every thread draws the same sequence of
// intervals.
thread_local constinit ThreadState THREAD_STATE __attribute__((tls_model("initial-exec"))) = {0, kInitialRngState, 0};

namespace {

std::atomic<bool> PROFILING_ACTIVE{false};
constinit std::mutex UPDATE_LOCK;
constinit std::mutex BACKTRACE_LOCK;

// Called with UPDATE_LOCK held, so the combined flag always reflects both flags as last set; the
// release store publishes the interval stored before it.
void recompute_summary() noexcept {
    PROFILING_OR_HOOKS_ACTIVE.store(
        PROFILING_ACTIVE.load(std::memory_order_relaxed) || LEAK_DETECTOR_ACTIVE.load(std::memory_order_relaxed),
        std::memory_order_release);
}

}  // namespace

// ---- live samples -----------------------------------------------------------

struct AddressHash {
    std::size_t operator()(std::uintptr_t a) const noexcept { return hash_address(a); }
};

struct SampleMap : std::unordered_map<std::uintptr_t, Sample, AddressHash> {};

namespace {

// Records a sample; returns the stack of the sample it replaced, if any.
std::optional<StackId> insert_sample(std::uintptr_t address, Sample sample) {
    SampleShard& shard = sample_shard(address);
    std::lock_guard lock(shard.lock);
    // Never freed: other threads may still free sampled blocks at exit.
    if (shard.map == nullptr) shard.map = new SampleMap();
    // try_emplace leaves an existing sample in place, so a second sample at the same address is
    // handled below: the sample is overwritten, and the old stack is handed back for release.
    auto [it, inserted] = shard.map->try_emplace(address, sample);
    if (inserted) {
        // Set with release order, because on_free_cold reads the flag without the lock to skip
        // shards that hold nothing.
        shard.has_entries.store(true, std::memory_order_release);
        return std::nullopt;
    }
    const StackId replaced = it->second.stack;
    it->second = sample;
    return replaced;
}

std::optional<StackId> remove_sample(std::uintptr_t address) {
    SampleShard& shard = sample_shard(address);
    std::lock_guard lock(shard.lock);
    SampleMap* map = shard.map;
    if (map == nullptr) return std::nullopt;
    auto it = map->find(address);
    if (it == map->end()) return std::nullopt;
    const StackId removed = it->second.stack;
    map->erase(it);
    // Clearing the flag once the map is empty lets frees that fall in this shard return before
    // taking its lock.
    if (map->empty()) shard.has_entries.store(false, std::memory_order_release);
    return removed;
}

// ---- stack walk -------------------------------------------------------------

struct Walk {
    std::uint64_t* out;
    std::size_t count;
};

_Unwind_Reason_Code collect_frame(_Unwind_Context* context, void* arg) {
    auto* walk = static_cast<Walk*>(arg);
    const auto ip = static_cast<std::uint64_t>(_Unwind_GetIP(context));
    // Zero addresses are skipped rather than recorded, so captured stacks hold no zero frames.
    if (ip == 0) return _URC_NO_REASON;
    walk->out[walk->count++] = ip;
    // Returning _URC_END_OF_STACK ends the walk, so out never receives more than kMaxFrames
    // entries.
    return walk->count == kMaxFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}  // namespace

void enable_profiling(std::uint64_t interval) noexcept {
    std::lock_guard guard(UPDATE_LOCK);
    SAMPLE_INTERVAL.store(interval, std::memory_order_relaxed);
    PROFILING_ACTIVE.store(true, std::memory_order_relaxed);
    recompute_summary();
}

void enable_leak_detector() noexcept {
    std::lock_guard guard(UPDATE_LOCK);
    LEAK_DETECTOR_ACTIVE.store(true, std::memory_order_relaxed);
    recompute_summary();
}

bool profiling_active() noexcept { return PROFILING_ACTIVE.load(std::memory_order_relaxed); }
bool leak_detector_active() noexcept { return LEAK_DETECTOR_ACTIVE.load(std::memory_order_relaxed); }

std::uint64_t interval_for(std::uint64_t x, std::uint64_t mean) noexcept {
    // u lies in [0, 1), so -ln(u) times mean is an exponential draw with that mean. For example, x
    // = 2^63 gives u = 0.5, and a mean of 1000 gives 693.
    const double u = static_cast<double>(x) * 0x1p-64;
    return saturating_u64(-std::log(std::max(u, 1e-9)) * static_cast<double>(mean));
}

std::uint64_t next_sample_interval() noexcept {
    ThreadState& t = THREAD_STATE;
    t.rng = xorshift_step(t.rng);
    return interval_for(t.rng, SAMPLE_INTERVAL.load(std::memory_order_relaxed));
}

[[gnu::noinline]] std::size_t capture_stack_frames(std::span<std::uint64_t, kMaxFrames> out) noexcept {
    // Only one thread walks its stack at a time.
    std::lock_guard lock(BACKTRACE_LOCK);
    Walk walk{out.data(), 0};
    _Unwind_Backtrace(collect_frame, &walk);
    return walk.count;
}

void on_alloc_cold(void* address, std::size_t size) noexcept {
    if (address == nullptr) return;
    const bool leak = LEAK_DETECTOR_ACTIVE.load(std::memory_order_relaxed);
    ThreadState& t = THREAD_STATE;
    // in_profiler blocks reentry: any call on this thread made while a sample is being recorded
    // returns here at once.
    if ((!leak && !PROFILING_ACTIVE.load(std::memory_order_relaxed)) || t.in_profiler != 0) return;
    t.in_profiler = 1;

    const std::int64_t s = saturating_i64(size);
    if (!leak) {
        // Blocks smaller than the remaining countdown are only counted. With a zero interval each
        // redraw is 0 and the sampled size is then subtracted, so the countdown stays at or below
        // 0 and every block, even a zero-byte one, is sampled.
        if (s < t.countdown) {
            t.countdown -= s;
            t.in_profiler = 0;
            return;
        }
        // The countdown is refilled before the stack walk, and this block's size is subtracted
        // afterwards. For example, at the default interval a thread's first 64-byte block draws
        // 733775 and leaves 733711.
        t.countdown = saturating_i64(next_sample_interval());
    }

    std::array<std::uint64_t, kMaxFrames> frames;
    const std::size_t depth = capture_stack_frames(frames);
    const StackId id = intern_stack(std::span<const std::uint64_t>(frames.data(), depth));
    // The sample shard's lock is never held together with an interner lock.
    if (auto replaced = insert_sample(reinterpret_cast<std::uintptr_t>(address), Sample{static_cast<std::uint64_t>(s), id})) {
        // A sample this one replaced at the same address gives up its stack reference here, after
        // insert_sample has dropped the shard lock.
        release_stack(*replaced);
    }

    // Only the profiler's countdown moves; under the leak detector it is left as it was.
    if (!leak) t.countdown = saturating_sub(t.countdown, s);
    t.in_profiler = 0;
}

void on_free_cold(void* address, std::size_t) noexcept {
    if (address == nullptr) return;
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    ThreadState& t = THREAD_STATE;
    // This unlocked flag check lets frees in shards without samples return without touching any
    // lock.
    if (!sample_shard(a).has_entries.load(std::memory_order_acquire) || t.in_profiler != 0) return;
    t.in_profiler = 1;
    if (auto removed = remove_sample(a)) release_stack(*removed);
    t.in_profiler = 0;
}

void lock_for_fork() noexcept {
    // Locks are taken in one order: update, backtrace, interner, then sample shards by index.
    UPDATE_LOCK.lock();
    BACKTRACE_LOCK.lock();
    stack_interner().lock_all();
    for (SampleShard& shard : ACTIVE_SAMPLES) shard.lock.lock();
}

void unlock_after_fork() noexcept {
    for (std::size_t i = kSampleShards; i-- > 0;) ACTIVE_SAMPLES[i].lock.unlock();
    stack_interner().unlock_all();
    BACKTRACE_LOCK.unlock();
    UPDATE_LOCK.unlock();
}

namespace testing {

std::optional<Sample> sample_at(const void* address) {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    SampleShard& shard = sample_shard(a);
    std::lock_guard lock(shard.lock);
    const SampleMap* map = shard.map;
    if (map == nullptr) return std::nullopt;
    auto it = map->find(a);
    if (it == map->end()) return std::nullopt;
    return it->second;
}

std::size_t sample_count() {
    std::size_t n = 0;
    // Shards are locked one at a time, so while other threads allocate, the total is not a single
    // snapshot.
    for (SampleShard& shard : ACTIVE_SAMPLES) {
        std::lock_guard lock(shard.lock);
        if (const SampleMap* map = shard.map) n += map->size();
    }
    return n;
}

}  // namespace testing

}  // namespace brannic_prof
