/*
 * Checks ScheduledJob's contract through Recording bodies, whose Log shows each run and each
 * discard. execute consumes the job and runs it without discarding it, an unrun job is discarded
 * exactly once by whichever object holds it last, and a throwing body yields false rather than an
 * exception. A job also survives conversion into a record and back. Compile-time checks pin the
 * job's size and which body types InlineBody accepts.
 */
#include "sorvan_executor/job.hpp"

#include <gtest/gtest.h>

#include <string>

#include "recording.hpp"

namespace {

using sorvan_executor::ScheduledJob;
using sorvan_executor::schedule::job::InlineBody;
using namespace sorvan_executor::testing;

struct Big {
    char bytes[113];
    bool execute() { return true; }
    void discard() noexcept {}
};
struct Owning {
    std::string text;
    bool execute() { return true; }
    void discard() noexcept {}
};
struct alignas(128) OverAligned {
    bool execute() { return true; }
    void discard() noexcept {}
};

static_assert(sizeof(ScheduledJob) == 128);
static_assert(InlineBody<Recording>);
static_assert(!InlineBody<Big>);
static_assert(!InlineBody<Owning>);
static_assert(!InlineBody<OverAligned>);

TEST(ScheduledJob, ExecuteRunsAndConsumes) {
    Log log;
    {
        ScheduledJob job = recording(1, log);
        EXPECT_TRUE(std::move(job).execute());
    }
    EXPECT_EQ(log.ran, std::vector<int>{1});
    EXPECT_TRUE(log.dropped.empty());
}

TEST(ScheduledJob, DroppingUnrunDiscardsOnce) {
    Log log;
    {
        ScheduledJob a = recording(2, log);
        ScheduledJob b = std::move(a);
        ScheduledJob c = recording(3, log);
        c = std::move(b);  // 3 is dropped here
    }
    // Destructors run c, b, a; only c still holds a body (2), and the moved-from a and b add
    // nothing.
    EXPECT_EQ(log.dropped, (std::vector<int>{3, 2}));
    EXPECT_TRUE(log.ran.empty());
}

TEST(ScheduledJob, ExceptionFromBodyIsAFailedJobNotAnEscape) {
    Log log;
    ScheduledJob job = recording(4, log, /*fail=*/true);
    EXPECT_FALSE(std::move(job).execute());
    EXPECT_TRUE(log.dropped.empty());
}

TEST(ScheduledJob, RecordRoundTrip) {
    Log log;
    const auto record = recording(5, log).into_record();
    EXPECT_TRUE(log.dropped.empty());
    EXPECT_TRUE(ScheduledJob::from_record(record).execute());
    EXPECT_EQ(log.ran, std::vector<int>{5});
}

}  // namespace
