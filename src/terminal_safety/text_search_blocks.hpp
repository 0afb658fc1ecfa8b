// The searches of text_search.hpp, written once over a block of bytes: `Block` gives the width and
// the few operations on a block (load, compare, or, and, the mask of its bytes' top bits). Included
// by one file per width, each compiled for its own instruction set; everything here has internal
// linkage, so no function compiled for the wider set can stand in for the narrower one's.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "terminal_safety/text_search.hpp"

namespace tavlin::terminal_safety {
namespace {

constexpr std::size_t kNoRun = ~std::size_t{0};

bool in_class_scalar(char c, RunClass run_class) {
    return in_run_class(c, run_class);
}

template <class Block>
typename Block::Reg in_range(typename Block::Reg v, std::uint8_t low, std::uint8_t count) {
    // (v - low) < count as unsigned bytes, with the signed comparison every width has.
    const auto shifted = Block::add(v, Block::set1(static_cast<std::uint8_t>(0x80 - low)));
    return Block::less(shifted, Block::set1(static_cast<std::uint8_t>(0x80 + count)));
}

template <class Block>
std::uint32_t class_mask(const char* at, RunClass run_class) {
    const auto v = Block::load(at);
    auto in = Block::bit_or(in_range<Block>(Block::bit_or(v, Block::set1(0x20)), 'a', 26),
                            in_range<Block>(v, '0', 10));
    for (char extra : run_class_extras[static_cast<std::size_t>(run_class)])
        in = Block::bit_or(in, Block::equal(v, Block::set1(static_cast<std::uint8_t>(extra))));
    return Block::mask(in);
}

template <class Block>
void find_probe_blocks(const char* text, std::size_t size, const WordProbe& probe, PlaceSink sink) {
    if (probe.size == 0 || probe.size > size) return;
    const auto fold0 = Block::set1(probe.fold[0]), fold1 = Block::set1(probe.fold[1]),
               fold2 = Block::set1(probe.fold[2]);
    const auto byte0 = Block::set1(probe.byte[0]), byte1 = Block::set1(probe.byte[1]),
               byte2 = Block::set1(probe.byte[2]);
    std::size_t i = 0;
    // Every load lies in the text, and every place of a block leaves room for the word.
    for (; i + probe.size - 1 + Block::width <= size; i += Block::width) {
        const auto a = Block::equal(Block::bit_or(Block::load(text + i + probe.offset[0]), fold0), byte0);
        const auto b = Block::equal(Block::bit_or(Block::load(text + i + probe.offset[1]), fold1), byte1);
        const auto c = Block::equal(Block::bit_or(Block::load(text + i + probe.offset[2]), fold2), byte2);
        for (std::uint32_t m = Block::mask(Block::bit_and(Block::bit_and(a, b), c)); m != 0; m &= m - 1)
            sink.call(sink.context, i + static_cast<std::size_t>(std::countr_zero(m)));
    }
    for (; i + probe.size <= size; ++i) {
        bool hit = true;
        for (int k = 0; k < 3; ++k)
            hit = hit &&
                  (static_cast<std::uint8_t>(text[i + probe.offset[k]]) | probe.fold[k]) == probe.byte[k];
        if (hit) sink.call(sink.context, i);
    }
}

template <class Block>
void find_signs_blocks(const char* text, std::size_t size, PlaceSink sink) {
    const auto colon = Block::set1(':'), equals = Block::set1('='), a = Block::set1('A');
    std::size_t i = 0;
    for (; i + 3 + Block::width <= size; i += Block::width) {
        const auto v = Block::load(text + i);
        const auto cloud = Block::bit_and(Block::equal(v, a), Block::equal(Block::load(text + i + 3), a));
        const auto signs =
            Block::bit_or(Block::bit_or(Block::equal(v, colon), Block::equal(v, equals)), cloud);
        for (std::uint32_t m = Block::mask(signs); m != 0; m &= m - 1)
            sink.call(sink.context, i + static_cast<std::size_t>(std::countr_zero(m)));
    }
    for (; i < size; ++i)
        if (text[i] == ':' || text[i] == '=' || (text[i] == 'A' && i + 3 < size && text[i + 3] == 'A'))
            sink.call(sink.context, i);
}

// Every maximal run from `from` on, byte by byte.
inline void find_runs_bytes(const char* text, std::size_t from, std::size_t size, RunClass run_class,
                            std::size_t min_length, RunSink sink) {
    std::size_t start = kNoRun;
    for (std::size_t i = from; i < size; ++i) {
        const bool in = in_class_scalar(text[i], run_class);
        if (in && start == kNoRun) start = i;
        if (!in && start != kNoRun) {
            if (i - start >= min_length) sink.call(sink.context, start, i);
            start = kNoRun;
        }
    }
    if (start != kNoRun && size - start >= min_length) sink.call(sink.context, start, size);
}

// A run of at least 31 bytes holds 16 bytes in a row that begin at a multiple of 16: the walk looks
// at those, a block at a time, and reads a run byte by byte only around one of them.
constexpr std::size_t kRunHalf = 16;
constexpr std::size_t kShortestSkippedRun = 2 * kRunHalf - 1;

template <class Block>
void find_runs_blocks(const char* text, std::size_t size, RunClass run_class, std::size_t min_length,
                      RunSink sink) {
    if (min_length < kShortestSkippedRun) {
        find_runs_bytes(text, 0, size, run_class, min_length, sink);
        return;
    }
    static_assert(Block::width % kRunHalf == 0);
    std::size_t done = 0;  // no run is looked for before this (a byte outside the class, or the end)
    std::size_t i = 0;
    while (i + Block::width <= size) {
        const std::uint32_t in = class_mask<Block>(text + i, run_class);
        std::size_t next = i + Block::width;
        for (std::size_t half = 0; half < Block::width / kRunHalf; ++half) {
            const std::size_t at = i + half * kRunHalf;
            if (at < done || ((in >> (half * kRunHalf)) & 0xFFFF) != 0xFFFF) continue;
            std::size_t begin = at;
            while (begin > done && in_class_scalar(text[begin - 1], run_class)) --begin;
            std::size_t end = at + kRunHalf;
            while (end < size && in_class_scalar(text[end], run_class)) ++end;
            if (end - begin >= min_length) sink.call(sink.context, begin, end);
            done = end;
            // Go on from the block that holds the run's end.
            next = std::max(next, end / Block::width * Block::width);
        }
        i = next;
    }
    // The rest, from the start of any run that reaches into it.
    std::size_t from = std::max(done, i);
    while (from > done && in_class_scalar(text[from - 1], run_class)) --from;
    find_runs_bytes(text, from, size, run_class, min_length, sink);
}

template <class Block>
constexpr TextSearch searches_of() {
    return {Block::width, &find_probe_blocks<Block>, &find_signs_blocks<Block>, &find_runs_blocks<Block>};
}

}  // namespace
}  // namespace tavlin::terminal_safety
