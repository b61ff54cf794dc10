#pragma once
// Scenarios that need a process of their own: the allocator reads its
// environment once, before its first mapping. Each scenario runs
// in a freshly executed copy of the test binary with the given variables set
// before anything is allocated; its failed checks are printed on stderr and
// fail the test through the exit code.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>

namespace brannic_test {

class Checks {
public:
    void that(bool ok, const std::string& what) {
        if (ok) return;
        ++failures_;
        std::fprintf(stderr, "check failed: %s\n", what.c_str());
    }
    template <class A, class B>
    void equal(const A& actual, const B& expected, const std::string& what) {
        if (actual == expected) return;
        std::ostringstream text;
        text << what << ": got " << actual << ", expected " << expected;
        that(false, text.str());
    }
    int failures() const { return failures_; }

private:
    int failures_ = 0;
};

// A null value removes the variable.
using EnvVars = std::initializer_list<std::pair<const char*, const char*>>;

template <class Scenario>
void run_in_fresh_process(EnvVars env, Scenario scenario) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            for (const auto& [name, value] : env) {
                if (value != nullptr) {
                    setenv(name, value, 1);
                } else {
                    unsetenv(name);
                }
            }
            Checks checks;
            scenario(checks);
            std::fflush(stderr);
            std::_Exit(checks.failures() == 0 ? 0 : 1);
        },
        // The child ends with _Exit, before a sanitizer would set the exit code.
        ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("WARNING: ThreadSanitizer")));
}

}  // namespace brannic_test
