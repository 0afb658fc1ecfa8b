// The searches 32 bytes at a time (AVX2): this file alone is compiled for it, and its searches
// are called only where the processor has it.
#include <immintrin.h>

#include "terminal_safety/text_search_blocks.hpp"

namespace tavlin::terminal_safety {
namespace {

struct Avx2Block {
    using Reg = __m256i;
    static constexpr std::size_t width = 32;
    static Reg load(const char* at) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)); }
    static Reg set1(std::uint8_t b) { return _mm256_set1_epi8(static_cast<char>(b)); }
    static Reg equal(Reg a, Reg b) { return _mm256_cmpeq_epi8(a, b); }
    static Reg less(Reg a, Reg b) { return _mm256_cmpgt_epi8(b, a); }
    static Reg add(Reg a, Reg b) { return _mm256_add_epi8(a, b); }
    static Reg bit_or(Reg a, Reg b) { return _mm256_or_si256(a, b); }
    static Reg bit_and(Reg a, Reg b) { return _mm256_and_si256(a, b); }
    static std::uint32_t mask(Reg a) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(a)); }
};

constexpr TextSearch kSearches = searches_of<Avx2Block>();

}  // namespace

const TextSearch& text_search_32() {
    return kSearches;
}

}  // namespace tavlin::terminal_safety
