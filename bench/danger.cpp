// How long the dangerous-command classifier takes per line: median and max microseconds over
// everyday command lines and over lines of 1000 characters. Prints figures, judges nothing.
//
//   tavlin-bench-danger [rounds]      default: 2000 calls per everyday line (a tenth of that,
//                                     at least 1, per 1000-character line)
#include "terminal_safety/danger.hpp"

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

using tavlin::terminal_safety::is_dangerous_command;

// Twenty ordinary lines, mixing POSIX shell and PowerShell. Their number decides which element
// time_lines takes as the median, and main prints it from size(), so lines can be added or removed
// freely as long as one remains.
const std::vector<std::string> kEveryday = {
    "ls -la",
    "git status",
    "git log --oneline -20",
    "cd /srv/app && git pull",
    "docker ps -a",
    "kubectl get pods -n web",
    "tail -n 100 /var/log/nginx/error.log | grep -i timeout",
    "systemctl status nginx",
    "df -h",
    "du -sh ./build/*",
    "rm -rf build",
    "find . -name '*.log' -mtime +7",
    "curl -s https://example.com/health",
    "ps aux | grep python",
    "sudo apt-get update",
    "Get-ChildItem C:\\Users\\bob\\Documents",
    "Get-Process | Sort-Object CPU -Descending | Select-Object -First 5",
    "echo $(date) >> deploy.log",
    "tar -czf backup.tar.gz /srv/data",
    "python3 manage.py migrate",
};

// A line of about 1000 characters made of command words, options, paths and separators.
std::string long_line(std::mt19937& random) {
    // Built on the first call and shared by the later ones. There are 32 entries, a divisor of
    // 2^32, so the modulo below favours no index; "-n" stands in the list twice and is therefore
    // drawn twice as often as the others.
    static const std::vector<std::string> words = {"echo",
                                                   "grep",
                                                   "-i",
                                                   "--color=auto",
                                                   "/var/log/syslog",
                                                   "|",
                                                   ";",
                                                   "&&",
                                                   "awk",
                                                   "'{print $1}'",
                                                   "sort",
                                                   "-u",
                                                   "xargs",
                                                   "-n",
                                                   "1",
                                                   "C:\\Windows\\Temp",
                                                   "Get-Item",
                                                   "$env:TEMP",
                                                   "\"a b\"",
                                                   "${IFS}",
                                                   "cat",
                                                   "README.md",
                                                   "sed",
                                                   "-e",
                                                   "s/x/y/",
                                                   "head",
                                                   "-n",
                                                   "20",
                                                   "find",
                                                   ".",
                                                   "-type",
                                                   "f"};
    std::string line;
    // Stops at the first length of 1000 or more. A last word can carry it past that: from 999
    // characters, a space and a 15-character path make 1015.
    while (line.size() < 1000) {
        if (!line.empty()) line += ' ';
        // The generator's raw output is used because the standard fixes the mt19937 sequence,
        // while the results of its distributions differ between libraries.
        line += words[random() % words.size()];
    }
    // Only ever shortens here, and may cut the last word or a quoted piece in the middle.
    line.resize(1000);
    return line;
}

// Both times are microseconds per call.
struct Figures {
    double median;
    double max;
    // Counts in the order of the lines passed in, not in sorted order, so main can use it to look
    // the line up again.
    std::size_t slowest;  // the index of the line that took longest
};

// Times each line as one batch of `rounds` calls and divides, which spreads the cost of reading
// the clock. The max is therefore the highest average of a line, not the slowest single call.
// Needs at least one line and a `rounds` of at least 1.
Figures time_lines(const std::vector<std::string>& lines, int rounds) {
    std::vector<double> per_line;
    std::size_t slowest = 0;
    // Volatile, so that the results count as used and the compiler can't drop the calls being
    // timed.
    volatile bool sink = false;
    for (const std::string& line : lines) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) sink = sink ^ is_dangerous_command(line);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        per_line.push_back(std::chrono::duration<double, std::micro>(elapsed).count() / rounds);
        // The first line is compared with itself and leaves the index at 0; on a tie the earlier
        // line stays.
        if (per_line.back() > per_line[slowest]) slowest = per_line.size() - 1;
    }
    // Must be read before the sort, which moves the times away from the indexes of their lines.
    const double max = per_line[slowest];
    std::sort(per_line.begin(), per_line.end());
    // With an even count this is the upper of the two middle values: index 10 of 20, the eleventh
    // smallest.
    return {per_line[per_line.size() / 2], max, slowest};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = rounds_argument(argc, argv, 2000, 1000000, "tavlin-bench-danger [rounds]");
    // The first use compiles every pattern; it is not what a line costs afterwards.
    for (const std::string& line : kEveryday) is_dangerous_command(line);
    // A fixed seed gives the same 50 long lines on each run, so figures from two builds compare
    // like with like.
    std::mt19937 random(20261219);
    std::vector<std::string> long_lines;
    for (int i = 0; i < 50; ++i) long_lines.push_back(long_line(random));
    for (const std::string& line : long_lines) is_dangerous_command(line);

    const Figures everyday = time_lines(kEveryday, rounds);
    // 2000 rounds become 200 here. Below 10 the division gives 0, which max raises to 1; otherwise
    // nothing would run and the average would divide by zero.
    const Figures thousand = time_lines(long_lines, std::max(1, rounds / 10));
    std::printf("everyday lines (%zu):          median %.2f us, max %.2f us per line\n", kEveryday.size(),
                everyday.median, everyday.max);
    std::printf("1000-character lines (%zu):     median %.2f us, max %.2f us per line\n", long_lines.size(),
                thousand.median, thousand.max);
    // Where the max came from, to look into with a profiler.
    std::printf("slowest 1000-character line (%zu): %.60s...\n", thousand.slowest,
                long_lines[thousand.slowest].c_str());
    return 0;
}
