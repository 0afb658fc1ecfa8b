#include "terminal_safety/ai_run_scan.hpp"

#include <algorithm>
#include <cassert>
#include <deque>

namespace tavlin::terminal_safety {
namespace {

constexpr std::uint32_t kAttention = 0x80000000u;
constexpr std::uint16_t kOtherClass = 0;  // a byte of no form
constexpr std::uint16_t kFeedClass = 1;
constexpr std::uint16_t kReturnClass = 2;
constexpr std::uint16_t kFirstFormClass = 3;

// Where the match of `form` that ends at `end` begins, going back over at most one line break
// before each of its characters but the last (no form holds CR or LF, so the walk back is one).
std::size_t match_begin(std::string_view text, std::size_t end, std::span<const std::uint8_t> form) {
    std::size_t at = end - 1;
    for (std::size_t k = form.size() - 1; k > 0; --k) {
        --at;
        if (text[at] == '\n') {
            --at;
            if (text[at] == '\r') --at;
        }
        assert(static_cast<std::uint8_t>(text[at]) == form[k - 1]);
    }
    return at;
}

}  // namespace

bool FormWalk::walkable(std::string_view form) {
    return form.find_first_of("\r\n") == std::string_view::npos;
}

FormWalk::FormWalk(std::span<const std::string_view> forms) {
    // The byte classes: one per byte some form holds, one for every other byte.
    std::uint16_t next_class = kFirstFormClass;
    classes_['\n'] = kFeedClass;
    classes_['\r'] = kReturnClass;
    for (std::string_view form : forms) {
        assert(!form.empty() && walkable(form));
        starts_.push_back(forms_.size());
        lengths_.push_back(static_cast<std::uint32_t>(form.size()));
        for (char c : form) {
            const auto b = static_cast<std::uint8_t>(c);
            forms_.push_back(b);
            if (classes_[b] == kOtherClass) classes_[b] = next_class++;
        }
    }
    class_count_ = next_class;
    const std::size_t nc = class_count_;

    // The trie of the forms (state 0 the root; 0 as a child means none).
    Table<std::uint32_t> child(nc);
    std::vector<std::vector<std::uint32_t>> own(1);
    for (std::size_t f = 0; f < forms.size(); ++f) {
        std::uint32_t state = 0;
        for (char c : forms[f]) {
            const std::size_t slot = state * nc + classes_[static_cast<std::uint8_t>(c)];
            if (child[slot] == 0) {
                child[slot] = static_cast<std::uint32_t>(own.size());
                own.emplace_back();
                child.resize(child.size() + nc);
            }
            state = child[slot];
        }
        own[state].push_back(static_cast<std::uint32_t>(f));
    }
    const std::size_t states = own.size();

    // The automaton over the trie: each state's next states, its longest proper suffix state and
    // its forms, breadth first so that a suffix is done before the states that lead to it.
    std::vector<std::uint32_t> suffix(states, 0);
    suffix_ends_.assign(states, 0);
    std::deque<std::uint32_t> queue;
    for (std::size_t c = kFirstFormClass; c < nc; ++c)
        if (child[c] != 0) queue.push_back(child[c]);
    while (!queue.empty()) {
        const std::uint32_t state = queue.front();
        queue.pop_front();
        const std::uint32_t s = suffix[state];
        suffix_ends_[state] = !own[s].empty() ? s : suffix_ends_[s];
        for (std::size_t c = kFirstFormClass; c < nc; ++c) {
            std::uint32_t& to = child[state * nc + c];
            if (to != 0) {
                suffix[to] = child[s * nc + c];
                queue.push_back(to);
            } else {
                to = child[s * nc + c];
            }
        }
    }
    ends_first_.reserve(states + 1);
    for (const auto& list : own) {
        ends_first_.push_back(static_cast<std::uint32_t>(ends_.size()));
        ends_.insert(ends_.end(), list.begin(), list.end());
    }
    ends_first_.push_back(static_cast<std::uint32_t>(ends_.size()));

    // Every state twice: plain (row 2s) and just after a line break (row 2s + 1). A character
    // leads from either to a plain state; a break leads from plain to after a break, and from
    // after a break (a second one in a row) back to the root.
    const auto row = [&](std::size_t state, bool after_break) {
        return static_cast<std::uint32_t>((2 * state + (after_break ? 1 : 0)) * nc);
    };
    next_.assign(2 * states * nc, 0);
    for (std::size_t state = 0; state < states; ++state) {
        for (bool after_break : {false, true}) {
            std::uint32_t* entries = next_.data() + row(state, after_break);
            for (std::size_t c = kFirstFormClass; c < nc; ++c) {
                const std::uint32_t to = child[state * nc + c];
                const bool ends = ends_first_[to] != ends_first_[to + 1] || suffix_ends_[to] != 0;
                entries[c] = row(to, false) | (ends ? kAttention : 0);
            }
            entries[kOtherClass] = row(0, false);
            entries[kFeedClass] = after_break || state == 0 ? row(0, false) : row(state, true);
            entries[kReturnClass] = row(0, false) | kAttention;
        }
    }
    for (std::size_t b = 0; b < 256; ++b) leaves_root_[b] = next_[classes_[b]] != row(0, false);
}

std::vector<FormMatch> FormWalk::find(std::string_view text) const {
    std::vector<FormMatch> found;
    const std::size_t nc = class_count_;
    const std::uint32_t* const next = next_.data();
    const auto* const bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t size = text.size();
    std::uint32_t row = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (row == 0) {
            while (i < size && !leaves_root_[bytes[i]]) ++i;
            if (i == size) break;
        }
        const std::uint16_t c = classes_[bytes[i]];
        const std::uint32_t entry = next[row + c];
        if ((entry & kAttention) == 0) {
            row = entry;
            continue;
        }
        if (c == kReturnClass) {
            // A carriage return is half of a line break before a line feed, and otherwise a byte
            // of no form.
            if (i + 1 < size && bytes[i + 1] == '\n') {
                row = next[row + kFeedClass];
                ++i;
            } else {
                row = next[row + kOtherClass];
            }
            continue;
        }
        row = entry & ~kAttention;
        const std::size_t state = row / (2 * nc);
        for (std::size_t s = state; s != 0; s = suffix_ends_[s])
            for (std::uint32_t k = ends_first_[s]; k < ends_first_[s + 1]; ++k) {
                const std::uint32_t form = ends_[k];
                const std::span<const std::uint8_t> form_bytes(forms_.data() + starts_[form], lengths_[form]);
                found.push_back({form, match_begin(text, i + 1, form_bytes), i + 1});
            }
    }
    return found;
}

std::vector<FormMatch> FormWalk::take(std::string_view text) const {
    std::vector<FormMatch> found = find(text);
    if (found.empty()) return found;
    std::ranges::sort(found, [](const FormMatch& a, const FormMatch& b) {
        return a.form != b.form ? a.form < b.form : a.begin < b.begin;
    });
    std::vector<FormMatch> taken;
    std::vector<bool> covered(text.size(), false);
    std::size_t at = 0;
    for (std::size_t k = 0; k < found.size(); ++k) {
        const FormMatch& match = found[k];
        if (k == 0 || found[k - 1].form != match.form) at = 0;
        if (match.begin < at) continue;
        if (std::any_of(covered.begin() + static_cast<std::ptrdiff_t>(match.begin),
                        covered.begin() + static_cast<std::ptrdiff_t>(match.end), [](bool b) { return b; }))
            continue;
        std::fill(covered.begin() + static_cast<std::ptrdiff_t>(match.begin),
                  covered.begin() + static_cast<std::ptrdiff_t>(match.end), true);
        taken.push_back(match);
        at = match.end;
    }
    std::ranges::sort(taken, [](const FormMatch& a, const FormMatch& b) { return a.begin < b.begin; });
    return taken;
}

}  // namespace tavlin::terminal_safety
