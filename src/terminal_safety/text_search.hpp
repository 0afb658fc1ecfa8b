// Byte searches over terminal text, a block of bytes at a time: the redactor's scans over whole
// scrollbacks. Each search is written once (text_search_blocks.hpp) and compiled twice, for 16
// bytes at a time (SSE2, which every x86-64 processor has) and for 32 (AVX2, chosen at run time
// where the processor has it). The searches answer places; what a place means is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavlin::terminal_safety {

// Where a search reports a place: a plain function and its context, so that the searches call
// nothing inline that the two widths would compile differently.
struct PlaceSink {
    void (*call)(void* context, std::size_t at);
    void* context;
};
struct RunSink {
    void (*call)(void* context, std::size_t begin, std::size_t end);
    void* context;
};

// Three bytes of a word at three offsets, each compared after or-ing `fold` into the text's byte
// (0x20 for an ASCII letter, given in lower case: either case matches; 0 for any other byte).
struct WordProbe {
    std::size_t size = 0;  // the word's length: a place is reported only where the word fits
    std::uint8_t offset[3]{};
    std::uint8_t byte[3]{};
    std::uint8_t fold[3]{};
};

// The probe of a word of 1 to 255 bytes: its first, middle and last bytes, ASCII letters in either
// case (`exact` false; the word given in lower case) or each byte as it is (`exact` true, and any
// length: the probe reads its first 255 bytes).
WordProbe word_probe(std::string_view word, bool exact = false);

// The sets of bytes runs are made of (letters and digits are ASCII).
enum class RunClass : std::uint8_t {
    base64,    // letter, digit, "+", "/", "="
    entropy,   // letter, digit, "+", "-", "_"
    key_word,  // letter, digit, "-", ".", "_"
};

struct TextSearch {
    std::size_t width;
    // Every place, ascending, where the probe's three bytes are.
    void (*find_probe)(const char* text, std::size_t size, const WordProbe& probe, PlaceSink sink);
    // Every ":" and "=", and every "A" with an "A" three bytes later, ascending.
    void (*find_signs)(const char* text, std::size_t size, PlaceSink sink);
    // Every maximal run of the class's bytes at least `min_length` long, ascending.
    void (*find_runs)(const char* text, std::size_t size, RunClass run_class, std::size_t min_length,
                      RunSink sink);
};

// The widest searches this processor runs.
const TextSearch& text_search();
// The searches of one width (16 or 32), or null where the processor lacks it.
const TextSearch* text_search_of_width(std::size_t width);

// Each run class's bytes besides letters and digits, in the order of RunClass.
inline constexpr char run_class_extras[3][3] = {{'+', '/', '='}, {'+', '-', '_'}, {'-', '.', '_'}};

// Whether a byte belongs to a run class: what the searches compute a block at a time. Of internal
// linkage: the file compiled for AVX2 has a copy of its own, which nothing else may call.
static inline bool in_run_class(char c, RunClass run_class) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
    const char* extras = run_class_extras[static_cast<std::size_t>(run_class)];
    return c == extras[0] || c == extras[1] || c == extras[2];
}

// The searches' entries, one set per width.
const TextSearch& text_search_16();
const TextSearch& text_search_32();

}  // namespace tavlin::terminal_safety
