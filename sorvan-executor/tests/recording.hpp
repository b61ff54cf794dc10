/*
 * Recording reports by id into a shared Log, appending to ran on a successful execute and to
 * dropped on discard, each under the Log's mutex so concurrent jobs can report.
 */
#pragma once
// A job body that records whether it ran or was dropped.

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "sorvan_executor/job.hpp"

namespace sorvan_executor::testing {

struct Log {
    std::mutex mutex;
    std::vector<int> ran;
    std::vector<int> dropped;
    void add(std::vector<int>& to, int id) {
        std::lock_guard lock(mutex);
        to.push_back(id);
    }
};

struct Recording {
    int id;
    Log* log;
    bool fail = false;
    bool execute() {
        // A failing body throws before logging, so it appears in neither list.
        if (fail) throw std::runtime_error("job failed");
        log->add(log->ran, id);
        return true;
    }
    void discard() noexcept { log->add(log->dropped, id); }
};

inline ScheduledJob recording(int id, Log& log, bool fail = false) {
    return ScheduledJob::from_body(Recording{id, &log, fail});
}

}  // namespace sorvan_executor::testing
