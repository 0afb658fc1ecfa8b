#include "terminal_safety/danger_rules.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "app_base/diag.hpp"
#include "core/json.hpp"
#include "core/libpcre2.hpp"

namespace tavlin::terminal_safety {

// The bytes of danger_rules.json, embedded by the build.
std::string_view danger_rules_json();

namespace {

constexpr std::array<std::string_view, danger_pattern_count> kPatternNames = {
    "fork_bomb",
    "pipe_to_shell",
    "shell_command_string",
    "download_substitution",
    "download_process_substitution",
    "segment_separators",
    "assignment",
    "key_material",
    "etc_redirect",
    "disk_redirect",
    "short_option_cluster",
    "keychain_password_read",
    "command_substitution_start",
    "shell_here_document",
    "pipe_to_interpreter",
    "ssh_dir_redirect",
    "rc_file",
    "rc_file_redirect",
    "loader_assignment",
    "simple_command_separators",
    "env_split_string",
    "plain_command_word",
    "command_string_option",
    "interpreter_name",
    "inline_code_option",
    "git_clean_force",
    "rsync_remote",
    "block_device",
    "wipefs_erase_option",
    "wipefs_dry_run",
    "windows_download",
    "pipe_to_invoke_expression",
    "pipe_to_windows_shell",
    "downloaded_code_run",
    "downloaded_program_started",
    "execution_policy_off",
    "encoded_command",
    "get_credential",
    "sent_away",
    "secure_string_read",
    "registry_hive_files",
    "shadow_copy",
    "wmi_delete",
    "windows_segment_separators",
    "windows_word_ends",
    "windows_name_ends",
    "path_separator",
    "program_extension",
    "powershell_variable",
    "cmd_command_switch",
    "powershell_command_switch",
    "delete_piece_separators",
    "delete_tokens",
    "delete_token_separators",
    "path_quotes",
    "parameter_name",
    "cmd_variable",
    "braced_env_variable",
    "protected_windows_paths",
    "format_drive",
    "cipher_wipe",
    "certutil_urlcache",
    "rundll32_remote",
    "regsvr32_remote",
    "bitsadmin_transfer",
    "registry_hive_key",
    "firewall_off",
    "firewall_profile_off",
    "disable_option",
    "false_value",
    "exclusion_option",
    "non_ascii_letter",
};

constexpr std::array<std::string_view, 14> kWordTableNames = {
    "COPY_TOOLS",        "POWER_COMMANDS",     "UNIX_COMMAND_WORDS", "TEST_WORDS",
    "SHELL_KEYWORDS",    "PREFIX_COMMANDS",    "SHELL_NAMES",        "CONTAINER_TOOLS",
    "FIND_EXEC_ACTIONS", "OWNERSHIP_COMMANDS", "HOME_TARGETS",       "WINDOWS_COMMAND_WORDS",
    "REG_SAVE_VERBS",    "DELETE_WORDS",
};

// A letter outside ASCII: what is neither a non-letter nor ASCII.
constexpr std::string_view kNonAsciiLetter = "[^\\P{L}\\x00-\\x7F]";

// Texts without which a pattern cannot match: every match holds one of them. A whole line holds
// none of them far more often than it matches, and looking for a few fixed texts costs less than
// running the pattern over the line. Each entry names the pattern text it was read from and is
// used only while the table holds that text. A caseless pattern's texts are lower case and looked
// for without regard to ASCII case, and only in ASCII text: caseless matching also equates a few
// letters beyond ASCII with ASCII ones (the Kelvin sign with "k").
struct Requirement {
    DangerPattern pattern;
    std::string_view read_from;
    std::vector<std::string_view> one_of;
};

const std::vector<Requirement>& requirements() {
    using P = DangerPattern;
    static const std::vector<Requirement> table = {
        {P::pipe_to_shell, "\\|\\s*(sudo\\s+)?([^\\s|]*/)?(ba|z|da|k|fi)?sh\\b", {"sh"}},
        {P::shell_command_string, "\\b(ba|z|da|k)?sh\\s+-c\\b", {"-c"}},
        {P::etc_redirect, ">\\s*/etc/", {"/etc/"}},
        {P::disk_redirect, ">\\s*/dev/(?:sd|hd|vd|xvd|nvme|mmcblk|md|dm-|r?disk|mapper/)", {"/dev/"}},
        {P::shell_here_document, "\\b(ba|z|da|k|fi)?sh\\b[^;&|]*<<", {"<<"}},
        {P::command_substitution_start, "(^|[;&|(\\n]\\s*)(\\$\\(|`)", {"$(", "`"}},
        {P::loader_assignment,
         "(^|[\\s;&|(])(export\\s+)?(PROMPT_COMMAND|PS[0-4]|BASH_ENV|ENV|ZDOTDIR|LD_[A-Za-z0-9_]*|DYLD_[A-Za-"
         "z0-9_]*)=",
         {"PROMPT_COMMAND=", "PS", "ENV=", "ZDOTDIR=", "LD_"}},
        {P::encoded_command,
         "(?i)\\b(?:powershell|pwsh)(?:\\.exe)?\\b[^|;]*\\s[-/](?:e|ec|en[a-z]*)(?:\\s+|:)\\S",
         {"powershell", "pwsh"}},
        {P::pipe_to_interpreter,
         "\\|\\s*([^\\s|]*/)?(python[0-9.]*|perl[0-9.]*|node|ruby|php[0-9.]*|(ba|z|da|k|fi)?sh)\\b",
         {"python", "perl", "node", "ruby", "php", "sh"}},
        {P::pipe_to_invoke_expression,
         "(?i)\\|\\s*(?:&\\s*)?(?:iex|invoke-expression)\\b",
         {"iex", "invoke-expression"}},
        {P::pipe_to_windows_shell,
         "(?i)\\|\\s*(?:[^\\s|]*[\\\\/])?(?:cmd|powershell|pwsh)(?:\\.exe)?\\b",
         {"cmd", "powershell", "pwsh"}},
        {P::interpreter_name,
         "^(python[0-9.]*|perl[0-9.]*|node|nodejs|ruby|php[0-9.]*)$",
         {"python", "perl", "node", "ruby", "php"}},
        {P::key_material,
         "(?i)\\.ssh[\\\\/]|\\bid_(rsa|dsa|ecdsa|ed25519)\\b|\\.pem\\b|\\.p12\\b|\\.pfx\\b|\\.gnupg[\\\\/]",
         {".ssh", "id_", ".pem", ".p12", ".pfx", ".gnupg"}},
        {P::windows_download,
         "(?i)\\b(?:invoke-webrequest|iwr|invoke-restmethod|irm|curl|wget|start-bitstransfer|downloadstring|"
         "downloadfile|downloaddata|webclient|httpclient)\\b",
         {"invoke-", "iwr", "irm", "curl", "wget", "start-bitstransfer", "download", "webclient",
          "httpclient"}},
        {P::get_credential, "(?i)\\bget-credential\\b", {"get-credential"}},
        {P::sent_away,
         "(?i)\\b(?:invoke-webrequest|iwr|invoke-restmethod|irm|curl|wget|send-mailmessage|start-"
         "bitstransfer|"
         "bitsadmin|scp|sftp|upload(?:file|string|data|values)|tcpclient)(?:\\.exe)?\\b",
         {"invoke-", "iwr", "irm", "curl", "wget", "send-mailmessage", "start-bitstransfer", "bitsadmin",
          "scp", "sftp", "upload", "tcpclient"}},
        {P::secure_string_read,
         "(?i)\\bconvertfrom-securestring\\b|\\.getnetworkcredential\\(\\)\\s*\\.\\s*password\\b|"
         "\\bsecurestringto(?:bstr|globalalloc|cotaskmem)",
         {"securestring", ".getnetworkcredential()"}},
        {P::registry_hive_files,
         "(?i)\\bsystem32[\\\\/]config[\\\\/](?:sam|security|system)\\b",
         {"system32"}},
        {P::downloaded_code_run,
         "(?i)\\b(?:iex|invoke-expression)\\b|\\[scriptblock\\]::create\\b",
         {"iex", "invoke-expression", "[scriptblock]::create"}},
        {P::downloaded_program_started,
         "(?i)\\b(?:start-process|saps|invoke-item|msiexec)\\b|(?:^|[;&|]\\s*)start\\s|(?:^|[;&|]\\s*)['\"]?"
         "(?:\\.{0,2}[\\\\/]|[a-z]:[\\\\/]|\\$env:\\w+[\\\\/"
         "])[^\\s'\";|&]*\\.(?:exe|msi|bat|cmd|ps1|vbs|js|hta|scr)\\b",
         {"start", "saps", "invoke-item", "msiexec", ".exe", ".msi", ".bat", ".cmd", ".ps1", ".vbs", ".js",
          ".hta", ".scr"}},
        {P::execution_policy_off,
         "(?i)[-/](?:ep|ex[a-z]*)[\\s:]+['\"]?(?:bypass|unrestricted)\\b|\\bset-executionpolicy\\s+"
         "(?:-executionpolicy\\s+)?(?:bypass|unrestricted)\\b",
         {"bypass", "unrestricted"}},
    };
    return table;
}

// ---- patterns read in one pass ------------------------------------------------------------------
//
// A backtracking engine looks for a match from every place in the text in turn, and from each it
// may read on to the end of a long run: on a line of many such places it reads the line again and
// again (a line of "firewall set " took cubic time, one of "sh " quadratic, until the engine gave
// up at its match limit). PCRE2 spares itself some of it where it finds that the text lacks a
// character every match needs, but not on every text. The patterns below are read in one pass
// instead, with the same answers, as the page's twin reads them too. Each names the pattern text it
// was read from and is used only while the table holds that text.
//
// A sequence is parts joined by gaps: the pattern matches where each part is found after the one
// before with only what the gap takes between them. Every gap is a run of one class, or white
// space then other characters, so that from any place before the end of its longest match from
// some place it reaches that same end. Each part but the last has one length wherever it matches,
// so that a part's leftmost match also ends first.
struct Sequence {
    std::vector<std::string_view> parts;
    std::vector<std::string_view> gaps;  // one fewer
};

struct SequencePlan {
    DangerPattern pattern;
    std::string_view read_from;
    std::vector<Sequence> alternatives;  // matches where one of them does
};

const std::vector<SequencePlan>& sequence_plans() {
    using P = DangerPattern;
    static const std::vector<SequencePlan> table = {
        {P::command_substitution_start,
         "(^|[;&|(\\n]\\s*)(\\$\\(|`)",
         {{{"^(?:\\$\\(|`)"}, {}}, {{";|&|\\||\\(|\\n", "\\$\\(|`"}, {"\\s*"}}}},
        {P::shell_here_document,
         "\\b(ba|z|da|k|fi)?sh\\b[^;&|]*<<",
         {{{"\\b(?:ba|z|da|k|fi)?sh\\b", "<<"}, {"[^;&|]*"}}}},
        {P::ssh_dir_redirect, ">\\s*\\S*\\.ssh/", {{{">", "\\.ssh/"}, {"\\s*\\S*"}}}},
        {P::rc_file_redirect,
         ">\\s*\\S*(\\.bashrc|\\.zshrc|\\.profile|\\.bash_profile|\\.zprofile|\\.config/fish/)",
         {{{">", "\\.bashrc|\\.zshrc|\\.profile|\\.bash_profile|\\.zprofile|\\.config/fish/"},
           {"\\s*\\S*"}}}},
        {P::encoded_command,
         "(?i)\\b(?:powershell|pwsh)(?:\\.exe)?\\b[^|;]*\\s[-/](?:e|ec|en[a-z]*)(?:\\s+|:)\\S",
         {{{"(?i)\\b(?:powershell|pwsh)(?:\\.exe)?\\b", "(?i)\\s[-/](?:e|ec|en[a-z]*)(?:\\s+|:)\\S"},
           {"[^|;]*"}}}},
        {P::firewall_off,
         "\\b(?:advfirewall|firewall)\\b.*\\bset\\b.*\\b(?:state\\s+off|opmode\\s+(?:mode=)?disable)\\b",
         {{{"\\b(?:advfirewall|firewall)\\b", "\\bset\\b",
            "\\b(?:state\\s+off|opmode\\s+(?:mode=)?disable)\\b"},
           {".*", ".*"}}}},
    };
    return table;
}

// A pattern "^[<leading>]+|[<trailing>]+$", whose every match is a run at a word's start or end.
struct EndsPlan {
    DangerPattern pattern;
    std::string_view read_from;
    std::string_view leading;
    std::string_view trailing;
};

const std::vector<EndsPlan>& ends_plans() {
    using P = DangerPattern;
    static const std::vector<EndsPlan> table = {
        {P::windows_word_ends, "^[('\"{]+|[)'\"}]+$", "('\"{", ")'\"}"},
        {P::windows_name_ends, "^[('\"{&]+|[)'\"};]+$", "('\"{&", ")'\"};"},
        {P::path_quotes, "^['\"(]+|['\")]+$", "'\"(", "'\")"},
    };
    return table;
}

// A pattern "^[<class>]+$" of plain ASCII characters: it matches a text made wholly of them, read
// in one walk (a line of short words runs it once a word, and a call into the engine for each cost
// more than the rest of the word's rules).
struct ClassRunPlan {
    DangerPattern pattern;
    std::string_view read_from;
    std::array<bool, 256> in_class;
};

constexpr std::array<bool, 256> byte_set(std::string_view characters) {
    std::array<bool, 256> set{};
    for (const char c : characters) set[static_cast<unsigned char>(c)] = true;
    return set;
}

const std::vector<ClassRunPlan>& class_run_plans() {
    using P = DangerPattern;
    static const std::vector<ClassRunPlan> table = {
        {P::plain_command_word, "^[A-Za-z0-9_./+-]+$",
         byte_set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./+-")},
    };
    return table;
}

[[noreturn]] void fixed_pattern_fault() {
    std::fputs("a fixed pattern\n", stderr);
    std::abort();
}

}  // namespace

// Fixed texts, one or another, and the bytes they start with.
struct danger_detail::LiteralSet {
    std::vector<std::string> texts;
    std::array<bool, 256> first_bytes{};

