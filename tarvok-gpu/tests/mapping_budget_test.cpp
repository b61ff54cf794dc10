// The mapping budget against a process whose mappings the test sets.

#include <gtest/gtest.h>

#include <thread>

#include "tarvok_gpu/infrastructure/mapping_budget.hpp"

namespace {

using tarvok_core::domain::error::TarvokError;
using namespace tarvok_gpu::infrastructure::mapping_budget;

// What the fake process maps, and how often the budget looked.
struct FakeProcess {
    std::optional<Reading> reading;
    int probes = 0;
};
FakeProcess fake;

std::optional<Reading> probe_fake() {
    ++fake.probes;
    return fake.reading;
}

class MappingBudgetTest : public ::testing::Test {
protected:
    void SetUp() override { fake = FakeProcess{Reading{1000, 65530}, 0}; }
    TarvokStatus ask(std::uint64_t headroom, std::uint64_t charge) {
        return budget.reserve(headroom, charge, "a test", &TarvokError::allocation_failed);
    }
    MappingBudget budget{&probe_fake};
};

TEST(MappingBudgetReserve, KeepsASixteenthOfTheCapButAtLeast1024AndAtMostHalf) {
    EXPECT_EQ(MappingBudget::reserve_for(65530), 4095u);
    EXPECT_EQ(MappingBudget::reserve_for(262144), 16384u);
    EXPECT_EQ(MappingBudget::reserve_for(8192), 1024u);
    EXPECT_EQ(MappingBudget::reserve_for(1000), 500u);
}

TEST_F(MappingBudgetTest, GrantsFarFromTheCapCountingOnce) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(ask(512, 1).ok());
    EXPECT_EQ(fake.probes, 1);
}

TEST_F(MappingBudgetTest, RefusesWhatWouldEatIntoTheReserveWithTheFigures) {
    // 65530 - 4095 kept = 61435 grantable.
    fake.reading = Reading{61435 - 512, 65530};
    EXPECT_TRUE(ask(512, 0).ok());
    const TarvokStatus refused = ask(513, 0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "accelerator allocation failed: the process holds 60923 of the 65530 memory mappings the kernel allows "
              "(vm.max_map_count); a test may need 513 more, and 4095 are kept for the rest of the process");
    // Near the cap each request counts afresh, so what was freed is granted at once.
    fake.reading = Reading{2000, 65530};
    EXPECT_TRUE(ask(513, 0).ok());
    EXPECT_EQ(fake.probes, 3);
}

TEST_F(MappingBudgetTest, ChargesAddUpUntilTheyReachHalfTheReserveThenItCounts) {
    ASSERT_TRUE(ask(0, 2046).ok());
    ASSERT_TRUE(ask(0, 0).ok());
    EXPECT_EQ(fake.probes, 1);
    ASSERT_TRUE(ask(0, 1).ok());  // 2047 = 4095 / 2 since the count: the next request counts
    EXPECT_EQ(fake.probes, 1);
    ASSERT_TRUE(ask(0, 0).ok());
    EXPECT_EQ(fake.probes, 2);
    ASSERT_TRUE(ask(0, 0).ok());
    EXPECT_EQ(fake.probes, 2);
}

TEST_F(MappingBudgetTest, ChargesNearTheCapBringTheCountForward) {
    fake.reading = Reading{60000, 65530};
    ASSERT_TRUE(ask(512, 0).ok());
    ASSERT_TRUE(ask(512, 0).ok());
    EXPECT_EQ(fake.probes, 1);
    budget.charge(1000);  // a pipeline, which cannot be refused
    // 61000 estimated leaves no room for 512: the budget counts, and grants
    // on the count (the pipeline mapped nothing after all).
    EXPECT_TRUE(ask(512, 0).ok());
    EXPECT_EQ(fake.probes, 2);
    EXPECT_TRUE(ask(512, 0).ok());
    EXPECT_EQ(fake.probes, 2);
}

TEST_F(MappingBudgetTest, AnOldCountIsRenewed) {
    ASSERT_TRUE(ask(0, 0).ok());
    fake.reading = Reading{65000, 65530};  // grown outside the budget's sight
    std::this_thread::sleep_for(MappingBudget::kRecountAfter + std::chrono::milliseconds(50));
    EXPECT_FALSE(ask(1, 1).ok());
    EXPECT_EQ(fake.probes, 2);
}

TEST_F(MappingBudgetTest, AProcessThatCannotTellIsNeverRefused) {
    fake.reading = std::nullopt;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(ask(1u << 30, 1u << 30).ok());
    EXPECT_EQ(fake.probes, 1);
}

TEST(MappingBudgetProcess, ReadsThisProcessesMappings) {
    const std::optional<Reading> reading = read_process_mappings();
    ASSERT_TRUE(reading.has_value());
    EXPECT_GT(reading->in_use, 10u);
    EXPECT_GT(reading->limit, reading->in_use);
}

}  // namespace
