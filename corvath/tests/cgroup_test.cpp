/*
 * Checks cgroup_cpu_limit_under against small fake filesystem trees. Each case writes an optional
 * /proc/self/cgroup membership file and some cgroup control files under a fresh FakeSysfs root,
 * then compares the returned processor limit with the expected one. The cases cover v2 cpu.max
 * quotas, v1 cfs quota and period pairs in combined and separate mounts, and inputs that should
 * give no limit at all.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvath/topology.hpp"
#include "fake_sysfs.hpp"

namespace {

using corvath::testing::FakeSysfs;
using corvath::topology::cpu::detect::linux::cgroup_cpu_limit_under;

// One scenario: files pairs root-relative paths with their contents, and expected is the processor
// count the quota should come to, or nullopt when no limit is expected.
struct Case {
    const char* name;
    const char* membership;  // /proc/self/cgroup; null: the file is missing
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::uint64_t> expected;
};

TEST(CgroupQuota, FakeTrees) {
    const std::string v2 = "sys/fs/cgroup";
    const std::string v1 = "sys/fs/cgroup/cpu,cpuacct";
    // The expected counts are quota over period rounded down, never below one. For example
    // 250000/100000 gives 2 and 50000/100000 gives 1. In the nested case the levels give 8,
    // unlimited and 3, and the smallest, 3, wins.
    const Case cases[] = {
        {"v2 quota of two processors", "0::/app\n", {{v2 + "/app/cpu.max", "200000 100000\n"}}, 2},
        {"v2 fraction rounds down", "0::/app\n", {{v2 + "/app/cpu.max", "250000 100000\n"}}, 2},
        {"v2 below one processor is one", "0::/app\n", {{v2 + "/app/cpu.max", "50000 100000\n"}}, 1},
        {"v2 unlimited", "0::/app\n", {{v2 + "/app/cpu.max", "max 100000\n"}}, std::nullopt},
        {"v2 tightest ancestor wins",
         "0::/a/b/c\n",
         {{v2 + "/a/b/c/cpu.max", "800000 100000"}, {v2 + "/a/b/cpu.max", "max 100000"},
          {v2 + "/a/cpu.max", "300000 100000"}},
         3},
        {"v2 group at the root", "0::/\n", {{v2 + "/cpu.max", "400000 100000"}}, 4},
        {"v2 malformed quota", "0::/app\n", {{v2 + "/app/cpu.max", "lots 100000"}}, std::nullopt},
        {"v2 zero period", "0::/app\n", {{v2 + "/app/cpu.max", "100000 0"}}, std::nullopt},
        {"v2 one field", "0::/app\n", {{v2 + "/app/cpu.max", "100000"}}, std::nullopt},
        {"v2 no cpu.max", "0::/app\n", {}, std::nullopt},
        {"v1 quota",
         "12:memory:/job\n4:cpu,cpuacct:/job\n",
         {{v1 + "/job/cpu.cfs_quota_us", "300000\n"}, {v1 + "/job/cpu.cfs_period_us", "100000\n"}},
         3},
        {"v1 unlimited quota",
         "4:cpu,cpuacct:/job\n",
         {{v1 + "/job/cpu.cfs_quota_us", "-1\n"}, {v1 + "/job/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"v1 separate cpu mount",
         "3:cpuacct,cpu:/job\n",
         {{"sys/fs/cgroup/cpu/job/cpu.cfs_quota_us", "150000"},
          {"sys/fs/cgroup/cpu/job/cpu.cfs_period_us", "100000"}},
         1},
        {"v1 without the cpu controller",
         "4:cpuacct:/job\n",
         {{v1 + "/job/cpu.cfs_quota_us", "300000"}, {v1 + "/job/cpu.cfs_period_us", "100000"}},
         std::nullopt},
        {"v1 period missing", "4:cpu,cpuacct:/job\n", {{v1 + "/job/cpu.cfs_quota_us", "300000"}}, std::nullopt},
        {"malformed membership lines", "garbage\n0:/app\n", {{v2 + "/app/cpu.max", "200000 100000"}}, std::nullopt},
        {"no membership file", nullptr, {{v2 + "/cpu.max", "200000 100000"}}, std::nullopt},
    };
    // Each case gets a fresh tree, so no file from one case can leak into the next, and the case
    // name is streamed into any failure message.
    for (const Case& c : cases) {
        FakeSysfs root;
        // Leaving the membership file out tests the missing-file path, which must give no limit
        // even though a root cpu.max is present.
        if (c.membership != nullptr) root.file("proc/self/cgroup", c.membership);
        for (const auto& [path, text] : c.files) root.file(path, text);
        EXPECT_EQ(cgroup_cpu_limit_under(root.root()), c.expected) << c.name;
    }
}

}  // namespace