    void add(std::string_view text) {
        texts.emplace_back(text);
        first_bytes[static_cast<unsigned char>(text.front())] = true;
    }
};

namespace {

using danger_detail::LiteralSet;

struct Rules {
    std::array<std::string, danger_pattern_count> patterns;
    std::array<std::vector<std::string>, kWordTableNames.size()> words;
    // Per word table, its words by length (the last list: those of 63 bytes and more), so that a
    // word that gets past the check of its length and first byte (in_word_table) is compared only
    // with the words of its own length.
    std::array<std::array<std::vector<std::size_t>, 64>, kWordTableNames.size()> rows_by_length;
    std::vector<std::pair<std::string, std::vector<std::string>>> prefix_value_options;
    std::vector<std::string> spaced;
    std::vector<std::string> deleted;
    std::string env_template;
    std::vector<std::string> table_pattern_names;
    // Per pattern, the texts one of which every match holds (none: no such check).
    std::array<const std::vector<std::string_view>*, danger_pattern_count> one_of{};
    std::array<bool, danger_pattern_count> caseless{};
    std::vector<std::string> stale_requirements;
    // Per pattern read in one pass, its plan (none for the others), and the plans not used.
    std::array<const SequencePlan*, danger_pattern_count> sequence_plan{};
    std::array<const EndsPlan*, danger_pattern_count> ends_plan{};
    std::array<const ClassRunPlan*, danger_pattern_count> class_run_plan{};
    std::vector<std::string> stale_plans;
    // Per pattern that is only fixed texts, one or another, those texts in the pattern's order
    // (none for any other pattern), and the bytes they start with.
    std::array<LiteralSet, danger_pattern_count> literal_alternatives;
};

// The characters of a pattern that is one class of plain ASCII characters, such as `[\\/]`, each
// as one text: such a class matches where one of them stands. None for a class with a range, a
// negation, a class escape or a character beyond ASCII in it, and for any other pattern.
std::optional<std::vector<std::string>> class_characters_of(std::string_view pattern) {
    if (pattern.size() < 3 || pattern.front() != '[' || pattern.back() != ']') return std::nullopt;
    constexpr std::string_view kSpecial = "\\^-[]";
    std::vector<std::string> characters;
    for (std::size_t i = 1; i + 1 < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\') {
            if (i + 2 == pattern.size()) return std::nullopt;
            c = pattern[++i];
            if (static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c)) != 0)
                return std::nullopt;
        } else if (static_cast<unsigned char>(c) >= 0x80 || kSpecial.find(c) != std::string_view::npos) {
            return std::nullopt;
        }
        characters.emplace_back(1, c);
    }
    return characters;
}

