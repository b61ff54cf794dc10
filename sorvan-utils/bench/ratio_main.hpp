#pragma once
// A Google Benchmark main that, after the usual table, prints each
// benchmark's ratio against its peer measured in the same run: the peer of
// "name/args" is "peer_name/args", else the first run of "peer_name" with
// any arguments. ratio = peer time / own time, so above 1 means faster than the
// peer. A run with a "workers" counter also gets efficiency = ratio / workers.
// Other peers, named "<prefix>name/args" for each extra prefix, get a ratio
// of their own on the same line, and their own line against "peer_".

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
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

    explicit RatioReporter(std::initializer_list<const char*> others = {}) : others_(others.begin(), others.end()) {}

    void print_ratios() const {
        std::printf("\nratios against the peer (above 1: faster than the peer)\n");
        for (const std::string& name : order_) {
            if (name.rfind("peer_", 0) == 0) continue;
            const std::string stem = without_other_prefix(name);
            const Entry* peer = find(std::string("peer_") + stem);
            if (!peer) peer = find_base(std::string("peer_") + stem.substr(0, stem.find('/')));
            const Entry& own = entries_.at(name);
            std::string line;
            char buf[96];
            if (peer) {
                const double ratio = peer->seconds / own.seconds;
                std::snprintf(buf, sizeof buf, " %8.3f", ratio);
                line += buf;
                if (own.workers > 0) {
                    std::snprintf(buf, sizeof buf, "  efficiency %5.1f%%", 100.0 * ratio / own.workers);
                    line += buf;
                }
            }
            if (stem == name) {
                for (const std::string& prefix : others_) {
                    if (const Entry* other = find(prefix + name)) {
                        std::snprintf(buf, sizeof buf, "  vs %s %7.3f", prefix.substr(0, prefix.size() - 1).c_str(),
                                      other->seconds / own.seconds);
                        line += buf;
                    }
                }
            }
            if (!line.empty()) std::printf("  %-48s%s\n", name.c_str(), line.c_str());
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
    std::string without_other_prefix(const std::string& name) const {
        for (const std::string& prefix : others_) {
            if (name.rfind(prefix, 0) == 0) return name.substr(prefix.size());
        }
        return name;
    }
    std::vector<std::string> others_;
    std::map<std::string, Entry> entries_;
    std::vector<std::string> order_;
};

// `others`: prefixes of further peers, such as "tbb_".
inline int run_with_ratios(int argc, char** argv, std::initializer_list<const char*> others = {}) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(others);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}

}  // namespace sorvan_bench
