// Many threads allocate blocks of random size and alignment, tag every byte,
// hand about a third to other threads, and check every tag before freeing.
// Threads live for one round only, so blocks outlive their allocating thread
// and segments are abandoned, adopted and freed into remotely.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "brannic_arena/arena.hpp"
#include "brannic_local/heap.hpp"

namespace {

using brannic_local::thread_alloc;
using brannic_local::thread_free;

struct Block {
    unsigned char* data;
    std::size_t size;
    std::size_t alignment;
    std::uint64_t tag;
};

struct Mailbox {
    std::mutex lock;
    std::vector<Block> blocks;
};

std::uint64_t next_random(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

unsigned char tag_byte(std::uint64_t tag, std::size_t i) {
    return static_cast<unsigned char>((tag >> ((i & 7) * 8)) ^ (i >> 3));
}

void write_tag(const Block& b) {
    for (std::size_t i = 0; i < b.size; ++i) b.data[i] = tag_byte(b.tag, i);
}

void check_and_free(const Block& b) {
    for (std::size_t i = 0; i < b.size; ++i) {
        if (b.data[i] != tag_byte(b.tag, i)) {
            ADD_FAILURE() << "block " << static_cast<void*>(b.data) << " of " << b.size << " bytes damaged at byte " << i;
            break;
        }
    }
    thread_free(b.data, b.size, b.alignment);
}

std::size_t random_size(std::uint64_t& rng) {
    const std::uint64_t r = next_random(rng);
    switch (r % 100) {
        case 0: return 8193 + (r >> 8) % (std::size_t{256} << 10);  // large path
        case 1: case 2: case 3: return (r >> 8) % 8193;              // anywhere in the classes
        default: return 1 + (r >> 8) % 512;                          // the common small sizes
    }
}

std::size_t random_alignment(std::uint64_t& rng) {
    static constexpr std::size_t kAlignments[] = {1, 8, 16, 16, 64, 64, 64, 128, 4096};
    return kAlignments[next_random(rng) % std::size(kAlignments)];
}

struct Params {
    unsigned threads;
    unsigned rounds;
    unsigned ops_per_round;
    std::size_t max_live;
};

void worker(unsigned id, unsigned round, const Params& p, std::vector<Mailbox>& mail, std::vector<Block>& kept) {
    std::uint64_t rng = 0x9E3779B97F4A7C15ull ^ (std::uint64_t{id} << 32) ^ (round * 0x1234567ull) ^ 1;
    std::uint64_t serial = 0;
    std::vector<Block>& live = kept;  // carried over from this slot's previous thread
    std::vector<Block> inbox;
    for (unsigned op = 0; op < p.ops_per_round; ++op) {
        const std::uint64_t r = next_random(rng);
        if (op % 64 == 0) {
            std::lock_guard<std::mutex> guard(mail[id].lock);
            inbox.swap(mail[id].blocks);
        }
        if (!inbox.empty()) {
            check_and_free(inbox.back());
            inbox.pop_back();
        }
        if (live.size() < p.max_live && (r & 3) != 0) {
            Block b;
            b.size = random_size(rng);
            b.alignment = random_alignment(rng);
            b.data = static_cast<unsigned char*>(thread_alloc(b.size, b.alignment));
            ASSERT_NE(b.data, nullptr);
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b.data) % b.alignment, 0u);
            b.tag = (std::uint64_t{id} << 56) ^ (std::uint64_t{round} << 48) ^ ++serial ^ (r & 0xFFFF0000ull);
            write_tag(b);
            live.push_back(b);
        } else if (!live.empty()) {
            const std::size_t at = (r >> 8) % live.size();
            Block b = live[at];
            live[at] = live.back();
            live.pop_back();
            if ((r >> 40) % 3 == 0) {
                const unsigned to = static_cast<unsigned>((r >> 20) % p.threads);
                std::lock_guard<std::mutex> guard(mail[to].lock);
                mail[to].blocks.push_back(b);
            } else {
                check_and_free(b);
            }
        }
    }
    for (const Block& b : inbox) check_and_free(b);
    // Half of what is still live outlives this thread: its segments are
    // abandoned with live blocks and freed into from other threads later.
    if (round % 2 == 0) {
        for (const Block& b : live) check_and_free(b);
        live.clear();
    }
}

void run(const Params& p) {
    std::vector<Mailbox> mail(p.threads);
    std::vector<std::vector<Block>> kept(p.threads);
    for (unsigned round = 0; round < p.rounds; ++round) {
        std::vector<std::thread> threads;
        for (unsigned id = 0; id < p.threads; ++id) {
            threads.emplace_back([&, id] {
                // Blocks kept by the previous thread of this slot are handed to another slot.
                std::vector<Block> mine;
                mine.swap(kept[id]);
                if (!mine.empty()) {
                    std::lock_guard<std::mutex> guard(mail[(id + 1) % p.threads].lock);
                    auto& box = mail[(id + 1) % p.threads].blocks;
                    box.insert(box.end(), mine.begin(), mine.end());
                }
                worker(id, round, p, mail, kept[id]);
            });
        }
        for (auto& t : threads) t.join();
    }
    for (auto& box : mail) {
        for (const Block& b : box.blocks) check_and_free(b);
    }
    for (auto& k : kept) {
        for (const Block& b : k) check_and_free(b);
    }
}

unsigned thread_count() { return std::max(2u, std::thread::hardware_concurrency()); }

TEST(Stress, ChurnAcrossThreadsKeepsEveryByte) {
    run(Params{thread_count(), 6, 40000, 600});
}

TEST(Stress, ManyShortLivedThreads) {
    run(Params{thread_count() * 2, 12, 3000, 200});
}

}  // namespace