// The texts of a pattern that is one fixed ASCII text or an alternation of them, such as
// `;|&&|\$\(|\n`: plain characters, a backslash before a character that is no letter or digit
// (that character) and \n; or one class of plain characters (class_characters_of). None for a
// pattern with anything else in it. Such a pattern matches at the first place where one of its
// texts starts, the first of them that does in its order.
std::optional<std::vector<std::string>> literal_alternatives_of(std::string_view pattern) {
    if (std::optional<std::vector<std::string>> characters = class_characters_of(pattern)) return characters;
    constexpr std::string_view kSpecial = "\\^$.[]|()?*+{}";
    std::vector<std::string> alternatives(1);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        if (c == '|') {
            alternatives.emplace_back();
        } else if (c == '\\') {
            if (i + 1 == pattern.size()) return std::nullopt;
            const char escaped = pattern[++i];
            if (escaped == 'n')
                alternatives.back() += '\n';
            else if (static_cast<unsigned char>(escaped) < 0x80 &&
                     std::isalnum(static_cast<unsigned char>(escaped)) == 0)
                alternatives.back() += escaped;
            else
                return std::nullopt;
        } else if (kSpecial.find(c) != std::string_view::npos) {
            return std::nullopt;
        } else {
            alternatives.back() += c;
        }
    }
    for (const std::string& alternative : alternatives)
        if (alternative.empty()) return std::nullopt;
    return alternatives;
}

std::vector<std::string> text_list(const OrderedJson& value) {
    if (!value.is_array()) fixed_pattern_fault();
    std::vector<std::string> out;
    for (const OrderedJson& entry : value) {
        if (!entry.is_string()) fixed_pattern_fault();
        out.push_back(entry.get<std::string>());
    }
    return out;
}

