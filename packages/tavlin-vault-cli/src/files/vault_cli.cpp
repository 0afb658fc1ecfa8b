/*
 * Runs the vault command line: it parses the arguments, reads the credentials file, carries out
 * the subcommand and turns the outcome into an exit code. A push reads and hashes its file before
 * anything goes on the network, then signs in, waits for the approval and sends the very bytes it
 * hashed. Failures come back as message text and are printed in run_vault_cli alone, which makes
 * control characters visible first. The wire, the clock, the environment and both output streams
 * are handed in through VaultCliParts, and vault_cli_main supplies the real ones.
 */
#include "tavlin-vault-cli/src/files/vault_cli.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "tavlin-vault-cli/src/files/texts.hpp"

namespace tavlin::vault_cli {
namespace {

// A credentials file holds five short texts; anything larger is not one.
constexpr std::uint64_t max_config_bytes = 1024 * 1024;

// The pattern is a run-time value here, so a mismatch with the arguments shows up as an exception
// from fmt and not as a compile error.
template <class... Args>
std::string say(std::string_view pattern, Args&&... args) {
    return fmt::format(fmt::runtime(pattern), std::forward<Args>(args)...);
}

std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

// The options that take a value, and the one that takes none.
constexpr std::array<std::string_view, 11> value_options = {
    "--item",   "--edge", "--file", "--name",        "--serial",    "--ecid",
    "--config", "--wait", "--to",   "--attachments", "--attachment"};
constexpr std::string_view login_secret_option = "--login-secret";

// Adds to what is already there, so repeating the option extends the list. Pieces are trimmed and
// empty ones dropped: "a, b,,c" gives a, b and c.
void add_attachments(std::vector<std::string>& names, std::string_view value) {
    for (;;) {
        const auto comma = value.find(',');
        // Without a further comma the position is npos, and substr then takes the whole rest as
        // the last piece.
        const std::string_view piece = trim_space(value.substr(0, comma));
        if (!piece.empty()) names.emplace_back(piece);
        if (comma == std::string_view::npos) return;
        value.remove_prefix(comma + 1);
    }
}

// Expects an option that parse_vault_command has already found in value_options. A single-valued
// option given twice keeps its last value.
void set_option(VaultArgs& args, std::string_view option, const std::string& value) {
    if (option == "--item") {
        args.item = value;
    } else if (option == "--edge") {
        args.edge = value;
    } else if (option == "--file") {
        args.file = value;
    } else if (option == "--name") {
        args.name = value;
    } else if (option == "--serial") {
        args.serial = value;
    } else if (option == "--ecid") {
        args.ecid = value;
    } else if (option == "--config") {
        args.config = value;
    } else if (option == "--to") {
        args.to = value;
    } else {
        // Takes both "--attachments" and "--attachment". An option added to value_options without
        // a branch above would land here too and be read as attachment names.
        add_attachments(args.attachments, value);
    }
}

// The last component of a path as given: what follows its last "/".
std::string last_component(std::string_view path) {
    // "/tmp/report.pdf" gives "report.pdf". A path ending in "/" gives an empty name, which
    // is_plain_name turns down.
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool has_prefix_then_end_colon_or_slash(std::string_view address, std::string_view prefix) {
    if (!address.starts_with(prefix)) return false;
    const std::string_view rest = address.substr(prefix.size());
    return rest.empty() || rest.front() == ':' || rest.front() == '/';
}

// Reads `path` as the credentials file.
Outcome<MachineClientConfig> read_config_file(const std::string& path) {
    auto opened = open_regular_file(path, FinalLink::refuse);
    if (!opened) {
        if (opened.error().why == ReadRefusal::not_regular) return fail(say(texts::not_plain_file, path));
        const int error = opened.error().error.code.value();
        // ENOTDIR means that a component on the way is no directory, so for the person the file is
        // just as absent as with ENOENT.
        if (error == ENOENT || error == ENOTDIR) return fail(say(texts::no_client_file, path));
        return fail(say(texts::cannot_read, path));
    }
    // The mask holds all group and other bits: 0600 passes, while 0640 leaves 040 and is refused.
    // The mode comes from the opened file, before any of its content is read.
    if ((opened->st.st_mode & 077) != 0) return fail(say(texts::owner_only, path));
    auto bytes = read_opened_file(*opened, max_config_bytes);
    if (!bytes) return fail(say(texts::cannot_read, path));
    // The file holds the client secret, so its bytes are kept in wiping memory while they are
    // parsed.
    const SecretBytes content(std::move(*bytes));
    const std::string_view text = text_view(content.view());
    if (!utf8_valid(text)) return fail(say(texts::cannot_read, path));
    const auto parsed = parse_json<SecretJson>(text);
    if (!parsed) return fail(say(texts::not_json, path));

    constexpr std::array<std::string_view, 5> names = {"api_origin", "token_url", "client_id",
                                                       "client_secret", "resource"};
    // These are views into the parsed value, so the config below copies them while that value is
    // still alive. Their order must match names, since the fields are filled by index.
    std::array<std::string_view, 5> values{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto value = member_text_view(*parsed, names[i]);
        // Stops at the first missing or empty member, in the order of names, so only one is
        // reported at a time.
        if (!value || value->empty()) return fail(say(texts::names_no, path, names[i]));
        values[i] = *value;
    }
    MachineClientConfig config{.api_origin = std::string(values[0]),
                               .token_url = std::string(values[1]),
                               .client_id = std::string(values[2]),
                               .client_secret = SecretText(values[3]),
                               .resource = std::string(values[4])};
    while (config.api_origin.ends_with('/')) config.api_origin.pop_back();
    for (const std::string* address : {&config.api_origin, &config.token_url})
        if (!passes_address_rule(*address)) return fail(say(texts::not_https, *address));
    return config;
}

// Every check that needs no server comes before the sign-in, so a bad file or name never bothers
// the person on the phone.
Outcome<std::string> push(const VaultArgs& args, const MachineClientConfig& config,
                          const VaultCliParts& parts) {
    if (!args.file) return fail(std::string(texts::file_required));
    const std::string& path = *args.file;
    // The file a person names may be a link to it; it is opened once and judged by what opened.
    auto opened = open_regular_file(path, FinalLink::follow);
    if (!opened) {
        if (opened.error().why == ReadRefusal::not_regular) return fail(say(texts::file_size, path));
        return fail(say(texts::cannot_read, path));
    }
    // Rejects a wrong size before reading anything. The signed test comes first, so only a
    // positive size reaches the unsigned conversion.
    if (opened->st.st_size < 1 || static_cast<std::uint64_t>(opened->st.st_size) > max_push_bytes)
        return fail(say(texts::file_size, path));
    // The limit is given again because the file can grow after its size was taken.
    auto read = read_opened_file(*opened, max_push_bytes);
    if (!read) {
        if (read.error().why == ReadRefusal::too_large) return fail(say(texts::file_size, path));
        return fail(say(texts::cannot_read, path));
    }
    // What is described and sent is what was read; the content may be a secret of its own.
    const SecretBytes content(std::move(*read));
    // The file can also shrink to nothing between the size check and the read.
    if (content.empty()) return fail(say(texts::file_size, path));
    const auto digest = sha256(content.view());
    if (!digest) return fail(digest.error().message);

    // An explicit --name wins even when it is empty, and the check below then refuses it. Both
    // sources go through the same check.
    const std::string name = args.name ? *args.name : last_component(path);
    if (!is_plain_name(name)) return fail(std::string(texts::not_plain_name));

    // One token serves the upload request, every poll and the content, so it is kept until the
    // push is over.
    const SecretText token = TRY(fetch_machine_token(parts.wire, config));
    // An option that was not given goes out as a JSON null; its member is still present in the
    // body.
    const auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? Json(*text) : Json();
    };
    // The digest and the size both come from the bytes in memory, so they describe exactly what is
    // sent later, even if the file on disk changes while the phone is being asked.
    const Json body = {{"ecid", text_or_null(args.ecid)},
                       {"edge_id", args.edge},
                       {"file_name", name},
                       {"item", args.item},
                       {"serial", text_or_null(args.serial)},
                       {"sha256", hex_encode(*digest)},
                       {"size_bytes", content.size()}};
    // Blocks until the person decides or the wait runs out. The collection path must agree with
    // the one in upload_address, where the content goes.
    const std::string id =
        TRY(wait_for_phone_approval(ApprovalWait{parts.wire, parts.clock, parts.err}, config, token,
                                    "/vault/machine/uploads", body, "upload_id", args.wait, texts::prefix));
    const MachineAnswer put =
        TRY(put_upload_content(parts.wire, upload_address(config.api_origin, id), token, content.view()));
    // Only 201 counts as stored; any other status, another 2xx included, is reported as a refusal.
    if (put.status != 201) return fail(error_from_answer(put));
    return say(texts::saved, name, args.item);
}

Outcome<std::string> pull(const VaultArgs& args) {
    if (!args.to) return fail(std::string(texts::to_required));
    if (args.attachments.empty() && !args.login_secret) return fail(std::string(texts::name_what));
    const std::string& to = *args.to;
    bool dot_dot = false;
    bool names_a_directory = false;
    // Looks at whole components, so "/a/../b" sets dot_dot while "/a..b" does not. Empty parts and
    // "." name nothing, which leaves "/" and "//." without a directory.
    for (std::string_view rest = to; !rest.empty();) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part == "..") dot_dot = true;
        if (!part.empty() && part != ".") names_a_directory = true;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // Comes before the test for a directory, so "." is reported as not absolute, while "/" gets
    // the message about the parent.
    if (to.empty() || to.front() != '/' || dot_dot) return fail(say(texts::to_not_absolute, to));
    if (!names_a_directory) return fail(std::string(texts::to_no_parent));
    return fail(say(texts::not_on_tmpfs, to));
}

}  // namespace

