#include "ssh_run/released_secrets.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "ssh_run/askpass_release.hpp"

namespace tavlin::ssh_run {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Longest first, so that a value holding a shorter one is masked whole.
struct KeptSecrets {
    std::mutex mutex;
    std::vector<std::unique_ptr<const SecretText>> values;
};

void wipe_kept_secrets();

// Made once and never destroyed (a run may still mask while the process ends); its values are
// wiped when the process exits.
KeptSecrets& kept_secrets() {
    static KeptSecrets* const kept = [] {
        auto* made = new KeptSecrets;
        std::atexit(wipe_kept_secrets);
        return made;
    }();
    return *kept;
}

void wipe_kept_secrets() {
    KeptSecrets& kept = kept_secrets();
    std::lock_guard lock(kept.mutex);
    kept.values.clear();
}

std::vector<std::string_view> views_of(const KeptSecrets& kept) {
    std::vector<std::string_view> views;
    views.reserve(kept.values.size());
    for (const auto& value : kept.values) views.push_back(value->view());
    return views;
}

// Takes off one side of `rest` (its end, else its start) what a cut there left of the values:
// U+FFFD (a character cut in two), then for each value in turn (of 2 bytes or more) and again
// until none is left, the longest proper part of it (its beginning at the end, its end at the
// start) that `rest` holds there. Whether any value's part was taken.
bool take_cut_values(std::string_view& rest, const std::vector<std::string_view>& values, bool at_end) {
    const auto holds = [&](std::string_view part) {
        return at_end ? rest.ends_with(part) : rest.starts_with(part);
    };
    const auto take = [&](std::size_t length) {
        if (at_end)
            rest.remove_suffix(length);
        else
            rest.remove_prefix(length);
    };
    while (holds(replacement_character)) take(replacement_character.size());
    bool found = false;
    for (bool again = true; again;) {
        again = false;
        for (const std::string_view value : values) {
            for (std::size_t length = std::min(value.size(), rest.size() + 1); length-- > 1;) {
                if (holds(at_end ? value.substr(0, length) : value.substr(value.size() - length))) {
                    take(length);
                    found = again = true;
                    break;
                }
            }
        }
    }
    return found;
}

}  // namespace

void keep_released_secret(std::string_view value) {
    if (value.size() < kept_secret_min_bytes || !utf8_valid(value)) return;
    KeptSecrets& kept = kept_secrets();
    std::lock_guard lock(kept.mutex);
    if (std::any_of(kept.values.begin(), kept.values.end(),
                    [&](const auto& held) { return held->view() == value; }))
        return;
    const auto at = std::find_if(kept.values.begin(), kept.values.end(),
                                 [&](const auto& held) { return held->size() < value.size(); });
    kept.values.insert(at, std::make_unique<const SecretText>(value));
}

std::size_t replace_every(std::string& text, std::string_view value, std::string_view replacement) {
    if (value.empty()) return 0;
    std::size_t count = 0;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(value, from)) != std::string::npos;
         from = at + value.size(), ++count)
        out.append(text, from, at - from).append(replacement);
    if (count == 0) return 0;
    out.append(text, from);
    text = std::move(out);
    return count;
}

std::size_t cut_value_start(std::string_view text, const std::vector<std::string_view>& values) {
    std::string_view rest = text;
    return take_cut_values(rest, values, true) ? rest.size() : text.size();
}

std::size_t cut_value_end(std::string_view text, const std::vector<std::string_view>& values) {
    std::string_view rest = text;
    return take_cut_values(rest, values, false) ? text.size() - rest.size() : 0;
}

std::string mask_kept_secrets(std::string text, OutputCut cut) {
    KeptSecrets& kept = kept_secrets();
    std::lock_guard lock(kept.mutex);
    for (const auto& value : kept.values) replace_every(text, value->view(), texts::release::redacted);
    if (cut == OutputCut::end) {
        const std::size_t start = cut_value_start(text, views_of(kept));
        if (start < text.size()) text.replace(start, std::string::npos, texts::release::redacted);
    } else if (cut == OutputCut::start) {
        const std::size_t end = cut_value_end(text, views_of(kept));
        if (end > 0) text.replace(0, end, texts::release::redacted);
    }
    return text;
}

std::size_t kept_cut_value_start(std::string_view text) {
    KeptSecrets& kept = kept_secrets();
    std::lock_guard lock(kept.mutex);
    return cut_value_start(text, views_of(kept));
}

}  // namespace tavlin::ssh_run