const OrderedJson& member_or_fault(const OrderedJson& object, std::string_view key) {
    const OrderedJson* found = member(object, key);
    if (found == nullptr) fixed_pattern_fault();
    return *found;
}

std::string text_or_fault(const OrderedJson& object, std::string_view key) {
    const OrderedJson& value = member_or_fault(object, key);
    if (!value.is_string()) fixed_pattern_fault();
    return value.get<std::string>();
}

std::size_t length_index(std::string_view word) {
    return std::min<std::size_t>(word.size(), 63);
}

// The table is the program's own, embedded at build time: anything amiss in it is a fault of the
// build, not of input.
[[gnu::noinline]] Rules load_rules() {
    const Result<OrderedJson> parsed = parse_json<OrderedJson>(danger_rules_json());
    if (!parsed || !parsed->is_object()) fixed_pattern_fault();
    const OrderedJson& doc = *parsed;
    Rules rules;
    const OrderedJson& patterns = member_or_fault(doc, "patterns");
    if (!patterns.is_object()) fixed_pattern_fault();
    for (const auto& [name, value] : patterns.items()) {
        if (!value.is_string()) fixed_pattern_fault();
        rules.table_pattern_names.push_back(name);
    }
    for (std::size_t i = 0; i < danger_pattern_count; ++i) {
        const auto id = static_cast<DangerPattern>(i);
        if (id == DangerPattern::rc_file_redirect)
            rules.patterns[i] =
                text_or_fault(patterns, "rc_file_redirect_prefix") + text_or_fault(patterns, "rc_file");
        else if (id == DangerPattern::non_ascii_letter)
            rules.patterns[i] = std::string(kNonAsciiLetter);
        else
            rules.patterns[i] = text_or_fault(patterns, kPatternNames[i]);
    }
    const OrderedJson& words = member_or_fault(doc, "words");
    for (std::size_t i = 0; i < kWordTableNames.size(); ++i) {
        rules.words[i] = text_list(member_or_fault(words, kWordTableNames[i]));
        std::array<std::uint32_t, 256> present{};
        for (std::size_t row = 0; row < rules.words[i].size(); ++row) {
            const std::string& word = rules.words[i][row];
            present[word.empty() ? 0 : static_cast<unsigned char>(word.front())] |=
                std::uint32_t{1} << std::min<std::size_t>(word.size(), 31);
            rules.rows_by_length[i][length_index(word)].push_back(row);
        }
        for (std::size_t byte = 0; byte < present.size(); ++byte)
            danger_detail::word_table_absent_lengths[i][byte].store(~present[byte],
                                                                    std::memory_order_relaxed);
    }
    static_assert(kWordTableNames.size() == danger_detail::word_table_count);
    const OrderedJson& options = member_or_fault(doc, "PREFIX_VALUE_OPTIONS");
    if (!options.is_object()) fixed_pattern_fault();
    for (const auto& [prefix, list] : options.items())
        rules.prefix_value_options.emplace_back(prefix, text_list(list));
    const OrderedJson& normalization = member_or_fault(doc, "unix_normalization");
    rules.spaced = text_list(member_or_fault(normalization, "spaced"));
    rules.deleted = text_list(member_or_fault(normalization, "deleted"));
    rules.env_template = text_or_fault(doc, "env_variable_template");
    for (std::size_t i = 0; i < danger_pattern_count; ++i)
        if (std::optional<std::vector<std::string>> texts = literal_alternatives_of(rules.patterns[i]))
            for (const std::string& text : *texts) rules.literal_alternatives[i].add(text);
    for (const Requirement& requirement : requirements()) {
        const auto i = static_cast<std::size_t>(requirement.pattern);
        if (rules.patterns[i] != requirement.read_from) {
            rules.stale_requirements.emplace_back(kPatternNames[i]);
            continue;
        }
        rules.one_of[i] = &requirement.one_of;
        rules.caseless[i] = rules.patterns[i].starts_with("(?i)");
    }
    const auto in_force = [&](const auto& plan) {
        const auto i = static_cast<std::size_t>(plan.pattern);
        if (rules.patterns[i] == plan.read_from) return true;
        rules.stale_plans.emplace_back(kPatternNames[i]);
        return false;
    };
    for (const SequencePlan& plan : sequence_plans())
        if (in_force(plan)) rules.sequence_plan[static_cast<std::size_t>(plan.pattern)] = &plan;
    for (const EndsPlan& plan : ends_plans())
        if (in_force(plan)) rules.ends_plan[static_cast<std::size_t>(plan.pattern)] = &plan;
    for (const ClassRunPlan& plan : class_run_plans())
        if (in_force(plan)) rules.class_run_plan[static_cast<std::size_t>(plan.pattern)] = &plan;
    return rules;
}

// Inlined into the checks of every word and pattern: a line runs thousands of them, and a call each
// to pass the guard of the first load cost a tenth of a line of short pieces.
[[gnu::always_inline]] inline const Rules& rules() {
    static const Rules loaded = load_rules();
    return loaded;
}

struct CompiledSlot {
    std::once_flag once;
    pcre2_code* code = nullptr;
    bool jit = false;
    // The code once compiled: a line runs dozens of patterns, and each use after the first reads
    // this instead of entering the once-guard, which costs a call into the thread library.
    std::atomic<const pcre2_code*> ready = nullptr;
};

std::array<CompiledSlot, danger_pattern_count> compiled_slots;
std::array<std::atomic<int>, danger_pattern_count> compilations{};

pcre2_code* compile(DangerPattern pattern, bool& jit) {
    const std::string& text = rules().patterns[static_cast<std::size_t>(pattern)];
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code =
        libpcre2().pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (code == nullptr) fixed_pattern_fault();
    // Without JIT (a system that refuses executable memory) the interpreter gives the same answers.
    jit = libpcre2().pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    compilations[static_cast<std::size_t>(pattern)].fetch_add(1, std::memory_order_relaxed);
    return code;
}

// Every pattern of the table has fewer groups than this; a match needs only the whole match
// and the first group anyway.
constexpr std::uint32_t kMatchPairs = 16;

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { libpcre2().pcre2_match_data_free(data); }
};

