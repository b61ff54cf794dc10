#pragma once
// A Google Benchmark main that, after the usual table, prints each
// benchmark's ratio against its peer measured in the same run: the peer of
// "name/args" is "peer_name/args", else the first run of "peer_name" with
// any arguments. ratio = peer time / own time, so above 1 means faster than the
// peer. A run with a "workers" counter also gets efficiency = ratio / workers.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace sorvan_bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            Entry& e = entries_[run.benchmark_name()];
            e.seconds = run.GetAdjustedRealTime();
            if (auto it = run.counters.find("workers"); it != run.counters.end()) e.workers = it->second.value;
            order_.push_back(run.benchmark_name());
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios() const {
        std::printf("\nratios against the peer (above 1: faster than the peer)\n");
        for (const std::string& name : order_) {
            if (name.rfind("peer_", 0) == 0) continue;
            const Entry* peer = find(std::string("peer_") + name);
            if (!peer) peer = find_base(std::string("peer_") + name.substr(0, name.find('/')));
            if (!peer) continue;
            const Entry& own = entries_.at(name);
            const double ratio = peer->seconds / own.seconds;
            if (own.workers > 0) {
                std::printf("  %-48s %8.3f  efficiency %5.1f%%\n", name.c_str(), ratio, 100.0 * ratio / own.workers);
            } else {
                std::printf("  %-48s %8.3f\n", name.c_str(), ratio);
            }
        }
    }

private:
    struct Entry {
        double seconds = 0;
        double workers = 0;
    };
    const Entry* find(const std::string& name) const {
        auto it = entries_.find(name);
        return it == entries_.end() ? nullptr : &it->second;
    }
    // The first run whose name is `base` or starts with `base/`.
    const Entry* find_base(const std::string& base) const {
        for (const auto& [name, entry] : entries_) {
            if (name == base || name.rfind(base + "/", 0) == 0) return &entry;
        }
        return nullptr;
    }
    std::map<std::string, Entry> entries_;
    std::vector<std::string> order_;
};

inline int run_with_ratios(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}

}  // namespace sorvan_bench
