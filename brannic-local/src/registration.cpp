#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "brannic_arena/arena.hpp"
#include "brannic_backend/backend.hpp"
#include "brannic_core/segment_sweep.hpp"
#include "brannic_local/heap.hpp"
#include "brannic_local/thread_allocator.hpp"
#include "heap_state.hpp"
#include "page_queues.hpp"

namespace brannic_local::internal {

thread_local constinit std::uint8_t SLOT_STATE __attribute__((tls_model("initial-exec"))) = kStateUnregistered;

namespace {

using brannic_backend::MemoryBackendWrapper;

// ---- heap records ---------------------------------------------------------
// Records live outside static TLS, in chunks that are never unmapped, and are
// recycled when their thread exits.

struct RecordPool {
    brannic_arena::SpinLock lock;
    ThreadAllocator* free = nullptr;
};
constinit RecordPool g_records;

ThreadAllocator* take_record() noexcept {
    g_records.lock.lock();
    ThreadAllocator* r = g_records.free;
    if (r != nullptr) g_records.free = r->next_record;
    g_records.lock.unlock();
    if (r == nullptr) {
        void* chunk = MemoryBackendWrapper::allocate(kHeapRecordChunk);
        if (chunk == nullptr) return nullptr;
        auto* records = static_cast<ThreadAllocator*>(chunk);
        const std::size_t n = kHeapRecordChunk / sizeof(ThreadAllocator);
        for (std::size_t i = 2; i < n; ++i) records[i - 1].next_record = &records[i];
        g_records.lock.lock();
        records[n - 1].next_record = g_records.free;
        g_records.free = &records[1];
        g_records.lock.unlock();
        r = &records[0];
    }
    std::memset(static_cast<void*>(r), 0, sizeof(ThreadAllocator));
    return r;
}

void give_back_record(ThreadAllocator* r) noexcept {
    g_records.lock.lock();
    r->next_record = g_records.free;
    g_records.free = r;
    g_records.lock.unlock();
}

// ---- registration and thread exit -------------------------------------------

pthread_key_t g_exit_key;
pthread_once_t g_exit_key_once = PTHREAD_ONCE_INIT;
bool g_exit_key_ok = false;

void thread_exit_routine(ThreadAllocator* h) noexcept {
    // Nothing on this thread may use the heap from here on: later allocations
    // (other exit destructors) take the large path, later frees go remote.
    SLOT_STATE = kStateDestroyed;
    detail::CACHED_SLOT_PTR = nullptr;

    if (SegmentHeader* cur = h->current) {
        cur->current = 0;
        recompute_live_pages(cur);
        h->current = nullptr;
    }
    SegmentHeader* next = nullptr;
    for (SegmentHeader* seg = h->owned_head; seg != nullptr; seg = next) {
        next = seg->next;
        const std::uint64_t in_use = brannic_core::reclaim_segment(
            seg, [h](Page*, std::uint64_t reclaimed) { h->stats.remote_reclaimed += reclaimed; });
        seg->current = 0;
        seg->next = nullptr;
        seg->prev = nullptr;
        seg->owner_check.store(nullptr, std::memory_order_relaxed);
        // Release: a free that then claims the segment sees its lists as left here.
        seg->owner.store(nullptr, std::memory_order_release);
        if (in_use != 0) {
            brannic_arena::push_abandoned(seg);
        } else {
            brannic_arena::deallocate_segment(seg);
        }
    }
    h->owned_head = nullptr;
    h->owned_count = 0;
    CROSS_THREAD_RECLAIMED_BLOCKS.fetch_add(h->stats.remote_reclaimed, std::memory_order_relaxed);
    give_back_record(h);
}

extern "C" void brannic_heap_thread_exit(void* value) {
    if (value != nullptr) thread_exit_routine(static_cast<ThreadAllocator*>(value));
}

extern "C" void brannic_heap_process_exit() { sweep_at_exit(); }

void create_exit_key() noexcept {
    g_exit_key_ok = pthread_key_create(&g_exit_key, brannic_heap_thread_exit) == 0;
    // The key's destructor runs for every thread but the one that calls
    // exit() (returning from main included). Without a handler of its own
    // exit() would leave that heap unswept; a failed registration leaves
    // it so.
    std::atexit(brannic_heap_process_exit);
}

}  // namespace

void lock_heap_records() noexcept { g_records.lock.lock(); }
void unlock_heap_records() noexcept { g_records.lock.unlock(); }

ThreadAllocator* register_heap() noexcept {
    // A worker's idle sweep may register its heap before any allocation.
    read_options_before_mapping();
    pthread_once(&g_exit_key_once, create_exit_key);
    if (!g_exit_key_ok) return nullptr;
    ThreadAllocator* h = take_record();
    if (h == nullptr) return nullptr;
    if (pthread_setspecific(g_exit_key, h) != 0) {
        give_back_record(h);
        return nullptr;
    }
    SLOT_STATE = kStateRegistered;
    detail::CACHED_SLOT_PTR = h;
    return h;
}

}  // namespace brannic_local::internal