pcre2_match_data* thread_match_data() {
    thread_local const std::unique_ptr<pcre2_match_data, MatchDataFree> data(
        libpcre2().pcre2_match_data_create(kMatchPairs, nullptr));
    return data.get();
}

// The byte length of the character (or ill-formed byte) at `at`.
std::size_t character_length(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    for (std::size_t i = 1; i < length; ++i)
        if (at + i >= text.size() || (static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return i;
    return length;
}

// Where a global search goes on after a match: at its end, or one character on after an empty
// one (the table's split and search patterns never match empty text).
std::size_t next_start(std::string_view text, const RegexMatch& match) {
    if (match.end > match.begin) return match.end;
    return match.end < text.size() ? match.end + character_length(text, match.end) : text.size() + 1;
}

char ascii_lower_char(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the literal stands in the text at `at`. A byte loop: the literals are a few bytes long,
// shorter than a call to compare them costs.
bool holds_at(std::string_view text, std::size_t at, std::string_view literal) {
    if (literal.size() > text.size() - at) return false;
    for (std::size_t i = 0; i < literal.size(); ++i)
        if (text[at + i] != literal[i]) return false;
    return true;
}

// Whether the text holds the literal somewhere. Found by its first byte (a library scan that reads
// many bytes a step), then compared.
bool holds(std::string_view text, std::string_view literal) {
    for (std::size_t at = text.find(literal.front()); at != std::string_view::npos;
         at = text.find(literal.front(), at + 1))
        if (holds_at(text, at, literal)) return true;
    return false;
}

// The length of the first of the texts (in their order) that stands at `at`, or 0 for none.
std::size_t literal_length_at(const LiteralSet& set, std::string_view text, std::size_t at) {
    if (!set.first_bytes[static_cast<unsigned char>(text[at])]) return 0;
    for (const std::string& literal : set.texts)
        if (holds_at(text, at, literal)) return literal.size();
    return 0;
}

// The first place at or after `from` where one of the texts starts, and the first of them that
// does (in their order); none when no text is found.
std::optional<std::pair<std::size_t, std::size_t>> first_literal(const LiteralSet& set, std::string_view text,
                                                                 std::size_t from) {
    for (std::size_t at = from; at < text.size(); ++at) {
        if (!set.first_bytes[static_cast<unsigned char>(text[at])]) continue;
        for (const std::string& literal : set.texts)
            if (holds_at(text, at, literal)) return std::pair{at, literal.size()};
    }
    return std::nullopt;
}

// The text with its ASCII capitals lowered, into `out`; false (`out` then unspecified) when the
// text holds a byte beyond ASCII. Eight bytes at a time: where no byte has its top bit set, adding
// to each byte carries into none other, and the sums' top bits tell the capitals.
bool lower_ascii_text(std::string_view text, std::string& out) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kTops = kOnes * 0x80;
    out.resize(text.size());
    std::uint64_t tops = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        tops |= word;
        const std::uint64_t from_a = word + kOnes * (0x80 - 'A');
        const std::uint64_t past_z = word + kOnes * (0x80 - 'Z' - 1);
        word |= (from_a & ~past_z & kTops) >> 2;
        std::memcpy(out.data() + i, &word, 8);
    }
    for (; i < text.size(); ++i) {
        tops |= static_cast<unsigned char>(text[i]);
        out[i] = ascii_lower_char(text[i]);
    }
    return (tops & kTops) == 0;
}

// False when the text from `from` on holds none of the texts the pattern cannot match without.
bool may_match(DangerPattern pattern, std::string_view text) {
    const Rules& loaded = rules();
    const auto i = static_cast<std::size_t>(pattern);
    const std::vector<std::string_view>* one_of = loaded.one_of[i];
    if (one_of == nullptr) return true;
    const auto held_in = [&](std::string_view searched) {
        return std::any_of(one_of->begin(), one_of->end(),
                           [&](std::string_view literal) { return holds(searched, literal); });
    };
    if (!loaded.caseless[i]) return held_in(text);
    // A line meets several caseless patterns in a row: it is lowered once for all of them.
    struct Lowered {
        std::string text;
        std::string lowered;
        bool ascii = true;
    };
    thread_local Lowered last;
    if (text != last.text) {
        last.text.assign(text);
        last.ascii = lower_ascii_text(text, last.lowered);
    }
    if (!last.ascii) return true;
    return held_in(last.lowered);
}

#ifdef TAVLIN_TEST_HOOKS
std::atomic<bool> plain_matching = false;
bool shortcuts() {
    return !plain_matching.load(std::memory_order_relaxed);
}
// The match limit the engine runs under while a test sets one.
std::atomic<pcre2_match_context*> limited_context = nullptr;
pcre2_match_context* match_context() {
    return limited_context.load(std::memory_order_acquire);
}
#else
constexpr bool shortcuts() {
    return true;
}
constexpr pcre2_match_context* match_context() {
    return nullptr;
}
#endif

// The pattern's fixed texts when it is made only of them and the shortcuts are on; none else.
const LiteralSet* literal_shortcut(DangerPattern pattern) {
    if (!shortcuts()) return nullptr;
    const LiteralSet& set = rules().literal_alternatives[static_cast<std::size_t>(pattern)];
    return set.texts.empty() ? nullptr : &set;
}

// A pattern of fixed texts matches where the first of them is found: no engine needed.
std::optional<RegexMatch> literal_match(const LiteralSet& set, std::string_view text, std::size_t from) {
    const auto found = first_literal(set, text, from);
    if (!found) return std::nullopt;
    return RegexMatch{.begin = found->first, .end = found->first + found->second, .group1 = std::nullopt};
}

// Matches in this thread that ended in an error of the engine rather than an answer.
thread_local std::uint64_t match_errors = 0;
std::atomic<bool> match_error_logged = false;

// An error (the engine's match limit, its stack) leaves the line unjudged: it is counted so that
// the classifier takes the line as dangerous, and the first one in the process is logged.
void note_match_error(DangerPattern pattern, int rc) {
    ++match_errors;
    if (match_error_logged.exchange(true)) return;
    app_base::write_diag_line(
        fmt::format("dangerous-command rule {} ended in match error {}: the line counts as dangerous",
                    danger_pattern_name(pattern), rc));
}

// ---- the one-pass readings ---------------------------------------------------------------------

// A part or a gap of a plan, compiled once; a gap matches only where its search starts. A part
// that is fixed texts, one or another, is found by them without the engine.
struct PlanCode {
    pcre2_code* code = nullptr;
    bool jit = false;
    LiteralSet literals;
};

PlanCode compile_plan_text(std::string_view text, bool anchored) {
    if (!anchored)
        if (std::optional<std::vector<std::string>> texts = literal_alternatives_of(text)) {
            PlanCode literal;
            for (const std::string& t : *texts) literal.literals.add(t);
            return literal;
        }
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = libpcre2().pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
        PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | (anchored ? PCRE2_ANCHORED : 0), &error, &offset,
        nullptr);
    if (code == nullptr) fixed_pattern_fault();
    return {code, libpcre2().pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0, {}};
}

