// The `vault` command mode: a non-interactive client for a machine that holds its own client
// credentials for Corvane's machine API. `push` uploads one local file into a vault item once the
// person has approved it on the phone; `pull` is checked and then refused, since this system has
// no test for a memory disk to put what it would fetch on.
//
// Standard error gets every message ("tavlin: " and the text), the usage and the approval
// sentence; standard output only the success line of a push. Exit codes: 0 a push completed, 1 a
// failure after the options were accepted (and every pull), 2 a usage or option error. The mode
// keeps nothing between runs and writes no files.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "tavlin-vault-cli/src/files/machine_upload.hpp"

namespace tavlin::vault_cli {

inline constexpr int exit_pushed = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;

// The largest file a push sends: 10 MiB.
inline constexpr std::uint64_t max_push_bytes = 10 * 1024 * 1024;

enum class Subcommand { push, pull };

// The parsed options.
struct VaultArgs {
    std::string item;
    std::vector<std::string> attachments;
    std::string edge;
    std::optional<std::string> to;
    std::optional<std::string> file;
    std::optional<std::string> name;
    std::optional<std::string> serial;
    std::optional<std::string> ecid;
    std::optional<std::string> config;
    std::uint64_t wait = 300;
    bool login_secret = false;
};

struct VaultCommand {
    Subcommand subcommand = Subcommand::push;
    VaultArgs args;
};

// A refused command line: the message line to print before the usage, or none for the usage alone.
struct UsageError {
    std::optional<std::string> message;
};

// The two lines of the usage, without a final line end.
std::string usage_text();

// The subcommand and its options, checked as far as the command line alone allows.
std::expected<VaultCommand, UsageError> parse_vault_command(const std::vector<std::string>& args);

// An unsigned decimal number of seconds that fits in 64 bits, with an optional leading "+".
std::optional<std::uint64_t> parse_wait_seconds(std::string_view text);

// 1 to 255 bytes, not beginning with ".", without "/" or "\", without a control character
// (below U+0020, and U+007F to U+009F).
bool is_plain_name(std::string_view text);

// The text as it may reach a terminal: every control character (below U+0020, U+007F to U+009F)
// written as a visible escape ("\x1b", "\u009b") and every byte that is not UTF-8 as "\xNN", so
// that words of the server or of a file name cannot move the cursor, retitle the window or clear
// the screen of the person's console.
std::string visible_text(std::string_view text);

// An https address, or a plain http one of this computer's loopback host.
bool passes_address_rule(std::string_view address);

// The environment as the mode reads it: the value of a variable, or none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The credentials file named by --config, else by TAVLIN_MACHINE_CLIENT whenever that is set (an
// empty value too), else /etc/tavlin/machine-client.json; opened once, without following a final
// link, judged and read through that one descriptor.
Outcome<MachineClientConfig> read_machine_client(const VaultArgs& args, const EnvLookup& env);

// What the mode runs on: the production values in vault_cli_main, fakes in tests.
struct VaultCliParts {
    MachineWire& wire;
    Clock& clock;
    EnvLookup env;
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
};

int run_vault_cli(const std::vector<std::string>& args, const VaultCliParts& parts);

// The mode over the real wire, clock, environment and standard streams; `args` are the arguments
// after "vault". Answers the exit code.
int vault_cli_main(const std::vector<std::string>& args);

}  // namespace tavlin::vault_cli
