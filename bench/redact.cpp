// How fast the redactor masks terminal text: MB/s (10^6 bytes of text per second) over 64 KiB
// scrollbacks of mixed text, best and median of several rounds. Prints figures, judges nothing.
//
//   tavlin-bench-redact [rounds]      default: 9 rounds
#include "terminal_safety/redact.hpp"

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

namespace {

// A scrollback of 64 KiB: shell prompts, listings, logs, build output, a few secrets and tokens.
std::string scrollback(std::mt19937& random) {
    static const std::vector<std::string> lines = {
        "bob@web-01:~/app$ ls -la",
        "drwxr-xr-x  5 bob bob  4096 Dec 19 09:12 node_modules",
        "-rw-r--r--  1 bob bob 18231 Dec 19 09:10 package-lock.json",
        "2026-12-19T09:13:02Z INFO  request id=7f3a9c path=/api/v1/items status=200 took=12ms",
        "2026-12-19T09:13:03Z WARN  retrying connection to db.internal:5432 (attempt 2)",
        "[ 42%] Building CXX object src/CMakeFiles/app.dir/server.cpp.o",
        "Password: hunter22",
        "export API_TOKEN=sk_live_51HqLyjWDarjtT1zdp7dc",
        "curl -H 'Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlLXhZ' "
        "https://api.example.com",
        "git clone https://deploy:ghp_16C7e42F292c6912E7710c838347Ae178B4a@github.com/acme/app.git",
        "aws configure set aws_access_key_id AKIAIOSFODNN7EXAMPLE",
        "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5",
        "Compiling café v0.3.1 — finished in 2.4 s ✓",
        "   Compiling serde v1.0.197",
        "mysql -u root -pS3cretPass shop < dump.sql",
        "",
    };
    std::string text;
    while (text.size() < 64 * 1024) {
        text += lines[random() % lines.size()];
        text += '\n';
    }
    text.resize(64 * 1024);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = rounds_argument(argc, argv, 9, 1000, "tavlin-bench-redact [rounds]");
    std::mt19937 random(20261219);
    std::vector<std::string> texts;
    for (int i = 0; i < 16; ++i) texts.push_back(scrollback(random));
    const std::string_view released[] = {"r3leased-value-1", "hunter22"};

    std::vector<double> rates;
    std::size_t hidden = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t bytes = 0;
        for (int repeat = 0; repeat < 8; ++repeat)
            for (const std::string& text : texts) {
                hidden += tavlin::terminal_safety::redact_terminal_text(text, released).hidden.size();
                bytes += text.size();
            }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rates.push_back(static_cast<double>(bytes) / seconds / 1e6);
    }
    std::sort(rates.begin(), rates.end());
    std::printf(
        "redact 64 KiB scrollbacks of mixed text: best %.0f MB/s, median %.0f MB/s (%zu kinds noted)\n",
        rates.back(), rates[rates.size() / 2], hidden);
    return 0;
}
