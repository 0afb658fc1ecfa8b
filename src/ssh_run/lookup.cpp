/*
 * Turns the server named in a request into a described vault item, then reads from that item's
 * JSON what an SSH run needs: the login plan, operating system, shell, login user and jump route.
 * find_server_item tries the text as an item id before searching titles. The item it returns suits
 * server_jump, whose JumpRef holds the id that resolve_jump_route takes to describe the jump host
 * and build its route. Nothing is remembered between calls, and refusals come back as Failure
 * values with a code and a message.
 */
#include "ssh_run/lookup.hpp"

#include <fmt/format.h>

#include <array>

#include "core/text.hpp"
#include "ssh/vault_agent.hpp"
#include "ssh_run/command_line.hpp"

namespace tavlin::ssh_run {
namespace {

namespace k = texts::lookup;

Failure fail(std::string_view code, std::string message) {
    return failure_with_message(code, std::move(message));
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Text that cannot be decoded into code points counts as having no space.
bool holds_space(std::string_view text) {
    const auto points = utf8_code_points(text);
    if (!points) return false;
    for (char32_t cp : *points)
        if (is_unicode_space(cp)) return true;
    return false;
}

// Takes 1 to 64 bytes of ASCII letters, digits, dot, underscore and hyphen. A name with a domain,
// such as CORP\ann, fails on the backslash.
bool is_plain_account_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// The text must contain a colon, so "bastion:22" passes and "bastion" does not; brackets are
// allowed for IPv6 literals. A leading hyphen is refused because a command line could take such a
// word for an option.
bool via_host_is_plain(std::string_view text) {
    if (text.empty() || text.size() > 300 || text.starts_with('-') ||
        text.find(':') == std::string_view::npos)
        return false;
    for (char c : text)
        if (!is_ascii_alnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return false;
    return true;
}

std::string title_of(const Json& item) {
    return text_of(item, "title").value_or("");
}

// The prefix is itself six characters long, so a bare "local-" already counts.
bool is_local_id(std::string_view text) {
    return utf8_length(text) >= 6 && text.starts_with("local-");
}

}  // namespace

// The last sentence covers codes not listed here: server_jump passes on whatever code the item's
// ssh_jump_refused holds.
std::string jump_refusal_text(std::string_view code) {
    if (code == k::no_jump_grant)
        return "This computer holds no SSH grant on this server's jump host. The person gives it SSH on the "
               "jump host "
               "too.";
    if (code == k::jump_host_cycle) return "This server's jump host leads back to the server itself.";
    if (code == k::jump_host_no_ssh) return "This server's jump host has no SSH service to go through.";
    if (code == k::jump_host_missing)
        return "This server's jump host is not a server in your vault any more. Choose its jump host again.";
    if (code == k::jump_host_elsewhere)
        return "This server's jump host is in another vault or organisation. A jump host is a server of the "
               "same "
               "vault.";
    if (code == k::jump_grant_ambiguous)
        return "The SSH grant on this server also names its jump host's address, so it is not clear which "
               "hop it "
               "covers.";
    if (code == k::jump_needs_recorded_run)
        return "A run through a jump host is one recorded run the person approves once, and Corvane does not "
               "record "
               "SSH commands yet (CREDENTIAL_EXEC_SSH_ENABLED), so it was not run. An interactive login "
               "through a "
               "jump host is not offered.";
    if (code == k::jump_chain_not_supported)
        return "This server's jump host has a jump host of its own. One jump host only.";
    return "This server's route through its jump host was refused.";
}

// An unknown word gives nullopt, which read_login_plan skips instead of failing.
std::optional<LoginMethod> login_method(std::string_view word) {
    if (word == "key") return LoginMethod::key;
    if (word == "certificate") return LoginMethod::certificate;
    if (word == "password") return LoginMethod::password;
    if (word == "totp") return LoginMethod::totp;
    return std::nullopt;
}

LoginPlan default_login_plan() {
    return LoginPlan{.methods = {LoginMethod::certificate, LoginMethod::password}};
}

// An item without a login id gets the default plan. Otherwise the methods are collected as flags
// and written out in a fixed order, so the JSON's order and duplicates do not matter: totp, key,
// key, foo becomes key, totp. With a login id but no usable ssh_methods the list stays empty; the
// default methods are not filled in.
LoginPlan read_login_plan(const Json& item) {
    const auto login_id = text_of(item, "ssh_login_id");
    if (!login_id || login_id->empty()) return default_login_plan();
    LoginPlan plan;
    plan.login_id = *login_id;
    // Indexed by the enumerator's numeric value, so every LoginMethod must lie between 0 and 3. A
    // new method needs a larger array, a word in login_method and a place in the ordered loop
    // below.
    std::array<bool, 4> present{};
    const auto index = [](LoginMethod method) { return static_cast<std::size_t>(method); };
    if (auto it = item.find("ssh_methods"); it != item.end() && it->is_array())
        for (const Json& word : *it)
            if (word.is_string())
                if (auto code = login_method(word.get_ref<const std::string&>()))
                    present[index(*code)] = true;
    for (LoginMethod code :
         {LoginMethod::certificate, LoginMethod::key, LoginMethod::password, LoginMethod::totp})
        if (present[index(code)]) plan.methods.push_back(code);
    // The login already chosen is left out, so other_logins holds just the alternatives.
    if (auto it = item.find("ssh_logins"); it != item.end() && it->is_array())
        for (const Json& login : *it)
            if (auto id = text_of(login, "login_id"); id && *id != *login_id)
                plan.other_logins.push_back(*id);
    // A missing rule or any other word gives false.
    plan.all_of = text_of(item, "ssh_rule") == std::optional<std::string>("all_of");
    if (auto it = item.find("ssh_agent_key"); it != item.end()) plan.agent_key = it->is_object();
    return plan;
}

// A route without a pin or via host reads like "j1@bastion:22#->-", and having no route at all
// reads "-". The user, key file and login plan are not part of the text, so routes differing only
// in those give the same one.
std::string route_text(const std::optional<JumpRoute>& route) {
    if (!route) return "-";
    return fmt::format("{}@{}#{}>{}", route->item_id, route->granted_host,
                       route->host_fingerprint.value_or("-"), route->via_host.value_or("-"));
}

std::string server_list_text(const std::vector<Json>& items) {
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < items.size() && i < 10; ++i)
        entries.push_back(
            fmt::format("\"{}\" ({})", title_of(items[i]), text_of(items[i], "item_id").value_or("")));
    // With 12 items, ten are listed and this entry reports the other 2. fmt::runtime skips the
    // compile-time check, so a placeholder in the text without a matching argument would throw
    // here.
    if (items.size() > 10) entries.push_back(fmt::format(fmt::runtime(k::and_more), items.size() - 10));
    std::string text;
    for (const std::string& entry : entries) text += (text.empty() ? "" : ", ") + entry;
    return text;
}

// The result carries the id the caller looked up, not one read from the item. An item without a
// type is reported as "credential".
Result<ServerItem> check_is_server(std::string_view item_id, Json item) {
    const auto type = text_of(item, "type");
    if (type != std::optional<std::string>("server"))
        return std::unexpected(fail(
            k::not_a_server,
            fmt::format(fmt::runtime(k::not_a_server_message), title_of(item), type.value_or("credential"))));
    return ServerItem{std::string(item_id), std::move(item)};
}

// Picks the failure to report once a title search has found nothing. Each type is queried in turn:
// a failed call returns its own error at once, a positive not_shared count returns not_shared, and
// the caller's not_found is returned when no type gives either.
Failure check_title_not_shared(credentials::ToolCalls& client, std::string_view title,
                               const std::vector<std::string>& types, Failure not_found) {
    for (const std::string& type : types) {
        auto answer =
            client.call_tool("list_credentials", Json{{"query", std::string(title)}, {"type", type}});
        if (!answer) return answer.error();
        const Json* count = nullptr;
        if (answer->is_object())
            if (auto ns = answer->find("not_shared"); ns != answer->end() && ns->is_object())
                if (auto c = ns->find("count"); c != ns->end()) count = &*c;
        if (count && count->is_number() && count->get<double>() > 0)
            return failure(k::not_shared, k::not_shared_message);
    }
    return not_found;
}

// Looks the text up as an id, then as an exact title, then as a title ignoring case. Several
// matches are refused with a list of them, never settled by picking one.
Result<ServerItem> find_server_item(credentials::Lookups& client, std::string_view server) {
    const std::string text(trim_space(server));
    if (text.empty()) return std::unexpected(failure(k::invalid_arguments, k::name_the_server));
    if (is_local_id(text))
        return std::unexpected(failure(k::not_on_this_computer, k::not_on_this_computer_message));
    // Longer text or text with a space, such as "web 01", cannot be an id here and goes straight
    // to the title search.
    if (utf8_length(text) <= 64 && !holds_space(text)) {
        auto described = client.describe_credential(text);
        if (described) return check_is_server(text, std::move(*described));
        const std::string& code = described.error().code;
        // These four codes still leave room for the text to be a title. Any other failure is
        // returned as it is, since searching on would hide it behind a misleading not-found
        // answer.
        if (code != "item_not_found" && code != "refused" && code != "not_found" &&
            code != "invalid_arguments")
            return std::unexpected(described.error());
    }
    const Json listed = TRY(client.call_tool("list_credentials", Json{{"type", "server"}}));
    std::vector<Json> servers;
    if (listed.is_object())
        if (auto items = listed.find("items"); items != listed.end() && items->is_array())
            for (const Json& item : *items)
                if (text_of(item, "type") == std::optional<std::string>("server")) servers.push_back(item);
    std::vector<Json> matches;
    for (const Json& item : servers)
        if (title_of(item) == text) matches.push_back(item);
    // Case is ignored only when no title matches exactly, so with servers "Web" and "web", asking
    // for "web" finds one instead of being ambiguous.
    if (matches.empty())
        for (const Json& item : servers)
            if (title_matches_ignoring_case(item, text)) matches.push_back(item);
    if (matches.size() == 1) {
        // The list entry supplies just the id; the item handed back is the described one, and its
        // type is checked again.
        const std::string id = text_of(matches[0], "item_id").value_or("");
        Json described = TRY(client.describe_credential(id));
        return check_is_server(id, std::move(described));
    }
    if (matches.size() > 1)
        return std::unexpected(
            fail(k::ambiguous_server, fmt::format(fmt::runtime(k::ambiguous_message), matches.size(), text,
                                                  server_list_text(matches))));
    // An empty list gets its own message, since there are no titles to suggest. Either failure may
    // still be replaced by not_shared.
    Failure none = servers.empty()
                       ? fail(k::not_found, fmt::format(fmt::runtime(k::none_visible_message), text))
                       : fail(k::not_found, fmt::format(fmt::runtime(k::not_found_message), text,
                                                        server_list_text(servers)));
    return std::unexpected(check_title_not_shared(client, text, {"server"}, std::move(none)));
}

// Gives nullopt for a server reached directly, a JumpRef for one behind a jump host, and a failure
// otherwise. The refusal is read first so that a refused route is not mistaken for a direct one.
Result<std::optional<JumpRef>> server_jump(const Json& item) {
    if (auto refused = text_of(item, "ssh_jump_refused"); refused && !refused->empty())
        return std::unexpected(fail(*refused, jump_refusal_text(*refused)));
    if (!item.is_object() || !item.contains("ssh_jump")) return std::nullopt;
    const Json& jump = item["ssh_jump"];
    const auto id = text_of(jump, "item_id");
    // A route that names no jump host is an error, because returning nullopt would make the run
    // connect directly.
    if (!id || id->empty()) return std::unexpected(failure(k::unexpected_answer, k::route_names_no_jump));
    if (text_of(item, "item_id") == id)
        return std::unexpected(fail(k::jump_host_cycle, jump_refusal_text(k::jump_host_cycle)));
    return JumpRef{*id, title_of(jump)};
}

// Nullopt means the item does not say. Just the exact word "windows" gives windows; any other text
// gives other.
std::optional<ServerOs> server_os(const Json& item) {
    const auto os = text_of(item, "ssh_os");
    if (!os || os->empty()) return std::nullopt;
    return *os == "windows" ? ServerOs::windows : ServerOs::other;
}

// Off Windows, naming any shell is refused, even posix. On Windows, everything but powershell,
// including no choice, becomes cmd.
Result<ShellKind> check_shell_kind(bool windows, std::optional<ShellKind> asked) {
    if (!windows && asked)
        return std::unexpected(failure(k::shell_not_windows, k::shell_not_windows_message));
    if (windows) return asked == ShellKind::powershell ? ShellKind::powershell : ShellKind::cmd;
    return ShellKind::posix;
}

Result<void> check_user_for_os(std::string_view user, bool windows) {
    if (windows) {
        // Tested before the general name check, which would also refuse these characters but with
        // a less specific message.
        if (user.find('\\') != std::string_view::npos || user.find('@') != std::string_view::npos)
            return std::unexpected(failure(k::user_has_domain, k::user_has_domain_message));
        if (!is_plain_account_name(user))
            return std::unexpected(failure(k::invalid_arguments, k::windows_user_message));
        return {};
    }
    if (!ssh::is_valid_login_name(user))
        return std::unexpected(failure(k::invalid_arguments, k::user_message));
    return {};
}

// The item's own user wins, and a given name must equal it: with "deploy" on the item, asking for
// "root" is refused. An item user that is invalid for the operating system counts as absent; then
// the given name is used, then the default. The given name is checked first, so a malformed one is
// reported as such even if it would also differ.
Result<std::string> resolve_login_user(const Json& item, const std::optional<std::string>& given,
                                       const std::optional<std::string>& default_user, bool windows) {
    if (given) TRY(check_user_for_os(*given, windows));
    std::optional<std::string> own = text_of(item, "ssh_user");
    if (own && !(windows ? is_plain_account_name(*own) : ssh::is_valid_login_name(*own))) own.reset();
    if (own) {
        if (!given || *given == *own) return *own;
        return std::unexpected(failure(k::user_not_the_items, k::user_not_the_items_message));
    }
    if (given) return *given;
    if (default_user) return *default_user;
    return std::unexpected(
        fail(k::no_login_user, fmt::format(fmt::runtime(k::no_login_user_message), title_of(item))));
}

// Describes the jump host and fills a route from it, allowing one jump only. The two id checks
// come first because they need no call to the client.
Result<JumpRoute> resolve_jump_route(credentials::Descriptions& client, std::string_view server_id,
                                     std::string_view jump_id, const Json& server_item,
                                     const DefaultUser& default_user) {
    auto refuse = [](std::string_view code) { return std::unexpected(fail(code, jump_refusal_text(code))); };
    if (jump_id == server_id) return refuse(k::jump_host_cycle);
    if (is_local_id(jump_id)) return refuse(k::jump_host_missing);
    auto described = client.describe_credential(jump_id);
    if (!described) {
        const std::string& code = described.error().code;
        // All four codes become jump_host_missing while keeping the client's message. Other
        // failures pass through unchanged, so they are not reported as a missing host.
        if (code == "refused" || code == "not_found" || code == "item_not_found" ||
            code == "invalid_arguments")
            return std::unexpected(fail(k::jump_host_missing, described.error().message));
        return std::unexpected(described.error());
    }
    const Json& jump = *described;
    if (text_of(jump, "type") != std::optional<std::string>("server")) return refuse(k::jump_host_missing);
    // A jump host with its own jump is refused either way: one leading back to this server is a
    // cycle, one leading to a third host is an unsupported chain.
    if (jump.is_object() && jump.contains("ssh_jump")) {
        const auto next = text_of(jump["ssh_jump"], "item_id");
        return refuse(next == std::optional<std::string>(std::string(server_id))
                          ? k::jump_host_cycle
                          : k::jump_chain_not_supported);
    }
    // A refused route still shows that the jump host has one of its own, so it must not be treated
    // as directly reachable.
    if (jump.is_object() && jump.contains("ssh_jump_refused")) return refuse(k::jump_chain_not_supported);
    auto granted = ssh::granted_ssh_host(jump);
    if (!granted) {
        // The general no_grant code is replaced so that the message speaks of the jump host, not
        // the server.
        if (granted.error().code == "no_grant") return refuse(k::no_jump_grant);
        return std::unexpected(granted.error());
    }
    JumpRoute route;
    route.item_id = std::string(jump_id);
    route.granted_host = *granted;
    std::tie(route.ssh_host, route.port) = ssh::split_host_port(*granted);
    const bool windows = server_os(jump) == ServerOs::windows;
    std::optional<std::string> fallback;
    // The fallback is asked for only when the item has no ssh_user. One that is present but
    // invalid gets none, so the lookup ends in no_login_user.
    if (!text_of(jump, "ssh_user") && default_user) fallback = default_user(route.ssh_host, route.port);
    route.user = TRY(resolve_login_user(jump, std::nullopt, fallback, windows));
    route.title = title_of(jump);
    // True when the user came from the item, false when it is the fallback.
    route.user_confirmed = text_of(jump, "ssh_user") == std::optional<std::string>(route.user);
    if (auto it = jump.find("ssh_login_key_file"); it != jump.end())
        route.key_file = it->is_boolean() && it->get<bool>();
    if (auto pin = text_of(jump, "host_fingerprint"); pin && !pin->empty()) route.host_fingerprint = *pin;
    route.login_plan = read_login_plan(jump);
    // The via host is read from the server's item, not the jump host's. Text that fails the plain
    // check is dropped without refusing the route, leaving via_host unset.
    if (server_item.is_object() && server_item.contains("ssh_jump"))
        if (auto via = text_of(server_item, "ssh_via_host")) {
            const std::string trimmed(trim_space(*via));
            if (via_host_is_plain(trimmed)) route.via_host = trimmed;
        }
    route.described_item = jump;
    return route;
}

}  // namespace tavlin::ssh_run
