// The AI run's output scan: every place where any form of any released value shows up in the
// output, found in one walk over it, a line break allowed between any two characters of a form
// (a terminal or a program may wrap a long value). The places are then taken form by form, in the
// order the forms are given, leftmost first and none overlapping one taken before: what replacing
// each form's occurrences in turn, pass after pass, would replace.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/wiping_allocator.hpp"

namespace tavlin::terminal_safety {

struct FormMatch {
    std::uint32_t form;  // the form's index in the walk's list
    std::size_t begin;
    std::size_t end;
    friend bool operator==(const FormMatch&, const FormMatch&) = default;
};

class FormWalk {
public:
    // Whether a form can be walked for: it holds no carriage return and no line feed.
    static bool walkable(std::string_view form);
    // `forms` are walkable and not empty, in the order their matches are taken.
    explicit FormWalk(std::span<const std::string_view> forms);

    // Every match of every form, line breaks included ("\n" or "\r\n", at most one between two
    // characters), in no particular order.
    std::vector<FormMatch> find(std::string_view text) const;
    // The matches taken in turn, ascending by their start.
    std::vector<FormMatch> take(std::string_view text) const;

private:
    template <class T>
    using Table = std::vector<T, WipingAllocator<T>>;

    std::vector<std::uint32_t> lengths_;  // of each form
    Table<std::uint8_t> forms_;           // every form's bytes, one after another
    std::vector<std::size_t> starts_;     // of each form in forms_
    std::array<std::uint16_t, 256> classes_{};
    // The bytes that lead away from the root: the walk passes over the others there.
    std::array<bool, 256> leaves_root_{};
    std::size_t class_count_ = 0;
    // The automaton: a row of next states per state and byte class, each entry the next row's
    // offset with kAttention set where the walk must look (a form ends there, or a carriage
    // return); every state twice, plain and after a line break.
    Table<std::uint32_t> next_;
    // The forms that end at each state: its own (ends_ from ends_first_[state] to the next
    // state's), then those of the longest suffix state with forms of its own (suffix_ends_).
    std::vector<std::uint32_t> ends_first_;
    std::vector<std::uint32_t> ends_;
    std::vector<std::uint32_t> suffix_ends_;
};

}  // namespace tavlin::terminal_safety
