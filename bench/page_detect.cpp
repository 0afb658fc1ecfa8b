// How long a tagging detect takes through the page driver on a sign-in page: one run is the
// whole step (the page's identity, the world kept for the document, the assembled scripts run in
// it, the fields looked up and described, the identity again). Prints the median and 95th
// percentile; judges nothing.
//
//   tavlin-bench-page-detect <DevTools address> <url of an open sign-in tab> [runs]   default: 300
#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "browser/page_driver.hpp"

namespace {

using Steady = std::chrono::steady_clock;

[[noreturn]] void give_up(std::string_view why) {
    std::fprintf(stderr, "tavlin-bench-page-detect: %.*s\n", static_cast<int>(why.size()), why.data());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) give_up("usage: tavlin-bench-page-detect <address> <url> [runs]");
    int runs = 300;
    if (argc > 3) {
        const std::string_view s(argv[3]);
        if (std::from_chars(s.data(), s.data() + s.size(), runs).ec != std::errc() || runs <= 0)
            give_up("runs must be a whole number above 0");
    }
    auto driver = tavlin::browser::open_devtools_session(argv[1], argv[2], std::nullopt, {});
    if (!driver) give_up(driver.error().message);
    std::vector<double> times;
    for (int i = 0; i < runs + 3; ++i) {
        const auto start = Steady::now();
        const auto found = (*driver)->detect(true);
        const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
        if (!found) give_up(found.error().message);
        if (i == 0 && (*found)["password"] != true) give_up("the page has no password field");
        if (i >= 3) times.push_back(ms);
    }
    (*driver)->close();
    std::sort(times.begin(), times.end());
    const double p95 = times[std::max<std::size_t>(1, (times.size() * 95 + 99) / 100) - 1];
    fmt::print("{:<44} median {:7.3f} ms   p95 {:7.3f} ms\n", "detect (tagging) on /login",
               times[times.size() / 2], p95);
    return 0;
}
