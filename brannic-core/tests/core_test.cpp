/*
 * Tests the size-class tables, small_class's choice of a class for a size and alignment, the
 * multiply-based block-start checks, the mapping from addresses to descriptors, and the
 * environment option parsers. Env feeds read_settings from a map instead of the process
 * environment, so each case sees only its own variables.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "brannic_core/geometry.hpp"
#include "brannic_core/options.hpp"

namespace {

using namespace brannic_core;

TEST(SizeClasses, TableShape) {
    // The pairs pin each group's ends: the table steps by 16 up to 128, then by 32 up to 512, by
    // 128 up to 2048 and by 512 up to 8192.
    const std::pair<std::size_t, std::size_t> boundaries[] = {
        {0, 16}, {7, 128}, {8, 160}, {19, 512}, {20, 640}, {31, 2048}, {32, 2560}, {43, 8192},
    };
    for (auto [k, size] : boundaries) EXPECT_EQ(kClassSize[k], size) << "class " << k;
    for (std::size_t k = 1; k < kClassCount; ++k) EXPECT_LT(kClassSize[k - 1], kClassSize[k]);
    // Capacity is the page divided by the block size, rounded down. The 16-byte class holds 4096,
    // so a page is 65536 bytes, and the 48-byte class 2 holds 65536/48 = 1365.
    const std::pair<std::size_t, std::size_t> capacities[] = {{0, 4096}, {2, 1365}, {8, 409}, {42, 8}, {43, 8}};
    for (auto [k, cap] : capacities) EXPECT_EQ(kClassCapacity[k], cap) << "class " << k;
    for (std::size_t n = 0; n <= kMaxSmall; ++n) {
        // Each size must get the smallest class that holds it; for example, 129 is past class 7
        // (128) and gets class 8 (160).
        std::size_t k = kClassOfSize[n];
        ASSERT_LT(k, kClassCount);
        EXPECT_GE(kClassSize[k], n);
        if (k > 0) {
            EXPECT_LT(kClassSize[k - 1], n) << n;
        }
    }
}

TEST(SizeClasses, SmallPathTest) {
    struct Case {
        std::size_t size, alignment;
        std::uint8_t cls;
    };
    // Alignments under 16 behave as 16, so 17 at 8 gets class 1 (32). Size 65 at 64 skips 80, 96
    // and 112, which are not multiples of 64, and lands on 128. A size of 3000 at 1024 gets 3072.
    // An alignment of 0, a non-power of two, an alignment above 8192 or a size above 8192 gets no
    // class.
    const Case cases[] = {
        {1, 64, 3},     {64, 64, 3},       {65, 64, 7},         {128, 64, 7},     {8192, 64, 43},
        {8193, 64, kNoClass}, {0, 16, 0},  {0, 64, 3},          {17, 8, 1},       {8192, 16, 43},
        {8193, 1, kNoClass},  {1, 8192, 43}, {1, 16384, kNoClass}, {100, 48, kNoClass},
        {1, 0, kNoClass},     {3000, 1024, 33}, {(std::size_t{1} << 63) + 1, 64, kNoClass},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(small_class(c.size, c.alignment), c.cls) << c.size << " @" << c.alignment;
    }
    // Every size up to the largest small block is small at every alignment up to it.
    for (std::size_t align = 1; align <= kMaxSmall; align *= 2) {
        for (std::size_t size = 0; size <= kMaxSmall; ++size) {
            std::uint8_t k = small_class(size, align);
            ASSERT_NE(k, kNoClass) << size << " @" << align;
            // Alignments of 1 to 8 impose no multiple, hence the modulus of 1.
            ASSERT_EQ(kClassSize[k] % (align < 16 ? 1 : align), 0u);
            ASSERT_GE(kClassSize[k], size);
        }
    }
}

// The one-multiply tests agree with the remainder for every class and every
// offset in a page, wherever the page lies, and the page's tail past its
// last block starts none.
TEST(Geometry, BlockStartsByMultiplyMatchTheRemainder) {
    alignas(kSegmentSize) static SegmentHeader segment{};
    Page& page = segment.pages[3];
    page.page_index = 3;
    const std::uintptr_t page_base = page_start(&page);
    for (std::size_t k = 0; k < kClassCount; ++k) {
        const std::size_t size = kClassSize[k];
        page.block_size = size;
        page.magic = block_magic(kClassSize[k]);
        for (std::uintptr_t offset = 0; offset < kPageSize; ++offset) {
            // A block must fit whole: in the 48-byte class, offset 65520 is a multiple of 48, but
            // 65520 + 48 passes the page end, so it starts no block.
            const bool starts = offset % size == 0 && offset + size <= kPageSize;
            ASSERT_EQ(block_of_page(&page, page_base + offset), starts) << "class " << k << ", offset " << offset;
            // No block is carved, then only the first, then all of them.
            for (std::uint64_t carved : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{kClassCapacity[k]}}) {
                ASSERT_EQ(carved_block(&page, page_base + offset, carved), starts && offset / size < carved)
                    << "class " << k << ", offset " << offset << ", carved " << carved;
            }
        }
        // Addresses of the pages around it start none of its blocks.
        EXPECT_FALSE(block_of_page(&page, page_base - size));
        EXPECT_FALSE(block_of_page(&page, page_base + kPageSize));
    }
    page.magic = 0;  // unformatted: no block starts anywhere
    EXPECT_FALSE(block_of_page(&page, page_base));
    EXPECT_FALSE(carved_block(&page, page_base, 1));
}

TEST(Geometry, AddressesMapToTheirDescriptors) {
    // The base is a multiple of 2^21, which segment_of must recover from an address 5 pages and
    // 4096 bytes into it.
    const std::uintptr_t base = std::uintptr_t{0x7f1234} << 21;
    const std::uintptr_t block = base + 5 * kPageSize + 4096;
    auto* p = reinterpret_cast<void*>(block);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(segment_of(p)), base);
    EXPECT_EQ(page_index_of(p), 5u);
    // The descriptors lie at the segment start, 64 bytes apart, so page 5's descriptor is at base
    // + 320.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(page_of(p)), base + 64 * 5);
    // The mapping base follows the space of 32 descriptor slots.
    EXPECT_EQ(offsetof(SegmentHeader, mapping_base), 32u * 64u);
}

struct Env {
    std::map<std::string, std::string> vars;
    // Matches the EnvLookup callback, with the Env as its context; the returned pointer stays
    // valid while the map is unchanged.
    static const char* lookup(const char* name, void* self) {
        auto& vars = static_cast<Env*>(self)->vars;
        auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    }
    options::Settings read() { return options::read_settings(lookup, this); }
};

TEST(Options, ValueParsers) {
    using options::parse_bool_value;
    using options::parse_usize_value;
    // Trimming also removes non-ASCII spaces such as the no-break and ideographic spaces here,
    // while bytes that are not UTF-8 reject the value.
    const std::pair<const char*, std::optional<bool>> bools[] = {
        {"1", true},   {"true", true}, {"TRUE", true}, {" True\t", true}, {"0", false},
        {"False", false}, {"yes", std::nullopt}, {"", std::nullopt}, {"2", std::nullopt},
        {"\xc2\xa0" "1\xe3\x80\x80", true}, {"tru\xff", std::nullopt},
    };
    for (auto [text, value] : bools) EXPECT_EQ(parse_bool_value(text), value) << '"' << text << '"';
    // The 31-byte string of zeros and a one fits the value buffer, and its 32-byte twin does not;
    // UINT64_MAX parses, and one more overflows.
    const std::pair<std::string, std::optional<std::uint64_t>> numbers[] = {
        {"12", 12}, {"  12  ", 12}, {"+7", 7}, {"0", 0}, {"-1", std::nullopt}, {"1e3", std::nullopt},
        {"+", std::nullopt}, {"", std::nullopt}, {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt}, {std::string(31, '1').substr(0, 19), 1111111111111111111ull},
        {"0000000000000000000000000000001", 1}, {"00000000000000000000000000000001", std::nullopt},
        {"\n250\n", 250},
    };
    for (const auto& [text, value] : numbers) EXPECT_EQ(parse_usize_value(text), value) << '"' << text << '"';
}

TEST(Options, SettingsFromTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> vars;
        options::Settings expected;
    };
    using S = options::Settings;
    // Each case sets only the variables listed; any field it does not set keeps the Settings
    // default, which includes every rejected value.
    const Case cases[] = {
        {{}, S{}},
        {{{"BRANNIC_MAX_RETAINED_SEGMENTS", "5000"}}, S{.max_retained_segments = 1024}},
        {{{"BRANNIC_MAX_RETAINED_SEGMENTS", "0"}}, S{.max_retained_segments = 0}},
        {{{"BRANNIC_MAX_RETAINED_SEGMENTS", " 12 "}}, S{.max_retained_segments = 12}},
        {{{"BRANNIC_MAX_RETAINED_SEGMENTS", "-1"}}, S{}},
        {{{"BRANNIC_MAX_RETAINED_SEGMENTS", std::string(32, '1')}}, S{}},
        {{{"BRANNIC_ENABLE_HUGEPAGE_HINT", "TRUE"}}, S{.enable_hugepage_hint = true}},
        {{{"BRANNIC_ENABLE_HUGEPAGE_HINT", "False"}}, S{.enable_hugepage_hint = false}},
        {{{"BRANNIC_ENABLE_HUGEPAGE_HINT", "yes"}}, S{}},
        {{{"BRANNIC_PURGE_CADENCE_MS", "250"}}, S{.purge_cadence_ms = 250}},
        {{{"BRANNIC_PROF", "1"}}, S{.profiling_interval = 524288}},
        {{{"BRANNIC_PROF", "1"}, {"BRANNIC_PROF_SAMPLE_INTERVAL", "0"}}, S{.profiling_interval = 0}},
        {{{"BRANNIC_PROF", "0"}, {"BRANNIC_PROF_SAMPLE_INTERVAL", "0"}}, S{}},
        {{{"BRANNIC_PROF_SAMPLE_INTERVAL", "9"}}, S{}},
        {{{"BRANNIC_LEAK_DETECTOR", "true"}}, S{.leak_detector = true}},
        {{{"BRANNIC_LEAK_DETECTOR", "on"}}, S{}},
    };
    for (const Case& c : cases) {
        Env env{c.vars};
        EXPECT_EQ(env.read(), c.expected) << (c.vars.empty() ? "" : c.vars.begin()->first);
    }
}

}  // namespace
