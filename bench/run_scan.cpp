// How fast an AI run's output is scanned: MB/s (10^6 bytes per second) of output just under the
// run's limit, masked with the run's values (in every form, some wrapped across lines) and
// redacted with the session's earlier ones; best and median of several rounds, and the same for
// the pattern passes per form alone. Prints figures, judges nothing.
//
//   tavlin-bench-run-scan [rounds]    default: 9 rounds of each
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_args.hpp"
#include "core/crypto.hpp"
#include "terminal_safety/ai_run.hpp"

namespace {

namespace ts = tavlin::terminal_safety;

// Build and test output with the values showing up now and then, as themselves or encoded.
std::string run_output(std::mt19937& random, const ts::RunMasks& masks) {
    static const std::vector<std::string> lines = {
        "-- The C compiler identification is GNU 12.2.0",
        "[ 42%] Building CXX object src/CMakeFiles/app.dir/server.cpp.o",
        "2026-12-19T09:13:02Z INFO  request id=7f3a9c path=/api/v1/items status=200 took=12ms",
        "test_login (tests.test_auth.LoginTests) ... ok",
        "{\"status\": \"ok\", \"items\": [1, 2, 3], \"next\": null}",
        "drwxr-xr-x  5 bob bob  4096 Dec 19 09:12 node_modules",
        "Downloading https://files.example.com/pkg/serde-1.0.197.crate (77.2 KB)",
        "",
    };
    std::vector<std::string> forms;
    for (const auto& of_value : masks.forms())
        for (const auto& form : of_value) forms.emplace_back(form.view());
    std::string text;
    while (text.size() < 60 * 1024) {
        if (random() % 40 == 0) {
            std::string form = forms[random() % forms.size()];
            if (random() % 3 == 0) form.insert(form.size() / 2, "\r\n");
            text += "value: " + form + "\n";
        } else {
            text += lines[random() % lines.size()];
            text += '\n';
        }
    }
    text.resize(60 * 1024);
    return text;
}

template <class Scan>
std::pair<double, double> rates_of(const std::vector<std::string>& texts, int rounds, Scan&& scan,
                                   std::size_t& sink) {
    std::vector<double> rates;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t bytes = 0;
        for (int repeat = 0; repeat < 8; ++repeat)
            for (const std::string& text : texts) {
                sink += scan(text).size();
                bytes += text.size();
            }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rates.push_back(static_cast<double>(bytes) / seconds / 1e6);
    }
    std::sort(rates.begin(), rates.end());
    return {rates.back(), rates[rates.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = rounds_argument(argc, argv, 9, 1000, "tavlin-bench-run-scan [rounds]");
    std::vector<ts::NamedValue> values;
    values.push_back({"HF_TOKEN", tavlin::SecretText("hf_QmT4xVbN8sKp2LwRz7YcJd5HgFe3Au")});
    values.push_back({"DB_PASSWORD", tavlin::SecretText("c0rrect horse/battery+staple")});
    values.push_back({"API_KEY", tavlin::SecretText("sk-9f8e7d6c5b4a3210")});
    const ts::RunMasks masks(values);
    const std::string_view earlier[] = {"r3leased-value-1", "hunter22"};

    std::mt19937 random(20261219);
    std::vector<std::string> texts;
    for (int i = 0; i < 16; ++i) texts.push_back(run_output(random, masks));

    std::size_t sink = 0;
    const auto [best, median] = rates_of(
        texts, rounds, [&](const std::string& text) { return ts::scan_run_output(text, masks, earlier); },
        sink);
    const auto [walk_best, walk_median] = rates_of(
        texts, rounds, [&](const std::string& text) { return masks.apply(text); }, sink);
    const auto [passes_best, passes_median] = rates_of(
        texts, rounds, [&](const std::string& text) { return masks.apply_in_turn(text); }, sink);
    std::printf(
        "run output scan, 60 KiB outputs, %zu forms of %zu values%s:\n",
        [&] {
            std::size_t n = 0;
            for (const auto& of_value : masks.forms()) n += of_value.size();
            return n;
        }(),
        values.size(), masks.walks_once() ? "" : " (passes: a form the walk leaves to them)");
    std::printf("  whole scan (mask, then redact): best %.0f MB/s, median %.0f MB/s\n", best, median);
    std::printf("  masking, one walk:              best %.0f MB/s, median %.0f MB/s\n", walk_best,
                walk_median);
    std::printf("  masking, a pass per form:       best %.0f MB/s, median %.0f MB/s\n", passes_best,
                passes_median);
    std::printf("(%zu bytes out)\n", sink);
    return 0;
}