struct CompiledSequence {
    std::vector<PlanCode> parts;
    std::vector<PlanCode> gaps;
};

struct CompiledPlan {
    std::once_flag once;
    // Made once and never freed, as the patterns' own compiled code is not.
    std::atomic<const std::vector<CompiledSequence>*> ready = nullptr;
};

std::array<CompiledPlan, danger_pattern_count> compiled_plans;

// The plan's sequences, compiled on first use and kept for the process, as the patterns are.
const std::vector<CompiledSequence>& compiled_sequences(const SequencePlan& plan) {
    CompiledPlan& slot = compiled_plans[static_cast<std::size_t>(plan.pattern)];
    if (const std::vector<CompiledSequence>* sequences = slot.ready.load(std::memory_order_acquire))
        return *sequences;
    std::call_once(slot.once, [&] {
        auto* sequences = new std::vector<CompiledSequence>();
        for (const Sequence& sequence : plan.alternatives) {
            CompiledSequence compiled;
            for (std::string_view part : sequence.parts)
                compiled.parts.push_back(compile_plan_text(part, false));
            for (std::string_view gap : sequence.gaps) compiled.gaps.push_back(compile_plan_text(gap, true));
            sequences->push_back(std::move(compiled));
        }
        slot.ready.store(sequences, std::memory_order_release);
    });
    return *slot.ready.load(std::memory_order_acquire);
}

// The leftmost match of a plan's part or gap at or after `from`; an error of the engine counts
// against the plan's pattern, as one of the pattern itself would.
std::optional<RegexMatch> plan_find(DangerPattern pattern, const PlanCode& sub, std::string_view text,
                                    std::size_t from) {
    if (!sub.literals.texts.empty()) return literal_match(sub.literals, text, from);
    pcre2_match_data* data = thread_match_data();
    pcre2_match_context* context = match_context();
    static constexpr char kEmpty = '\0';
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.empty() ? &kEmpty : text.data());
    const int rc = sub.jit
                       ? libpcre2().pcre2_jit_match(sub.code, subject, text.size(), from, 0, data, context)
                       : libpcre2().pcre2_match(sub.code, subject, text.size(), from, 0, data, context);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) {
        note_match_error(pattern, rc);
        return std::nullopt;
    }
    const PCRE2_SIZE* ovector = libpcre2().pcre2_get_ovector_pointer(data);
    return RegexMatch{.begin = ovector[0], .end = ovector[1], .group1 = std::nullopt};
}

// The leftmost match of a part at or after places asked for in increasing order: a match found
// from one place is the leftmost from every place up to its start, so each stretch of the text is
// searched once.
class Leftmost {
public:
    Leftmost(DangerPattern pattern, const PlanCode& code, std::string_view text)
        : pattern_(pattern), code_(code), text_(text) {}

    const std::optional<RegexMatch>& from(std::size_t at) {
        if (!searched_ || at < from_ || (found_ && at > found_->begin)) {
            searched_ = true;
            from_ = at;
            found_ = plan_find(pattern_, code_, text_, at);
        }
        return found_;
    }

private:
    DangerPattern pattern_;
    const PlanCode& code_;
    std::string_view text_;
    bool searched_ = false;
    std::size_t from_ = 0;
    std::optional<RegexMatch> found_;
};

// Where the longest match of a gap from a place ends, for places asked for in increasing order:
// from any place before that end the gap reaches the same end.
class GapEnd {
public:
    GapEnd(DangerPattern pattern, const PlanCode& code, std::string_view text)
        : pattern_(pattern), code_(code), text_(text) {}

    std::size_t from(std::size_t at) {
        if (!searched_ || at < from_ || at >= end_) {
            searched_ = true;
            from_ = at;
            const std::optional<RegexMatch> gap = plan_find(pattern_, code_, text_, at);
            end_ = gap ? gap->end : at;
        }
        return end_;
    }

private:
    DangerPattern pattern_;
    const PlanCode& code_;
    std::string_view text_;
    bool searched_ = false;
    std::size_t from_ = 0;
    std::size_t end_ = 0;
};

// Whether the sequence is found: for each match of its first part in turn, each next part's
// leftmost match after the part before must start within the gap's reach.
bool sequence_matches(DangerPattern pattern, const CompiledSequence& sequence, std::string_view text) {
    std::vector<Leftmost> parts;
    parts.reserve(sequence.parts.size());
    for (const PlanCode& part : sequence.parts) parts.emplace_back(pattern, part, text);
    std::vector<GapEnd> gaps;
    gaps.reserve(sequence.gaps.size());
    for (const PlanCode& gap : sequence.gaps) gaps.emplace_back(pattern, gap, text);
    // When the second part lay beyond the first gap's reach, a first part that ends before that
    // reach has the same reach and fails the same way: one of fixed texts is looked for again only
    // where one could end at the reach or past it.
    std::size_t longest = 0;
    for (const std::string& literal : sequence.parts.front().literals.texts)
        longest = std::max(longest, literal.size());
    for (std::optional<RegexMatch> first = parts.front().from(0); first;) {
        std::optional<RegexMatch> last = first;
        std::optional<std::size_t> passed;  // the first gap's reach, when the second part lay beyond it
        for (std::size_t k = 1; k < parts.size() && last; ++k) {
            const std::size_t reach = gaps[k - 1].from(last->end);
            const std::optional<RegexMatch>& next = parts[k].from(last->end);
            // Each part is looked for from places that only go forward: one found nowhere after
            // this place is found nowhere after a later one either.
            if (!next) return false;
            if (next->begin <= reach) {
                last = next;
                continue;
            }
            if (k == 1) passed = reach;
            last.reset();
        }
        if (last) return true;
        std::size_t from = next_start(text, *first);
        if (passed && longest > 0 && *passed >= longest) from = std::max(from, *passed - longest);
        first = parts.front().from(from);
    }
    return false;
}