std::string usage_text() {
    return say(texts::usage, texts::program);
}

// Accepts decimal digits with at most one "+" in front. An empty text, a lone "+", a minus sign
// and spaces are all refused.
std::optional<std::uint64_t> parse_wait_seconds(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value never wraps. At 1844674407370955161 a further 5
        // gives exactly 2^64-1 and is accepted, while a 6 lowers the bound by one and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Stops at the first bad option. The required options are checked only after the whole line has
// been read, so their order does not matter.
std::expected<VaultCommand, UsageError> parse_vault_command(const std::vector<std::string>& args) {
    VaultCommand command;
    // An error without a message makes run_vault_cli print the usage text alone.
    if (args.empty() || (args[0] != "push" && args[0] != "pull")) return std::unexpected(UsageError{});
    command.subcommand = args[0] == "push" ? Subcommand::push : Subcommand::pull;
    const auto refuse = [](std::string message) { return std::unexpected(UsageError{std::move(message)}); };
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == login_secret_option) {
            command.args.login_secret = true;
            continue;
        }
        if (std::find(value_options.begin(), value_options.end(), option) == value_options.end())
            return refuse(say(texts::unknown_option, option));
        if (i + 1 >= args.size()) return refuse(say(texts::needs_value, option));
        // The next argument is taken as the value whatever it looks like: in "--item --edge", the
        // item is "--edge". The increment keeps the loop from reading it again as an option.
        const std::string& value = args[++i];
        if (option == "--wait") {
            const auto seconds = parse_wait_seconds(value);
            if (!seconds) return refuse(std::string(texts::wait_takes_seconds));
            command.args.wait = *seconds;
        } else {
            set_option(command.args, option, value);
        }
    }
    if (command.args.item.empty() || command.args.edge.empty())
        return refuse(std::string(texts::item_and_edge_required));
    return command;
}

