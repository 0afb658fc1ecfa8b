// What the benchmark programs read from their command line.
#pragma once

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// The number given as the program's one argument, else `fallback`; anything but a whole number
// from 1 to `most` stops the program with its usage.
inline int rounds_argument(int argc, char** argv, int fallback, int most, const char* usage) {
    if (argc == 1) return fallback;
    const std::string_view text = argc == 2 ? std::string_view(argv[1]) : std::string_view();
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (argc > 2 || text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 ||
        value > most) {
        std::fprintf(stderr, "usage: %s (a whole number from 1 to %d)\n", usage, most);
        std::exit(2);
    }
    return value;
}
