// The ssh command line of a run: which sign-in methods ssh may try for the login, how many
// password prompts it may answer, and the mode of the run's vault agent.
#pragma once

#include <string>
#include <vector>

#include "ssh/vault_agent.hpp"
#include "ssh_run/lookup.hpp"
#include "ssh_run/request.hpp"

namespace tavlin::ssh_run {

// The plan's methods a run may use, in candidate order (certificate, key, password, one-time
// code); with `own_key_needs_agent_key` a key counts only when the login carries a key for agents.
std::vector<LoginMethod> usable_methods(const LoginPlan& plan, bool own_key_needs_agent_key);

// "-o", "PreferredAuthentications=...", "-o", "NumberOfPasswordPrompts=1|2".
std::vector<std::string> auth_method_options(const LoginPlan& plan, bool own_key_needs_agent_key);

// True when the run needs a password answerer.
bool login_takes_password(const LoginPlan& plan, bool own_key_needs_agent_key);

ssh::AgentMode run_agent_mode(const LoginPlan& plan, bool has_hooks, bool login_key_agent_runs);

// A run request as the env run and the env-file delivery start it: their own checks stand in for
// Corvane's execute answer (user confirmed, recorded), the plain command, no probe; the caller sets
// the login plan.
SshRunRequest new_ssh_run_request(std::string item_id, std::string title, std::string granted_host,
                                  std::string ssh_host, std::uint16_t port, std::string user,
                                  const Json& item, std::optional<JumpRoute> jump_route,
                                  std::vector<std::string> extra_options,
                                  std::optional<std::string> jump_run_fingerprint,
                                  const std::optional<std::string>& command);

// Title matching of vault items: byte for byte, or ASCII letters without case (equal lengths).
bool title_matches_ignoring_case(const Json& item, std::string_view text);
const Json* find_item_by_title(const std::vector<Json>& items, std::string_view text);
const Json* find_item_by_title_ignoring_case(const std::vector<Json>& items, std::string_view text);

}  // namespace tavlin::ssh_run
