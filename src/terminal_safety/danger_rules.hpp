// The rules table of the dangerous-command classifier: every pattern and word table of the Unix
// and Windows rules, read from danger_rules.json (embedded at build time; the page's build
// imports the same file), and the regular-expression engine the rules run on.
//
// Patterns are PCRE2 with UTF, UCP (Unicode \s, \w, \b) and MATCH_INVALID_UTF (ill-formed bytes
// match nothing and fail nothing), JIT-compiled once per process on first use under a
// once-guard and shared read-only afterwards; each thread matches with its own match data.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlin::terminal_safety {

// Every pattern of the rules, named as in danger_rules.json.
enum class DangerPattern {
    fork_bomb,
    pipe_to_shell,
    shell_command_string,
    download_substitution,
    download_process_substitution,
    segment_separators,
    assignment,
    key_material,
    etc_redirect,
    disk_redirect,
    short_option_cluster,
    keychain_password_read,
    command_substitution_start,
    shell_here_document,
    pipe_to_interpreter,
    ssh_dir_redirect,
    rc_file,
    // rc_file_redirect_prefix directly followed by rc_file, joined when it is first needed.
    rc_file_redirect,
    loader_assignment,
    simple_command_separators,
    env_split_string,
    plain_command_word,
    command_string_option,
    interpreter_name,
    inline_code_option,
    git_clean_force,
    rsync_remote,
    block_device,
    wipefs_erase_option,
    wipefs_dry_run,
    windows_download,
    pipe_to_invoke_expression,
    pipe_to_windows_shell,
    downloaded_code_run,
    downloaded_program_started,
    execution_policy_off,
    encoded_command,
    get_credential,
    sent_away,
    secure_string_read,
    registry_hive_files,
    shadow_copy,
    wmi_delete,
    windows_segment_separators,
    windows_word_ends,
    windows_name_ends,
    path_separator,
    program_extension,
    powershell_variable,
    cmd_command_switch,
    powershell_command_switch,
    delete_piece_separators,
    delete_tokens,
    delete_token_separators,
    path_quotes,
    parameter_name,
    cmd_variable,
    braced_env_variable,
    protected_windows_paths,
    format_drive,
    cipher_wipe,
    certutil_urlcache,
    rundll32_remote,
    regsvr32_remote,
    bitsadmin_transfer,
    registry_hive_key,
    firewall_off,
    firewall_profile_off,
    disable_option,
    false_value,
    exclusion_option,
    // Not a rule: a letter outside ASCII, which lower-casing a Windows word needs ICU for.
    non_ascii_letter,
};
inline constexpr std::size_t danger_pattern_count =
    static_cast<std::size_t>(DangerPattern::non_ascii_letter) + 1;

// The word tables, compared exactly and case-sensitively.
enum class WordTable {
    copy_tools,
    power_commands,
    unix_command_words,
    test_words,
    shell_keywords,
    prefix_commands,
    shell_names,
    container_tools,
    find_exec_actions,
    ownership_commands,
    home_targets,
    windows_command_words,
    reg_save_verbs,
    delete_words,
};

// The name of a pattern in the table ("fork_bomb").
std::string_view danger_pattern_name(DangerPattern pattern);

}  // namespace tavlin::terminal_safety

struct pcre2_real_code_8;

