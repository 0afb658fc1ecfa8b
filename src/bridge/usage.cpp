/*
 * Looks up the fixed help and version texts and writes them to standard output. The public print
 * functions pass their text through print, which turns the result of the write into the number the
 * caller gets back. Mode texts come from a table here, except for "vault", whose text the machine
 * client supplies.
 */
#include "bridge/usage.hpp"

#include <unistd.h>

#include <array>

#include "core/sys.hpp"
#include "tavlin-vault-cli/src/files/vault_cli.hpp"

namespace tavlin::bridge {
namespace {

int print(std::string_view text) {
    return sys::write_all(STDOUT_FILENO, text) ? 0 : 1;
}

// The views point into string literals, which live as long as the program, so the table owns
// nothing.
struct ModeUsage {
    std::string_view mode;
    std::string_view text;
};

// Each mode's synopsis as usage.txt has it, then what the mode does.
constexpr std::array<ModeUsage, 5> mode_usages = {{
    {"mcp",
     "usage: tavlin-vault mcp\n"
     "The MCP server an agent application starts, on standard input and output.\n"},
    {"ssh",
     "usage: tavlin-vault ssh [--host HOST | --item SERVER [--user U]] [--key ITEM]\n"
     "                        [--approval ID] [--no-wait] [--sshsig] -- COMMAND...\n"
     "Runs a command on a stored server, or ssh through the vault's keys, for a script.\n"},
    {"sign",
     "usage: tavlin-vault sign [--list] [--key ITEM] [--alg ALGORITHM] [--label TEXT]\n"
     "                         [--digest HEX] [--format base64|hex|der|raw] [--out FILE]\n"
     "                         [FILE|-]\n"
     "Signs a file or digest with a signing key of the vault (also as tavlin-sign).\n"},
    {"sign-out",
     "usage: tavlin-vault sign-out\n"
     "Signs this computer's agent tools out.\n"},
    {"agent-status",
     "usage: tavlin-vault agent-status\n"
     "Four lines: agent tools on, the server, signed in or not, where the sign-in is kept.\n"},
}};

}  // namespace

std::optional<std::string> mode_usage_text(std::string_view mode) {
    // Compares whole words, so "sign" finds its own entry and not that of "sign-out".
    for (const auto& entry : mode_usages)
        if (entry.mode == mode) return std::string(entry.text);
    // The machine client's own usage, which it also prints with a refused command line.
    if (mode == "vault") return vault_cli::usage_text() + "\n";
    return std::nullopt;
}

std::string version_text() {
    return std::string("tavlin-vault ").append(TAVLIN_VERSION).append("\n");
}

int print_usage() {
    return print(usage_text());
}

int print_version() {
    return print(version_text());
}

int print_mode_usage(std::string_view mode) {
    const auto text = mode_usage_text(mode);
    // A word that names no mode prints the general usage and still gives 0 when that text was
    // written, so the return value does not tell a caller that the mode was unknown.
    return text ? print(*text) : print_usage();
}

}  // namespace tavlin::bridge
