#pragma once
// ConcurrentHashMap<K, V>: a hash map split into a power-of-two number of
// segments, each behind its own reader-writer lock, with one combined
// operation, get-or-insert. Entries are never removed.
//
// Requirements: K is equality-comparable and streams its bytes through
// `hash_append(SipHasher13&, const K&)` (see siphash.hpp); V is cheap to copy
// (a shared handle). A key's segment is SipHash-1-3 of its byte stream under
// keys drawn when the map is built, masked to the segment count.
//
// A segment is poisoned for good when an exception leaves its write-locked
// region (from `make`, hashing or insertion); every later call on a key of
// that segment fails with SegmentPoisoned. Other segments go on working.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "sorvan_sync/siphash.hpp"
#include "support/fault.hpp"
#include "support/format.hpp"
#include "support/result.hpp"

namespace sorvan_sync {

namespace concurrent_hash_map {

struct SegmentPoisoned {
    std::size_t segment;

    // "SegmentPoisoned { segment: 3 }"
    std::string debug() const {
        return support::DebugStruct("SegmentPoisoned").field("segment", std::to_string(segment)).finish();
    }
    friend bool operator==(const SegmentPoisoned&, const SegmentPoisoned&) = default;
};

inline std::string debug(const SegmentPoisoned& e) { return e.debug(); }

template <class K, class V>
class ConcurrentHashMap {
public:
    // n segments, n a power of two.
    explicit ConcurrentHashMap(std::size_t n) : keys_(random_hash_keys()), mask_(n - 1) {
        support::fault_unless(n != 0 && std::has_single_bit(n),
                              "segment count must be a nonzero power of two");
        segments_ = std::make_unique<Segment[]>(n);
    }

    static ConcurrentHashMap with_segments(std::size_t n) { return ConcurrentHashMap(n); }

    std::size_t segment_count() const noexcept { return mask_ + 1; }

    std::size_t segment_index(const K& key) const noexcept {
        return static_cast<std::size_t>(hash_key(keys_.k0, keys_.k1, key)) & mask_;
    }

    // The value stored under key; when absent, the value of `make()` is stored
    // first. `make` runs under the segment's write lock, so racing callers of
    // one absent key see a single call and the same value.
    template <class Make>
        requires std::is_invocable_r_v<V, Make&>
    support::Result<V, SegmentPoisoned> get_or_insert_with(const K& key, Make&& make) {
        const std::uint64_t hash = hash_key(keys_.k0, keys_.k1, key);
        const std::size_t s = static_cast<std::size_t>(hash) & mask_;
        Segment& seg = segments_[s];
        const Probe probe{&key, hash};
        {
            std::shared_lock read(seg.lock);
            if (seg.poisoned) return support::err(SegmentPoisoned{s});
            if (auto it = seg.map.find(probe); it != seg.map.end()) return V(it->second);
        }
        WriteGuard write(seg);
        if (seg.poisoned) return support::err(SegmentPoisoned{s});
        if (auto it = seg.map.find(probe); it != seg.map.end()) return V(it->second);
        V value = make();
        seg.map.emplace(Stored{key, hash}, value);
        return value;
    }

private:
    // Inside a segment the key's hash is the one already computed for the
    // segment choice (keyed by this map's random keys), kept with the key so
    // that a lookup hashes once.
    struct Stored {
        K key;
        std::uint64_t hash;
    };
    struct Probe {
        const K* key;
        std::uint64_t hash;
    };
    struct StoredHash {
        using is_transparent = void;
        std::size_t operator()(const Stored& s) const noexcept { return static_cast<std::size_t>(s.hash); }
        std::size_t operator()(const Probe& p) const noexcept { return static_cast<std::size_t>(p.hash); }
    };
    struct StoredEqual {
        using is_transparent = void;
        bool operator()(const Stored& a, const Stored& b) const { return a.key == b.key; }
        bool operator()(const Probe& a, const Stored& b) const { return *a.key == b.key; }
        bool operator()(const Stored& a, const Probe& b) const { return a.key == *b.key; }
    };

    struct alignas(64) Segment {
        std::shared_mutex lock;
        bool poisoned = false;  // written under the write lock, read under either lock
        std::unordered_map<Stored, V, StoredHash, StoredEqual> map;
    };

    // Exclusive hold of a segment that poisons it when an exception, not
    // already in flight at locking time, unwinds through.
    class WriteGuard {
    public:
        explicit WriteGuard(Segment& seg) : seg_(seg), unwinding_(std::uncaught_exceptions()) {
            seg_.lock.lock();
        }
        ~WriteGuard() {
            if (std::uncaught_exceptions() > unwinding_) seg_.poisoned = true;
            seg_.lock.unlock();
        }
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;

    private:
        Segment& seg_;
        int unwinding_;
    };

    HashKeys keys_;
    std::size_t mask_;
    std::unique_ptr<Segment[]> segments_;
};

}  // namespace concurrent_hash_map

using concurrent_hash_map::ConcurrentHashMap;
using concurrent_hash_map::SegmentPoisoned;

}  // namespace sorvan_sync