namespace tavlin::terminal_safety {

// The compiled pattern: compiled on its first use, under a once-guard, the same ever after. A
// pattern that does not compile is a programming error: the process stops with "a fixed pattern".
const pcre2_real_code_8* fixed_regex(DangerPattern pattern);

// A match: its bytes and those of its first group (empty when the group took no part).
struct RegexMatch {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::optional<std::pair<std::size_t, std::size_t>> group1;
};

// The leftmost match at or after byte `from` (which lies on a character's start); look-behind
// and \b still see the text before it, and ^ matches only at the text's start.
std::optional<RegexMatch> regex_find(DangerPattern pattern, std::string_view text, std::size_t from = 0);
bool regex_matches(DangerPattern pattern, std::string_view text);
// How many matches of this thread ended in an error of the engine (its match limit, its stack)
// instead of an answer; such a match is taken as no match, and the first error of the process is
// logged. The classifier compares the count before and after a line: a line it could not judge is
// dangerous.
std::uint64_t danger_match_errors();
// The pieces between successive non-overlapping matches, left to right, empty pieces and the
// piece after the last match included.
std::vector<std::string_view> regex_split(DangerPattern pattern, std::string_view text);

namespace danger_detail {
struct LiteralSet;
}

// The pieces regex_split gives, one at a time, without a list of them all: a line of separators
// is mostly pieces, and a list of a long one's would be many times the line's own size.
class Pieces {
public:
    Pieces(DangerPattern pattern, std::string_view text);
    // The next piece; none after the last.
    std::optional<std::string_view> next();

private:
    DangerPattern pattern_;
    std::string_view text_;
    const danger_detail::LiteralSet* literals_;
    std::size_t from_ = 0;  // where the search for the next separator goes on
    std::size_t piece_start_ = 0;
    bool done_ = false;
};
// Whether the text splits into the same pieces at the separators of `one` as at those of `other`:
// both are fixed texts, those of one are those of the other, in the same order, with more among
// them, and none of the more stands in the text. False when that cannot be told.
bool splits_alike(DangerPattern one, DangerPattern other, std::string_view text);
// The last of the pieces regex_split gives.
std::string_view last_piece(DangerPattern pattern, std::string_view text);
// Every non-overlapping match, left to right.
std::vector<std::string_view> regex_find_all(DangerPattern pattern, std::string_view text);
// Every match removed.
std::string regex_remove_all(DangerPattern pattern, std::string_view text);
// The first match replaced by the template, where "$$" stands for "$" and "$1" for the first
// group; the text unchanged when nothing matches.
std::string regex_replace_first(DangerPattern pattern, std::string_view text, std::string_view replacement);

const std::vector<std::string>& word_table(WordTable table);

namespace danger_detail {
inline constexpr std::size_t word_table_count = static_cast<std::size_t>(WordTable::delete_words) + 1;
// For each word table and each byte, the lengths no word of the table that begins with that byte
// has (the empty word counted as beginning with byte 0): bit n for n bytes, bit 31 for 31 or more.
// None until the tables are loaded, so that every word is then looked up in full.
extern std::array<std::array<std::atomic<std::uint32_t>, 256>, word_table_count> word_table_absent_lengths;
bool in_word_table_rows(WordTable table, std::string_view word);
}  // namespace danger_detail

// Inlined where the rules ask: a line asks thousands of times, and most words have a length and a
// first byte that no word of the table has together.
inline bool in_word_table(WordTable table, std::string_view word) {
    const auto first = word.empty() ? std::size_t{0} : static_cast<unsigned char>(word.front());
    const std::uint32_t absent =
        danger_detail::word_table_absent_lengths[static_cast<std::size_t>(table)][first].load(
            std::memory_order_relaxed);
    if ((absent >> std::min<std::size_t>(word.size(), 31)) & 1) return false;
    return danger_detail::in_word_table_rows(table, word);
}
// The options of a prefix command that take the next word as their value (none for a word that
// is no prefix command).
const std::vector<std::string>& prefix_value_options(std::string_view prefix);

// The Unix normalization's texts: those replaced by one space, in order, and the characters
// deleted.
const std::vector<std::string>& unix_spaced_texts();
const std::vector<std::string>& unix_deleted_texts();
// The replacement template that rewrites a cmd or braced PowerShell variable ("$$env:$1").
std::string_view env_variable_template();

#ifdef TAVLIN_TEST_HOOKS
// How often the pattern has been compiled in this process.
int fixed_regex_compilations(DangerPattern pattern);
// The table's pattern names, in its order.
std::vector<std::string> danger_table_pattern_names();
// The patterns whose fixed texts were read from another version of them, and so are not used.
std::vector<std::string> danger_stale_requirements();
// The patterns read in one pass whose plans were read from another version of them, and so are
// not used (the engine reads them as they are written).
std::vector<std::string> danger_stale_plans();
// False when the text holds none of the fixed texts every match of the pattern holds, so that the
// pattern is not run; true for a pattern without them.
bool danger_pattern_may_match(DangerPattern pattern, std::string_view text);
// While set, in every thread, each pattern is run by the engine alone: neither the fixed-text
// check, nor the scan that stands in for the engine on a pattern of fixed texts, nor a one-pass
// reading.
void danger_match_plainly(bool plainly);
// While set, every match the engine runs stops at this match limit (none: the engine's own).
void danger_match_limit(std::optional<std::uint32_t> limit);
// The patterns that are fixed texts, one or another, and so are found without the engine.
std::vector<std::string> danger_literal_patterns();
#endif

}  // namespace tavlin::terminal_safety
