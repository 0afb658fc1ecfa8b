// The secrets this process released for a server, kept so that no later run's output shows them.
//
// A command that was given a value (a login's password, a variable of a run with env, the line an
// env file received) can keep a copy on the server and print it in any later run. So every value
// the process hands to a server is kept here until the process ends (wiped then) and masked in the
// output of each later run of the process, whatever server it ran on. Another process never saw
// these values and does not know them.
//
// A run's output may also have been cut at a size limit inside a value: the part of it left at
// the cut is masked too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavlin::ssh_run {

// Shorter values are not kept: a few letters would mask ordinary words of every later output.
inline constexpr std::size_t kept_secret_min_bytes = 4;

// Keeps `value` (valid UTF-8, at least kept_secret_min_bytes long) for the rest of the process.
void keep_released_secret(std::string_view value);

// Every copy of `value` in `text` replaced by `replacement`; how many there were.
std::size_t replace_every(std::string& text, std::string_view value, std::string_view replacement);

// Where the part of a value that a cut at the end of `text` left begins: trailing U+FFFD (a
// character cut in two) and, for each value in turn (values of 2 bytes or more) and again until
// none is left, the longest proper beginning of it that the text still ends with. text.size()
// when the text ends in no such part.
std::size_t cut_value_start(std::string_view text, const std::vector<std::string_view>& values);
// The same for a cut at the start of `text` (the end of a value left there): where the rest of
// the text begins, 0 when it begins with no such part.
std::size_t cut_value_end(std::string_view text, const std::vector<std::string_view>& values);

// Which end of an output a limit cut.
enum class OutputCut : std::uint8_t { none, end, start };

// Every kept value in `text` replaced by "[redacted]"; at a cut, the part of a kept value the cut
// left there as well.
std::string mask_kept_secrets(std::string text, OutputCut cut = OutputCut::none);
// Where the part of a kept value at the end of a cut text begins (cut_value_start over them).
std::size_t kept_cut_value_start(std::string_view text);

}  // namespace tavlin::ssh_run
