/*
 * Turns a login plan into the pieces of an ssh command: the sign-in methods ssh may try, the
 * number of password prompts and the mode of the run's vault agent. The choices for a plan that
 * names a login rest on one filtered list of methods, so the options, the password decision and
 * the agent mode agree as long as callers pass the same key rule. A plan without a login id skips
 * that filter and gets broad defaults. The rest builds a filled-in run request and finds vault
 * items by title; nothing here keeps state or starts a process.
 */
#include "ssh_run/command_line.hpp"

#include <algorithm>

#include "ssh/run_config.hpp"

namespace tavlin::ssh_run {
namespace {

bool holds(const std::vector<LoginMethod>& codes, LoginMethod code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Changes A to Z only and does not depend on the locale; bytes of non-ASCII letters pass through,
// so they match only when they are identical.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::vector<LoginMethod> usable_methods(const LoginPlan& plan, bool own_key_needs_agent_key) {
    std::vector<LoginMethod> usable;
    // The loop runs over this fixed list and not over plan.methods, so the result has candidate
    // order and no duplicates whatever order the plan uses.
    for (LoginMethod code :
         {LoginMethod::certificate, LoginMethod::key, LoginMethod::password, LoginMethod::totp}) {
        if (!holds(plan.methods, code)) continue;
        // Only the key method is dropped here. A certificate, password or code stays usable
        // without a key for agents.
        if (code == LoginMethod::key && own_key_needs_agent_key && !plan.agent_key) continue;
        usable.push_back(code);
    }
    return usable;
}

std::vector<std::string> auth_method_options(const LoginPlan& plan, bool own_key_needs_agent_key) {
    std::string list;
    bool two_prompts = false;
    // Without a login id the method list is fixed, and plan.methods decides only whether a second
    // prompt is allowed.
    if (!plan.login_id) {
        list = "publickey,keyboard-interactive,password";
        two_prompts = holds(plan.methods, LoginMethod::password) && holds(plan.methods, LoginMethod::totp);
    } else {
        // publickey is there from the start, so it is offered even for a login with only a
        // password. Password and one-time code together give
        // "publickey,password,keyboard-interactive" and two prompts.
        std::vector<std::string> words = {"publickey"};
        auto add = [&](std::string_view word) {
            if (std::find(words.begin(), words.end(), word) == words.end()) words.emplace_back(word);
        };
        const std::vector<LoginMethod> usable = usable_methods(plan, own_key_needs_agent_key);
        for (LoginMethod code : usable) {
            if (code == LoginMethod::key || code == LoginMethod::certificate) add("publickey");
            // Servers may ask for a password by either method, so both are added; the add helper
            // drops a word already in the list.
            if (code == LoginMethod::password) add("password"), add("keyboard-interactive");
            if (code == LoginMethod::totp) add("keyboard-interactive");
        }
        for (const std::string& word : words) list += (list.empty() ? "" : ",") + word;
        two_prompts = holds(usable, LoginMethod::password) && holds(usable, LoginMethod::totp);
    }
    return {"-o", "PreferredAuthentications=" + list, "-o",
            std::string("NumberOfPasswordPrompts=") + (two_prompts ? "2" : "1")};
}

bool login_takes_password(const LoginPlan& plan, bool own_key_needs_agent_key) {
    return !plan.login_id || holds(usable_methods(plan, own_key_needs_agent_key), LoginMethod::password);
}

// The tests run from the strongest condition down. A login with both a password and a one-time
// code ends at login_only, because the password is tested first; a login with neither must use a
// granted key.
ssh::AgentMode run_agent_mode(const LoginPlan& plan, bool has_hooks, bool login_key_agent_runs) {
    if (!has_hooks) return ssh::AgentMode::interactive;
    if (login_key_agent_runs) return ssh::AgentMode::login_only;
    if (!plan.login_id) return ssh::AgentMode::offer_granted;
    const std::vector<LoginMethod> usable = usable_methods(plan, true);
    if (holds(usable, LoginMethod::password)) return ssh::AgentMode::login_only;
    if (holds(usable, LoginMethod::totp)) return ssh::AgentMode::offer_granted;
    return ssh::AgentMode::require_granted;
}

SshRunRequest new_ssh_run_request(std::string item_id, std::string title, std::string granted_host,
                                  std::string ssh_host, std::uint16_t port, std::string user,
                                  const Json& item, std::optional<JumpRoute> jump_route,
                                  std::vector<std::string> extra_options,
                                  std::optional<std::string> jump_run_fingerprint,
                                  const std::optional<std::string>& command) {
    SshRunRequest request;
    // Built before the moves below, because ssh_host and user are empty or unspecified once they
    // have been moved into the request.
    request.ssh_argv = ssh::ssh_command_base(ssh_host, port, user, command);
    request.item_id = std::move(item_id);
    request.title = std::move(title);
    request.granted_host = std::move(granted_host);
    request.ssh_host = std::move(ssh_host);
    request.port = port;
    request.user = std::move(user);
    // Only a JSON true sets the flag; a missing member or another type does not.
    if (item.is_object())
        if (auto it = item.find("ssh_login_key_file"); it != item.end()) request.login_key_file = *it == true;
    request.jump_route = std::move(jump_route);
    request.extra_options = std::move(extra_options);
    request.jump_run_fingerprint = std::move(jump_run_fingerprint);
    request.remote_command = command;
    request.login_plan = LoginPlan{};
    request.user_confirmed = true;
    request.recorded = true;
    return request;
}

bool title_matches_ignoring_case(const Json& item, std::string_view text) {
    const std::string title = text_of(item, "title").value_or("");
    // The equal length is also what keeps the index into text within range in the loop below.
    if (title.size() != text.size()) return false;
    for (std::size_t i = 0; i < title.size(); ++i)
        if (ascii_lower(title[i]) != ascii_lower(text[i])) return false;
    return true;
}

// The pointer refers into items, so it is valid only while that vector lives unchanged. The first
// match wins, and an item without a title matches an empty text.
const Json* find_item_by_title(const std::vector<Json>& items, std::string_view text) {
    for (const Json& item : items)
        if (text_of(item, "title").value_or("") == text) return &item;
    return nullptr;
}

const Json* find_item_by_title_ignoring_case(const std::vector<Json>& items, std::string_view text) {
    for (const Json& item : items)
        if (title_matches_ignoring_case(item, text)) return &item;
    return nullptr;
}

}  // namespace tavlin::ssh_run
