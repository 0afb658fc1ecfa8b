#include "terminal_safety/text_search.hpp"

#include <sys/platform/x86.h>

#include <algorithm>
#include <cassert>

namespace tavlin::terminal_safety {

WordProbe word_probe(std::string_view word, bool exact) {
    assert(!word.empty() && (exact || word.size() <= 255));
    const std::size_t span = std::min<std::size_t>(word.size(), 255);
    WordProbe probe;
    probe.size = word.size();
    const std::size_t offsets[3] = {0, span / 2, span - 1};
    for (int k = 0; k < 3; ++k) {
        const auto c = static_cast<std::uint8_t>(word[offsets[k]]);
        const bool letter = !exact && (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
        probe.offset[k] = static_cast<std::uint8_t>(offsets[k]);
        probe.byte[k] = letter ? static_cast<std::uint8_t>(c | 0x20) : c;
        probe.fold[k] = letter ? 0x20 : 0;
    }
    return probe;
}

const TextSearch* text_search_of_width(std::size_t width) {
    if (width == 16) return &text_search_16();
    // glibc's own reading of the processor, made as the program loaded. The compiler's built-in
    // check would link a start-up routine into the program that asks the processor anew at every
    // start, which on a virtual machine costs each command mode a tenth of a millisecond.
    if (width == 32 && CPU_FEATURE_ACTIVE(AVX2)) return &text_search_32();
    return nullptr;
}

const TextSearch& text_search() {
    static const TextSearch* const widest = [] {
        const TextSearch* wide = text_search_of_width(32);
        return wide != nullptr ? wide : &text_search_16();
    }();
    return *widest;
}

}  // namespace tavlin::terminal_safety