bool plan_matches(const SequencePlan& plan, std::string_view text) {
    const std::vector<CompiledSequence>& sequences = compiled_sequences(plan);
    return std::any_of(sequences.begin(), sequences.end(), [&](const CompiledSequence& sequence) {
        return sequence_matches(plan.pattern, sequence, text);
    });
}

// The runs of the plan's characters at the text's start and at its end taken away, as the
// pattern's every match is; its "$" also matches before a final line feed.
std::string remove_ends(const EndsPlan& plan, std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && plan.leading.find(text[start]) != std::string_view::npos) ++start;
    const std::size_t end = text.size() > start && text.back() == '\n' ? text.size() - 1 : text.size();
    std::size_t tail = end;
    while (tail > start && plan.trailing.find(text[tail - 1]) != std::string_view::npos) --tail;
    std::string out(text.substr(start, tail - start));
    out.append(text.substr(end));
    return out;
}

// Whether the text is one run of the plan's characters, or none when only the engine can tell.
// "$" also matches before a line end that ends the text, and which characters end a line is the
// engine's build's choice (a line feed; or also a carriage return, a form feed, U+0085, U+2028,
// ...): a run followed by one short tail that may be such a line end is left to the engine.
std::optional<bool> whole_run(const ClassRunPlan& plan, std::string_view text) {
    std::size_t run = 0;
    while (run < text.size() && plan.in_class[static_cast<unsigned char>(text[run])]) ++run;
    if (run == text.size()) return run > 0;
    constexpr std::string_view kLineEndStarts = "\n\r\v\f\xC2\xE2";
    if (run == 0 || text.size() - run > 3 || kLineEndStarts.find(text[run]) == std::string_view::npos)
        return false;
    return std::nullopt;
}

}  // namespace

std::string_view danger_pattern_name(DangerPattern pattern) {
    return kPatternNames[static_cast<std::size_t>(pattern)];
}

const pcre2_real_code_8* fixed_regex(DangerPattern pattern) {
    CompiledSlot& slot = compiled_slots[static_cast<std::size_t>(pattern)];
    if (const pcre2_code* code = slot.ready.load(std::memory_order_acquire)) return code;
    std::call_once(slot.once, [&] {
        slot.code = compile(pattern, slot.jit);
        slot.ready.store(slot.code, std::memory_order_release);
    });
    return slot.code;
}

std::optional<RegexMatch> regex_find(DangerPattern pattern, std::string_view text, std::size_t from) {
    const pcre2_code* code = fixed_regex(pattern);
    const bool jit = compiled_slots[static_cast<std::size_t>(pattern)].jit;
    if (from > text.size()) return std::nullopt;
    // A match lies at or after `from` (look-behind aside, which these texts are never part of).
    if (shortcuts()) {
        if (!may_match(pattern, text.substr(from))) return std::nullopt;
        if (const LiteralSet* literals = literal_shortcut(pattern))
            return literal_match(*literals, text, from);
    }
    pcre2_match_data* data = thread_match_data();
    pcre2_match_context* context = match_context();
    static constexpr char kEmpty = '\0';
    const char* subject = text.empty() ? &kEmpty : text.data();
    // The compiled code's own entry skips the general checks, none of which a call here needs:
    // the offset is checked above, and invalid UTF-8 is matched as such.
    const int rc = jit ? libpcre2().pcre2_jit_match(code, reinterpret_cast<PCRE2_SPTR>(subject), text.size(),
                                                    from, 0, data, context)
                       : libpcre2().pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), text.size(),
                                                from, 0, data, context);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) {
        note_match_error(pattern, rc);
        return std::nullopt;
    }
    const PCRE2_SIZE* ovector = libpcre2().pcre2_get_ovector_pointer(data);
    RegexMatch match{.begin = ovector[0], .end = ovector[1], .group1 = std::nullopt};
    if ((rc == 0 || rc > 1) && ovector[2] != PCRE2_UNSET) match.group1 = std::pair{ovector[2], ovector[3]};
    return match;
}

std::uint64_t danger_match_errors() {
    return match_errors;
}

bool regex_matches(DangerPattern pattern, std::string_view text) {
    if (shortcuts()) {
        const Rules& loaded = rules();
        const auto i = static_cast<std::size_t>(pattern);
        if (const SequencePlan* plan = loaded.sequence_plan[i])
            return may_match(pattern, text) && plan_matches(*plan, text);
        if (const ClassRunPlan* plan = loaded.class_run_plan[i])
            if (const std::optional<bool> whole = whole_run(*plan, text)) return *whole;
    }
    return regex_find(pattern, text).has_value();
}

std::vector<std::string_view> regex_split(DangerPattern pattern, std::string_view text) {
    std::vector<std::string_view> pieces;
    Pieces each(pattern, text);
    while (std::optional<std::string_view> piece = each.next()) pieces.push_back(*piece);
    return pieces;
}

// Separators are fixed texts, looked for in one walk over the line without the checks of each
// search: a line of them is split at every other byte.
Pieces::Pieces(DangerPattern pattern, std::string_view text)
    : pattern_(pattern), text_(text), literals_(literal_shortcut(pattern)) {}

std::optional<std::string_view> Pieces::next() {
    if (done_) return std::nullopt;
    if (literals_ != nullptr) {
        // Walked in locals: a byte read of the text could alias the members, which would otherwise
        // be stored and read again at every byte.
        const LiteralSet& literals = *literals_;
        const std::string_view text = text_;
        for (std::size_t at = from_; at < text.size(); ++at) {
            if (!literals.first_bytes[static_cast<unsigned char>(text[at])]) continue;
            const std::size_t length = literal_length_at(literals, text, at);
            if (length == 0) continue;
            const std::string_view piece = text.substr(piece_start_, at - piece_start_);
            from_ = at + length;
            piece_start_ = from_;
            return piece;
        }
    } else {
        while (from_ <= text_.size()) {
            const std::optional<RegexMatch> match = regex_find(pattern_, text_, from_);
            if (!match) break;
            from_ = next_start(text_, *match);
            if (match->end > match->begin) {
                const std::string_view piece = text_.substr(piece_start_, match->begin - piece_start_);
                piece_start_ = match->end;
                return piece;
            }
        }
    }
    done_ = true;
    return text_.substr(piece_start_);
}

