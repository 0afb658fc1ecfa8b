// The browser sign-in of the agent tools: an OAuth authorization-code sign-in with PKCE through
// the person's browser and a listener on 127.0.0.1.
//
// begin_sign_in prepares everything (a client, registered once and kept with its port, the
// listener, the verifier and state) and gives the address the person opens; finish_sign_in waits
// for the browser to come back, exchanges the code, checks that the approval came from this
// computer's person while agent tools stayed on, and stores the new sign-in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/sys.hpp"
#include "credentials/discovery.hpp"
#include "credentials/session.hpp"
#include "credentials/sign_in_mark.hpp"

namespace tavlin::credentials {

namespace texts {
inline constexpr std::string_view open_vault_first = "open_vault_first";
inline constexpr std::string_view open_vault_first_head =
    "Quit Tavlin Zuzid, open it again and check that it's online. ";
inline constexpr std::string_view open_vault_first_begin =
    "No sign-in was started. After an update, or on a new computer, Tavlin Zuzid has to open once and load "
    "your vault before agents can sign in. Then try again.";
inline constexpr std::string_view open_vault_first_finish =
    "This sign-in was stopped, so this computer isn't signed in. The approval may have been used: connect "
    "again, then approve the new request.";
inline constexpr std::string_view loopback_busy = "loopback_busy";
inline constexpr std::string_view port_in_use =
    "port {} on this computer is in use; close what holds it and try again";
inline constexpr std::string_view no_port_free = "no loopback port is free";
inline constexpr std::string_view no_port = "no loopback port";
inline constexpr std::string_view no_sign_in_page = "no sign-in page";
inline constexpr std::string_view sign_in_failed = "sign_in_failed";
inline constexpr std::string_view could_not_wait = "the loopback could not wait";
inline constexpr std::string_view sign_in_ended = "sign_in_ended";
inline constexpr std::string_view turned_off_meanwhile =
    "Agent tools were turned off on this computer while this sign-in was open (or the setting could not be "
    "read); ask the agent to connect again";
inline constexpr std::string_view sign_in_timed_out = "sign_in_timed_out";
inline constexpr std::string_view not_finished_in_time =
    "the sign-in was not finished in time — approve the next request within 10 minutes; ask the agent to "
    "connect again";
inline constexpr std::string_view not_approved = "the sign-in was not approved ({})";
inline constexpr std::string_view other_process_busy =
    "another Tavlin process on this computer was busy with the sign-in; ask the agent to connect again";
inline constexpr std::string_view begun_client_ended =
    "the sign-in this computer began with was ended meanwhile; ask the agent to connect again";
inline constexpr std::string_view closing_or_updating =
    "Tavlin is closing or updating on this computer, so this sign-in was not finished; ask the agent to "
    "connect again";
inline constexpr std::string_view sign_in_changed_meanwhile =
    "the sign-in on this computer changed meanwhile; ask the agent to connect again";
inline constexpr std::string_view sign_in_other_person = "sign_in_other_person";
inline constexpr std::string_view other_person_message =
    "this was approved by someone other than the person this computer is connected as, so it was not used. "
    "Ask the person this computer is connected as to approve it with their own Tavlin account (in a browser, "
    "sign out of the other one first), then ask the agent to connect again. If that is the right person and "
    "their address has just changed, open Tavlin Zuzid first";
inline constexpr std::string_view refused_page =
    "The sign-in was not approved, so nothing was changed. You can close this tab.";
inline constexpr std::string_view unfinished_page =
    "The sign-in did not finish, so this computer is not signed in. Go back to Tavlin Zuzid and try again.";
}  // namespace texts

// How long the browser has to come back.
inline constexpr std::chrono::seconds sign_in_limit{630};

struct BegunSignIn {
    std::string authorization_url;
    std::string code_verifier;  // 43 characters
    std::string state;          // 22 characters
    std::string client_id;
    std::string redirect_uri;  // http://127.0.0.1:<port>/callback
    MarkRead pinned_mark;      // as read when the sign-in began
    sys::Fd listener;          // bound to 127.0.0.1 on the redirect port
};

// `count` random bytes in base64url without padding.
Result<std::string> random_token(std::size_t count);

Result<BegunSignIn> begin_sign_in(AgentSession& session);
// The browser is always answered when a request arrived.
Result<void> finish_sign_in(AgentSession& session, BegunSignIn begun);

// Ends freshly obtained tokens that cannot be used: their client is retired and the new refresh
// token revoked in the background.
void abandon_new_sign_in(AgentSession& session, SessionState& state, const KeptSignIn& kept,
                         const ClientRegistration& client, const std::optional<std::string>& new_refresh);

}  // namespace tavlin::credentials
