// The server an agent names, found in the vault: by its id or its exact title (letters compared
// without case when nothing matches exactly), with clear refusals for a device-only item, a title
// that matches no server or several, and an item that is not a server. Also read from the item:
// its operating system and shell, the login user, the login plan (the ways the login signs in)
// and the jump host with its whole route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/credential_client.hpp"
#include "ssh/key_agent.hpp"
#include "ssh/run_config.hpp"

namespace tavlin::ssh_run {

namespace texts::lookup {
inline constexpr std::string_view invalid_arguments = "invalid_arguments";
inline constexpr std::string_view name_the_server = "name the server: its title in your vault, or its id";
inline constexpr std::string_view not_on_this_computer = "not_on_this_computer";
inline constexpr std::string_view not_on_this_computer_message =
    "That server is kept only on this computer; SSH runs on a server stored in your vault.";
inline constexpr std::string_view ambiguous_server = "ambiguous_server";
inline constexpr std::string_view ambiguous_message = "{} servers are called \"{}\": {}. Name one by its id.";
inline constexpr std::string_view not_found = "not_found";
inline constexpr std::string_view none_visible_message =
    "No server called \"{}\" is in your vault, and it holds no servers this agent can see.";
inline constexpr std::string_view not_found_message =
    "No server called \"{}\" is in your vault. Your servers: {}.";
inline constexpr std::string_view and_more = "and {} more";
inline constexpr std::string_view not_a_server = "not_a_server";
inline constexpr std::string_view not_a_server_message = "\"{}\" is a {}, not a server.";
inline constexpr std::string_view not_shared = "not_shared";
inline constexpr std::string_view not_shared_message =
    "An item with that title isn't shared with this agent. Ask for it with request_credential_items (the "
    "person's "
    "phone is asked).";
inline constexpr std::string_view unexpected_answer = "unexpected_answer";
inline constexpr std::string_view route_names_no_jump = "Corvane's route names no jump host";
inline constexpr std::string_view shell_not_windows = "shell_not_windows";
inline constexpr std::string_view shell_not_windows_message =
    "shell is for a Windows server only (cmd or powershell); this server is not one, so leave shell out: the "
    "command "
    "runs in its login shell.";
inline constexpr std::string_view user_has_domain = "user_has_domain";
inline constexpr std::string_view user_has_domain_message =
    "On a Windows server, user is the account name alone, like Designer: leave out the DOMAIN\\ part or "
    "@domain (a "
    "domain account signs in as the name the server knows it by).";
inline constexpr std::string_view windows_user_message =
    "On a Windows server, user is an account name: letters, digits, . _ - (at most 64), no spaces.";
inline constexpr std::string_view user_message =
    "user is a login name (lower-case letters, digits, _ . -; not starting with -)";
inline constexpr std::string_view user_not_the_items = "user_not_the_items";
inline constexpr std::string_view user_not_the_items_message =
    "This server item has its own login user, so call ssh_run again without user.";
inline constexpr std::string_view no_login_user = "no_login_user";
inline constexpr std::string_view no_login_user_message =
    "Your vault keeps the login user of \"{}\" sealed, so call ssh_run again with user set to the server's "
    "login "
    "name.";
// Refusals of a jump route.
inline constexpr std::string_view no_jump_grant = "no_jump_grant";
inline constexpr std::string_view jump_host_cycle = "jump_host_cycle";
inline constexpr std::string_view jump_host_no_ssh = "jump_host_no_ssh";
inline constexpr std::string_view jump_host_missing = "jump_host_missing";
inline constexpr std::string_view jump_host_elsewhere = "jump_host_elsewhere";
inline constexpr std::string_view jump_grant_ambiguous = "jump_grant_ambiguous";
inline constexpr std::string_view jump_needs_recorded_run = "jump_needs_recorded_run";
inline constexpr std::string_view jump_chain_not_supported = "jump_chain_not_supported";
}  // namespace texts::lookup

// The message of a jump-route refusal code.
std::string jump_refusal_text(std::string_view code);

// A found server item: its id and Corvane's description of it.
struct ServerItem {
    std::string item_id;
    Json item;
};

enum class ServerOs : std::uint8_t { windows, other };
enum class ShellKind : std::uint8_t { posix, cmd, powershell };

using ssh::LoginMethod;
// The method of a word of Corvane's: "key", "certificate", "password" or "totp".
std::optional<LoginMethod> login_method(std::string_view word);

struct LoginPlan {
    std::vector<LoginMethod> methods = {};  // in candidate order: certificate, key, password, one-time code
    std::optional<std::string> login_id = {};
    std::vector<std::string> other_logins = {};
    bool all_of = false;
    bool agent_key = false;

    friend bool operator==(const LoginPlan&, const LoginPlan&) = default;
};
LoginPlan default_login_plan();
LoginPlan read_login_plan(const Json& item);

struct JumpRoute {
    std::string item_id;
    std::string title;
    std::string granted_host;
    std::string ssh_host;
    std::uint16_t port = 22;
    std::string user;
    LoginPlan login_plan;
    std::optional<std::string> host_fingerprint;
    std::optional<std::string> via_host;
    bool user_confirmed = false;
    bool key_file = false;
    // The jump host's item as described while resolving the route: a run that goes at once hands
    // it to the jump's vault agent plan instead of asking for it again.
    std::optional<Json> described_item = {};
};

// "-" without a jump host, else "{jump id}@{granted host}#{fingerprint or -}>{via host or -}".
std::string route_text(const std::optional<JumpRoute>& route);

// The titles and ids of at most ten items, then "and N more".
std::string server_list_text(const std::vector<Json>& items);

// The tool's lookup of the "server" text.
Result<ServerItem> find_server_item(credentials::Lookups& client, std::string_view server);
Result<ServerItem> check_is_server(std::string_view item_id, Json item);
// A not-found failure becomes "not_shared" when items of that title exist but are not shared.
Failure check_title_not_shared(credentials::ToolCalls& client, std::string_view title,
                               const std::vector<std::string>& types, Failure not_found);

struct JumpRef {
    std::string item_id;
    std::string title;
};
Result<std::optional<JumpRef>> server_jump(const Json& item);

std::optional<ServerOs> server_os(const Json& item);
Result<ShellKind> check_shell_kind(bool windows, std::optional<ShellKind> asked);
Result<void> check_user_for_os(std::string_view user, bool windows);
Result<std::string> resolve_login_user(const Json& item, const std::optional<std::string>& given,
                                       const std::optional<std::string>& default_user, bool windows);

// The jump host's route as this computer resolves it. `default_user` gives this computer's own
// ssh default user for a host and port.
using DefaultUser = std::function<std::optional<std::string>(std::string_view host, std::uint16_t port)>;
Result<JumpRoute> resolve_jump_route(credentials::Descriptions& client, std::string_view server_id,
                                     std::string_view jump_id, const Json& server_item,
                                     const DefaultUser& default_user);

}  // namespace tavlin::ssh_run