bool is_plain_name(std::string_view text) {
    // The limit counts bytes, so 128 two-byte characters are already too long. Refusing a leading
    // dot rules out "." and ".." along with hidden names.
    if (text.empty() || text.size() > 255 || text.front() == '.') return false;
    if (text.find_first_of("/\\") != std::string_view::npos) return false;
    const auto code_points = utf8_code_points(text);
    // The dispatcher hands the mode text; bytes that are not would name no plain file either.
    if (!code_points) return false;
    // Refuses the control characters: those below 0x20, DEL, and the range 0x80 to 0x9f.
    for (const char32_t cp : *code_points)
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
    return true;
}

// Copies printable UTF-8 unchanged and replaces control characters and broken bytes with escapes,
// so a newline inside a message becomes "\x0a" and cannot start a line of its own.
std::string visible_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text.front());
        // The lead byte gives the length to try. A stray continuation byte is sorted into the last
        // case, but the decoding below settles whether the piece really is one character.
        const std::size_t length = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4;
        const std::string_view piece = text.substr(0, std::min(length, text.size()));
        const auto code_points = utf8_code_points(piece);
        // Only one byte is escaped and skipped, so decoding picks up again at the very next one:
        // the bytes C3 41 come out as "\xc3A", with the A intact.
        if (!code_points || code_points->size() != 1) {
            out += say("\\x{:02x}", c);
            text.remove_prefix(1);
            continue;
        }
        const char32_t cp = code_points->front();
        if (cp < 0x20 || cp == 0x7f)
            out += say("\\x{:02x}", static_cast<unsigned>(cp));
        else if (cp >= 0x80 && cp <= 0x9f)
            out += say("\\u{:04x}", static_cast<unsigned>(cp));
        else
            out += piece;
        text.remove_prefix(piece.size());
    }
    return out;
}

