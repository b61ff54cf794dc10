#pragma once
// The per-device store of compiled compute pipelines: keys, cells and the
// map that holds them. Forming and building pipelines is the application
// layer's business (tarvok_gpu::application::pipeline); the device only owns
// the store so that every clone of a device handle shares it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "sorvan_sync/concurrent_hash_map.hpp"
#include "sorvan_sync/siphash.hpp"
#include "tarvok_gpu/infrastructure/handle.hpp"

namespace tarvok_gpu::infrastructure::cache {

// A 128-bit name of one shader builder or one element type.
struct Identity {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    friend constexpr bool operator==(const Identity&, const Identity&) = default;
};

// Two independent FNV-1a passes over a stable name: distinct names get
// distinct identities for every name the system uses, at compile time.
constexpr Identity identity_of(std::string_view name) noexcept {
    std::uint64_t a = 0xcbf29ce484222325ULL;
    std::uint64_t b = 0x84222325cbf29ce4ULL;
    for (char c : name) {
        a = (a ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        b = (b ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        b ^= b >> 29;
    }
    return Identity{a, b};
}

struct KernelKey {
    Identity kernel;
    Identity element;
    std::uint32_t workgroup_size = 0;

    friend constexpr bool operator==(const KernelKey&, const KernelKey&) = default;

    // The segment stream: the second word of each identity, then the width.
    friend void hash_append(sorvan_sync::SipHasher13& h, const KernelKey& k) noexcept {
        h.write_u64(k.kernel.second);
        h.write_u64(k.element.second);
        h.write_u32(k.workgroup_size);
    }
};

// Filled at most once; a build that fails leaves it empty for the next caller.
class PipelineCell {
public:
    // The pipeline, built by `build()` when the cell is still empty. Callers
    // racing on an empty cell wait for the one that builds.
    template <class Build>
    handle::ComputePipeline get_or_build(Build&& build) {
        if (ready_.load(std::memory_order_acquire)) return pipeline_;
        std::lock_guard lock(build_lock_);
        if (!ready_.load(std::memory_order_relaxed)) {
            pipeline_ = build();  // may raise; the cell then stays empty
            ready_.store(true, std::memory_order_release);
        }
        return pipeline_;
    }

    bool filled() const noexcept { return ready_.load(std::memory_order_acquire); }

private:
    std::mutex build_lock_;
    std::atomic<bool> ready_{false};
    handle::ComputePipeline pipeline_;
};

using PipelineCache = sorvan_sync::ConcurrentHashMap<KernelKey, std::shared_ptr<PipelineCell>>;

inline constexpr std::size_t kPipelineCacheSegments = 16;

}  // namespace tarvok_gpu::infrastructure::cache
