// What the benchmarks of ssh runs print. A tool run and the plain ssh run it is held against are
// timed in turns (which of the two goes first alternates), so that whatever the machine does
// during the minute a benchmark takes reaches both alike; each figure is printed with its
// quartiles, the pairs' ratio with the quartiles of the per-pair ratios, and the machine's load
// before and after, since a figure means little without it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlin::ssh_run::bench_figures {

constexpr int warm_ups = 3;

// The median and the quartiles of some milliseconds.
struct Spread {
    double median = 0, low = 0, high = 0;
};

inline Spread spread_of(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) {
        return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
    };
    return {v[v.size() / 2], at(0.25), at(0.75)};
}

inline double median_of(std::vector<double> v) {
    return spread_of(std::move(v)).median;
}

// "median 250.1 ms (quartiles 245.0-256.2)"; ratios ("x") with three decimals.
inline std::string spread_text(const std::vector<double>& v, const char* unit = " ms") {
    const Spread s = spread_of(v);
    const int decimals = std::string_view(unit) == "x" ? 3 : 1;
    char text[128];
    std::snprintf(text, sizeof text, "median %.*f%s (quartiles %.*f-%.*f)", decimals, s.median, unit,
                  decimals, s.low, decimals, s.high);
    return text;
}

// The first three fields of /proc/loadavg.
inline std::string load_text() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The tool's and the plain run's milliseconds of each timed pair, and the load around them.
struct Pairs {
    std::vector<double> tool, plain;
    std::string load_before, load_after;

    std::vector<double> ratios() const {
        std::vector<double> r;
        for (std::size_t i = 0; i < tool.size() && i < plain.size(); ++i) r.push_back(tool[i] / plain[i]);
        return r;
    }
};

// `runs` pairs after the warm-up pairs: `tool` and `plain` each answer one run's milliseconds, told
// whether the run is timed (false for a warm-up) so that they can keep their own splits of it.
inline Pairs time_in_turns(int runs, const std::function<double(bool timed)>& tool,
                           const std::function<double(bool timed)>& plain) {
    Pairs pairs;
    pairs.load_before = load_text();
    for (int i = 0; i < runs + warm_ups; ++i) {
        const bool timed = i >= warm_ups;
        double t = 0, p = 0;
        if (i % 2 == 0) {
            t = tool(timed);
            p = plain(timed);
        } else {
            p = plain(timed);
            t = tool(timed);
        }
        if (i < warm_ups) continue;
        pairs.tool.push_back(t);
        pairs.plain.push_back(p);
    }
    pairs.load_after = load_text();
    return pairs;
}

inline void print_pairs(const char* tool_label, const char* plain_label, const Pairs& pairs) {
    std::printf("%s: %s over %zu runs\n", tool_label, spread_text(pairs.tool).c_str(), pairs.tool.size());
    std::printf("%s: %s\n", plain_label, spread_text(pairs.plain).c_str());
    std::printf("ratio of the medians: %.3fx; per pair: %s (goal: at most 1.05x)\n",
                median_of(pairs.tool) / median_of(pairs.plain), spread_text(pairs.ratios(), "x").c_str());
    std::printf("load (1, 5, 15 min): %s before, %s after\n", pairs.load_before.c_str(),
                pairs.load_after.c_str());
}

}  // namespace tavlin::ssh_run::bench_figures