bool passes_address_rule(std::string_view address) {
    if (address.starts_with("https://")) return true;
    if (!has_prefix_then_end_colon_or_slash(address, "http://127.0.0.1") &&
        !has_prefix_then_end_colon_or_slash(address, "http://localhost"))
        return false;
    // The prefix alone would admit "http://localhost:1@elsewhere/": the address, read as the HTTP
    // client reads it, must name the loopback host itself, with no user name in front of it.
    const auto url = parse_url(address);
    return url && url->scheme == "http" && url->username.empty() && url->password.empty() &&
           (url->host == "127.0.0.1" || url->host == "localhost");
}

// --config wins over the environment variable, and that wins over the default path; only the
// chosen file is tried. A variable that is set but empty still counts as chosen.
Outcome<MachineClientConfig> read_machine_client(const VaultArgs& args, const EnvLookup& env) {
    std::string path(texts::default_config_path);
    if (args.config) {
        path = *args.config;
    } else if (auto value = env(texts::config_variable)) {
        path = std::move(*value);
    }
    return read_config_file(path);
}

int run_vault_cli(const std::vector<std::string>& args, const VaultCliParts& parts) {
    // Messages carry the server's words (a status, a refusal's code and message) and the person's
    // own paths; neither may reach the console as control sequences.
    const auto message = [&parts](std::string_view text) {
        // The line break is added outside visible_text, which would otherwise escape it.
        parts.err(say("{}: {}\n", texts::prefix, visible_text(text)));
    };
    const auto command = parse_vault_command(args);
    if (!command) {
        if (command.error().message) message(*command.error().message);
        parts.err(usage_text() + "\n");
        return exit_usage;
    }
    // The credentials are read before the subcommand looks at its own options, so a missing
    // credentials file is reported ahead of a missing --file.
    const auto config = read_machine_client(command->args, parts.env);
    if (!config) {
        message(config.error());
        return exit_failed;
    }
    const auto done =
        command->subcommand == Subcommand::push ? push(command->args, *config, parts) : pull(command->args);
    if (!done) {
        message(done.error());
        return exit_failed;
    }
    // Only the line that reports success goes to the normal output; messages, usage and the
    // approval sentence go to err.
    parts.out(visible_text(*done) + "\n");
    return exit_pushed;
}

int vault_cli_main(const std::vector<std::string>& args) {
    const VaultCliParts parts{
        .wire = curl_machine_wire(),
        .clock = SteadyClock::shared(),
        .env = [](std::string_view name) -> std::optional<std::string> {
            // A string_view need not end in a zero byte, hence the temporary string for getenv.
            // The value is copied out, so it does not depend on the environment staying unchanged.
            const char* value = std::getenv(std::string(name).c_str());
            return value ? std::optional<std::string>(value) : std::nullopt;
        },
        .out = [](std::string_view text) { (void)sys::write_all(STDOUT_FILENO, text); },
        .err = [](std::string_view text) { (void)sys::write_all(STDERR_FILENO, text); },
    };
    return run_vault_cli(args, parts);
}

}  // namespace tavlin::vault_cli
