// The searches 16 bytes at a time (SSE2, every x86-64 processor).
#include <emmintrin.h>

#include "terminal_safety/text_search_blocks.hpp"

namespace tavlin::terminal_safety {
namespace {

struct Sse2Block {
    using Reg = __m128i;
    static constexpr std::size_t width = 16;
    // The unaligned load is needed because the searches read at arbitrary offsets, such as text +
    // i + 3.
    static Reg load(const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
    static Reg set1(std::uint8_t b) { return _mm_set1_epi8(static_cast<char>(b)); }
    static Reg equal(Reg a, Reg b) { return _mm_cmpeq_epi8(a, b); }
    // Compares signed bytes; in_range shifts its values by 0x80 to suit this.
    static Reg less(Reg a, Reg b) { return _mm_cmplt_epi8(a, b); }
    static Reg add(Reg a, Reg b) { return _mm_add_epi8(a, b); }
    static Reg bit_or(Reg a, Reg b) { return _mm_or_si128(a, b); }
    static Reg bit_and(Reg a, Reg b) { return _mm_and_si128(a, b); }
    // Bit k comes from byte k and the upper 16 bits are zero, so countr_zero gives the offset
    // within the block.
    static std::uint32_t mask(Reg a) { return static_cast<std::uint32_t>(_mm_movemask_epi8(a)); }
};

constexpr TextSearch kSearches = searches_of<Sse2Block>();

}  // namespace

const TextSearch& text_search_16() {
    return kSearches;
}

}  // namespace tavlin::terminal_safety