bool splits_alike(DangerPattern one, DangerPattern other, std::string_view text) {
    const LiteralSet* a = literal_shortcut(one);
    const LiteralSet* b = literal_shortcut(other);
    if (a == nullptr || b == nullptr) return false;
    if (a->texts.size() < b->texts.size()) std::swap(a, b);
    // Where none of the wider set's other texts stands in the text, at each place the same texts
    // are tried in the same order, and the same one is found.
    std::size_t common = 0;
    for (const std::string& literal : a->texts) {
        if (common < b->texts.size() && literal == b->texts[common]) {
            ++common;
            continue;
        }
        if (holds(text, literal)) return false;
    }
    return common == b->texts.size();
}

std::string_view last_piece(DangerPattern pattern, std::string_view text) {
    // Separators of one byte each, found without the engine: the last piece begins after the last
    // of them, and no walk from the start is needed.
    const LiteralSet* literals = literal_shortcut(pattern);
    if (literals != nullptr && std::all_of(literals->texts.begin(), literals->texts.end(),
                                           [](const std::string& literal) { return literal.size() == 1; })) {
        std::size_t start = text.size();
        while (start > 0 && !literals->first_bytes[static_cast<unsigned char>(text[start - 1])]) --start;
        return text.substr(start);
    }
    std::string_view last = text;
    Pieces pieces(pattern, text);
    while (const std::optional<std::string_view> piece = pieces.next()) last = *piece;
    return last;
}

std::vector<std::string_view> regex_find_all(DangerPattern pattern, std::string_view text) {
    std::vector<std::string_view> found;
    for (std::size_t from = 0; from <= text.size();) {
        const std::optional<RegexMatch> match = regex_find(pattern, text, from);
        if (!match) break;
        found.push_back(text.substr(match->begin, match->end - match->begin));
        from = next_start(text, *match);
    }
    return found;
}

std::string regex_remove_all(DangerPattern pattern, std::string_view text) {
    if (shortcuts())
        if (const EndsPlan* plan = rules().ends_plan[static_cast<std::size_t>(pattern)])
            return remove_ends(*plan, text);
    std::string out;
    std::size_t kept = 0;
    for (std::size_t from = 0; from <= text.size();) {
        const std::optional<RegexMatch> match = regex_find(pattern, text, from);
        if (!match) break;
        out.append(text.substr(kept, match->begin - kept));
        kept = match->end;
        from = next_start(text, *match);
    }
    out.append(text.substr(kept));
    return out;
}

std::string regex_replace_first(DangerPattern pattern, std::string_view text, std::string_view replacement) {
    const std::optional<RegexMatch> match = regex_find(pattern, text);
    if (!match) return std::string(text);
    std::string out(text.substr(0, match->begin));
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        if (replacement[i] == '$' && i + 1 < replacement.size() && replacement[i + 1] == '$') {
            out += '$';
            ++i;
        } else if (replacement[i] == '$' && i + 1 < replacement.size() && replacement[i + 1] == '1') {
            if (match->group1)
                out.append(text.substr(match->group1->first, match->group1->second - match->group1->first));
            ++i;
        } else {
            out += replacement[i];
        }
    }
    out.append(text.substr(match->end));
    return out;
}

const std::vector<std::string>& word_table(WordTable table) {
    return rules().words[static_cast<std::size_t>(table)];
}

std::array<std::array<std::atomic<std::uint32_t>, 256>, danger_detail::word_table_count>
    danger_detail::word_table_absent_lengths{};

bool danger_detail::in_word_table_rows(WordTable table, std::string_view word) {
    const Rules& loaded = rules();
    const auto i = static_cast<std::size_t>(table);
    // A byte loop: the words are a few bytes long, shorter than a call to compare them costs.
    for (const std::size_t row : loaded.rows_by_length[i][length_index(word)])
        if (const std::string& listed = loaded.words[i][row];
            listed.size() == word.size() && holds_at(word, 0, listed))
            return true;
    return false;
}

const std::vector<std::string>& prefix_value_options(std::string_view prefix) {
    static const std::vector<std::string> none;
    for (const auto& [name, options] : rules().prefix_value_options)
        if (name == prefix) return options;
    return none;
}

const std::vector<std::string>& unix_spaced_texts() {
    return rules().spaced;
}

const std::vector<std::string>& unix_deleted_texts() {
    return rules().deleted;
}

std::string_view env_variable_template() {
    return rules().env_template;
}

#ifdef TAVLIN_TEST_HOOKS
int fixed_regex_compilations(DangerPattern pattern) {
    return compilations[static_cast<std::size_t>(pattern)].load();
}

std::vector<std::string> danger_table_pattern_names() {
    return rules().table_pattern_names;
}

std::vector<std::string> danger_stale_requirements() {
    return rules().stale_requirements;
}

std::vector<std::string> danger_stale_plans() {
    return rules().stale_plans;
}

bool danger_pattern_may_match(DangerPattern pattern, std::string_view text) {
    return may_match(pattern, text);
}

void danger_match_plainly(bool plainly) {
    plain_matching.store(plainly, std::memory_order_relaxed);
}

void danger_match_limit(std::optional<std::uint32_t> limit) {
    pcre2_match_context* context = nullptr;
    if (limit) {
        context = libpcre2().pcre2_match_context_create(nullptr);
        libpcre2().pcre2_set_match_limit(context, *limit);
    }
    // Set while no other thread matches.
    libpcre2().pcre2_match_context_free(limited_context.exchange(context, std::memory_order_acq_rel));
}

std::vector<std::string> danger_literal_patterns() {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < danger_pattern_count; ++i)
        if (!rules().literal_alternatives[i].texts.empty()) names.emplace_back(kPatternNames[i]);
    return names;
}
#endif

}  // namespace tavlin::terminal_safety
