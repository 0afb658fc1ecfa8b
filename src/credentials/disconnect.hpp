// Ending this computer's agent-tools sign-in (Disconnect), or one kept sign-in the page showed as
// standing apart from the person (End it), and the readings of the kept sign-in both share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "credentials/session.hpp"
#include "credentials/token_store.hpp"

namespace tavlin::credentials {

namespace disconnect_texts {
inline constexpr std::string_view end_busy = "end_busy";
inline constexpr std::string_view end_unread = "end_unread";
inline constexpr std::string_view end_unreached = "end_unreached";
inline constexpr std::string_view end_unsaved = "end_unsaved";
inline constexpr std::string_view end_unsure = "end_unsure";
inline constexpr std::string_view end_unconfirmed = "end_unconfirmed";
inline constexpr std::string_view end_left = "end_left";
inline constexpr std::string_view sign_in_not_shown = "sign_in_not_shown";
inline constexpr std::string_view disconnect_busy = "disconnect_busy";
inline constexpr std::string_view disconnect_unsaved = "disconnect_unsaved";
inline constexpr std::string_view disconnect_unsure = "disconnect_unsure";
inline constexpr std::string_view disconnect_unavailable = "disconnect_unavailable";
inline constexpr std::string_view disconnect_unconfirmed = "disconnect_unconfirmed";
inline constexpr std::string_view disconnect_unfinished = "disconnect_unfinished";
inline constexpr std::string_view disconnect_unreadable = "disconnect_unreadable";
inline constexpr std::string_view disconnect_lost = "disconnect_lost";

// "{}, then press End it again." with the reason of the code.
inline constexpr std::string_view end_again = "{}, then press End it again.";
inline constexpr std::string_view end_busy_reason =
    "Tavlin Zuzid is busy with this computer's agent sign-ins. Nothing was ended or changed. Wait a moment";
inline constexpr std::string_view end_unread_reason =
    "This computer couldn't read its saved agent sign-in. Nothing was ended or changed. If your keyring is "
    "locked, "
    "unlock it";
inline constexpr std::string_view end_unreached_reason =
    "Tavlin could not be reached. Nothing was ended or changed. Check your connection";
inline constexpr std::string_view end_unsaved_reason =
    "This computer couldn't save that this sign-in is being ended. Nothing was ended or changed. Check that "
    "its "
    "disk isn't full";

inline constexpr std::string_view end_unsure_text =
    "This computer couldn't save all of this change, so it isn't known whether this saved sign-in is still "
    "here. "
    "Agents here don't use it. Check that its disk isn't full. Then press Try again, or End it if that's "
    "still shown.";
inline constexpr std::string_view end_unconfirmed_text =
    "Tavlin didn't confirm that this saved sign-in ended. Agents here don't use it. Check your connection, "
    "then "
    "press Try again.";
inline constexpr std::string_view end_left_text =
    "This saved sign-in was ended in Tavlin, but this computer couldn't remove its copy. Agents here don't "
    "use it. "
    "If your keyring is locked, unlock it, then press Try again.";
inline constexpr std::string_view sign_in_not_shown_text =
    "This saved sign-in has changed since it was shown. Nothing was ended. Check what is saved now.";

inline constexpr std::string_view disconnect_busy_text =
    "Tavlin Zuzid is busy with this computer's agent sign-in, so this computer is still connected. Wait a "
    "moment, "
    "then press Disconnect again.";
inline constexpr std::string_view disconnect_unsaved_text =
    "This computer couldn't save that its agents are being disconnected, so they are still connected. Check "
    "that "
    "its disk isn't full, then press Disconnect again.";
inline constexpr std::string_view disconnect_unsure_text =
    "This computer couldn't save all of the disconnect, so it isn't known whether its agents can still "
    "connect. "
    "Check that its disk isn't full, then press Disconnect again, or disconnect them in your vault.";
inline constexpr std::string_view disconnect_unavailable_text =
    "Tavlin could not be reached, so this computer is still connected. Check the connection, then press "
    "Disconnect again.";
inline constexpr std::string_view disconnect_unconfirmed_text =
    "Tavlin did not answer in time. Agents on this computer are signed out, but your vault may still list "
    "this "
    "connection. Check the connection, then press Disconnect again, or disconnect it in your vault.";
inline constexpr std::string_view disconnect_unfinished_text =
    "Agents on this computer are disconnected, but this computer could not remove its saved sign-in. Tavlin "
    "Zuzid "
    "will try again each time it starts.";
inline constexpr std::string_view disconnect_unreadable_text =
    "Tavlin Zuzid can't read its settings file on this computer, so nothing was changed. Agents may still "
    "have "
    "access. Restart this computer, then try again. You can also disconnect your agents in your vault.";
inline constexpr std::string_view disconnect_lost_text =
    "Agents on this computer are signed out. But this computer can't confirm that Tavlin ended an earlier "
    "agent "
    "sign-in, and can't ask again. To be sure, disconnect this computer's agents in your vault.";
}  // namespace disconnect_texts

// The End mode's failure of a code: "end_busy", "end_unread", "end_unreached", and any other as
// "end_unsaved".
Failure end_failure(std::string_view code);

// The Disconnect mode's failure of a code, with its sentence.
Failure disconnect_failure(std::string_view code);

// Whether a kept sign-in stands apart from this computer's person, with its fingerprint when it
// does.
struct ApartResult {
    enum class Status : std::uint8_t {
        none,
        anothers,  // a usable sign-in of someone else
        unshown,   // one whose mark changed while none was pinned
    };
    Status status = Status::none;
    std::optional<std::string> fingerprint;
    friend bool operator==(const ApartResult&, const ApartResult&) = default;
};
// The caller holds the session lock.
ApartResult find_apart_sign_in(AgentSession& session, SessionState& state);

// 64 lowercase hex digits of SHA-256(session key || [client,"id",sign_in] or [client,"token",refresh]).
std::string sign_in_fingerprint(const AgentSession& session, const KeptSignIn& kept);
// None for a record without a sign-in.
std::optional<std::string> kept_fingerprint(const AgentSession& session, const KeptSignIn& kept);

// Ends the kept sign-in of the session's origin (`shown` none), or the one shown (End). Takes the
// session lock and the refresh lock itself. Answers whether a newer sign-in was left in place.
Result<bool> disconnect_agents(AgentSession& session, const std::optional<std::string>& shown);

// Removes `record` from the store unless it changed meanwhile; the session lock and the refresh
// lock are held by the caller.
Result<bool> remove_kept_sign_in(AgentSession& session, const KeptSignIn& record,
                                 const std::optional<std::string>& shown);

}  // namespace tavlin::credentials
