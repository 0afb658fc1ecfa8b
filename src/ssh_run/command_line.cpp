#include "ssh_run/command_line.hpp"

#include <algorithm>

namespace tavlin::ssh_run {
namespace {

bool holds(const std::vector<int>& codes, int code) { return std::find(codes.begin(), codes.end(), code) != codes.end(); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::vector<int> usable_methods(const LoginPlan& plan, bool own_key_needs_agent_key) {
    std::vector<int> usable;
    for (int code : {method_certificate, method_key, method_password, method_totp}) {
        if (!holds(plan.methods, code)) continue;
        if (code == method_key && own_key_needs_agent_key && !plan.agent_key) continue;
        usable.push_back(code);
    }
    return usable;
}

std::vector<std::string> auth_method_options(const LoginPlan& plan, bool own_key_needs_agent_key) {
    std::string list;
    bool two_prompts = false;
    if (!plan.login_id) {
        list = "publickey,keyboard-interactive,password";
        two_prompts = holds(plan.methods, method_password) && holds(plan.methods, method_totp);
    } else {
        std::vector<std::string> words = {"publickey"};
        auto add = [&](std::string_view word) {
            if (std::find(words.begin(), words.end(), word) == words.end()) words.emplace_back(word);
        };
        const std::vector<int> usable = usable_methods(plan, own_key_needs_agent_key);
        for (int code : usable) {
            if (code == method_key || code == method_certificate) add("publickey");
            if (code == method_password) add("password"), add("keyboard-interactive");
            if (code == method_totp) add("keyboard-interactive");
        }
        for (const std::string& word : words) list += (list.empty() ? "" : ",") + word;
        two_prompts = holds(usable, method_password) && holds(usable, method_totp);
    }
    return {"-o", "PreferredAuthentications=" + list, "-o",
            std::string("NumberOfPasswordPrompts=") + (two_prompts ? "2" : "1")};
}

bool login_takes_password(const LoginPlan& plan, bool own_key_needs_agent_key) {
    return !plan.login_id || holds(usable_methods(plan, own_key_needs_agent_key), method_password);
}

ssh::AgentMode run_agent_mode(const LoginPlan& plan, bool has_hooks, bool login_key_agent_runs) {
    if (!has_hooks) return ssh::AgentMode::interactive;
    if (login_key_agent_runs) return ssh::AgentMode::login_only;
    if (!plan.login_id) return ssh::AgentMode::offer_granted;
    const std::vector<int> usable = usable_methods(plan, true);
    if (holds(usable, method_password)) return ssh::AgentMode::login_only;
    if (holds(usable, method_totp)) return ssh::AgentMode::offer_granted;
    return ssh::AgentMode::require_granted;
}

bool title_matches_ignoring_case(const Json& item, std::string_view text) {
    const std::string title = text_of(item, "title").value_or("");
    if (title.size() != text.size()) return false;
    for (std::size_t i = 0; i < title.size(); ++i)
        if (ascii_lower(title[i]) != ascii_lower(text[i])) return false;
    return true;
}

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
