// How long the DevTools client takes against a running browser: the target-list fetch, opening a
// tab's session (list, choice, lock, connect, handshake) and one Runtime.evaluate through
// cdp_call. Prints the median and 95th percentile of each; judges nothing.
//
//   tavlin-bench-devtools <DevTools address> <sign-in url of an open tab> [runs]   default: 300
#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cdp.hpp"

namespace {

using namespace tavlin;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

[[noreturn]] void give_up(std::string_view why) {
    std::fprintf(stderr, "tavlin-bench-devtools: %.*s\n", static_cast<int>(why.size()), why.data());
    std::exit(1);
}

// Takes its own copy of the times because it sorts them. The list must not be empty; main ensures
// this by refusing a run count below 1.
void report(std::string_view what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    // Nearest rank, rounded up: for 300 times (28500 + 99) / 100 is 285, so index 284. A single
    // time gives rank 1, index 0.
    const double p95 = ms[std::max<std::size_t>(1, (ms.size() * 95 + 99) / 100) - 1];
    fmt::print("{:<44} median {:7.3f} ms   p95 {:7.3f} ms\n", what, median, p95);
}

// Calls `once` three times more than asked and drops those first three times, so start-up costs
// stay out of the figures; the result holds exactly `runs` entries. `once` reports no failure to
// this function: the callers' lambdas end the program themselves.
template <class F>
std::vector<double> measure(int runs, F&& once) {
    std::vector<double> times;
    for (int i = 0; i < runs + 3; ++i) {
        const auto start = Steady::now();
        once();
        const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
        if (i >= 3) times.push_back(ms);
    }
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) give_up("usage: tavlin-bench-devtools <address> <sign-in url> [runs]");
    const std::string address = argv[1];
    const std::string url = argv[2];
    int runs = 300;
    if (argc > 3) {
        const std::string_view s(argv[3]);
        if (std::from_chars(s.data(), s.data() + s.size(), runs).ec != std::errc() || runs <= 0)
            give_up("runs must be a whole number above 0");
    }
    // A writable array, since mkdtemp replaces the X's in place with the name it chose.
    char pattern[] = "/tmp/tavlin-bench-devtools-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) give_up("no temporary folder");
    const std::filesystem::path data = pattern;

    report("list_devtools_targets", measure(runs, [&] {
               if (!browser::list_devtools_targets(address, 10s)) give_up("the list failed");
           }));
    // Each run opens a session of its own and closes it again inside the timed call, so the figure
    // covers the close as well.
    report("open_tab_session (list, lock, handshake)", measure(runs, [&] {
               auto tab = browser::open_tab_session(address, url, std::nullopt, {}, data);
               if (!tab) give_up(tab.error().message);
               browser::close_cdp_session(tab->session);
           }));
    // One session serves all the evaluations below, which keeps the cost of opening it out of
    // their figure.
    auto tab = browser::open_tab_session(address, url, std::nullopt, {}, data);
    if (!tab) give_up(tab.error().message);
    // The expression is trivial on purpose of measurement: the time is mainly that of the round
    // trip, not of the script.
    report("Runtime.evaluate through cdp_call", measure(runs, [&] {
               auto answer = browser::cdp_call(tab->session, "Runtime.evaluate",
                                               Json{{"expression", "1+1"}, {"returnByValue", true}});
               if (!answer) give_up(answer.error().message);
           }));
    browser::close_cdp_session(tab->session);
    // With an error code remove_all doesn't throw, so a folder that can't be deleted leaves the
    // printed figures and the exit status as they are.
    std::error_code ignored;
    std::filesystem::remove_all(data, ignored);
    return 0;
}
