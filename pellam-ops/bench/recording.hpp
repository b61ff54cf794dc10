#pragma once
// A console reporter that also keeps each run's real time per iteration, so
// that a benchmark can print ratios against its peer after the table.

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace pellam_ops_bench {

inline std::map<std::string, double>& seconds() {
    static std::map<std::string, double> times;
    return times;
}

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            std::string name = run.benchmark_name();
            const auto suffix = name.find("/real_time");
            if (suffix != std::string::npos) name.erase(suffix);
            // The adjusted time is in the run's unit; the multiplier converts seconds to it.
            seconds()[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Seconds per iteration of a recorded run, NaN when it did not run.
inline double seconds_of(const std::string& name) {
    const auto it = seconds().find(name);
    return it == seconds().end() ? std::nan("") : it->second;
}

// Runs the registered benchmarks with the recording reporter.
inline void run_recorded(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}

}  // namespace pellam_ops_bench
