// Signing this computer's agent tools out: the kept record of the origin is emptied, its client
// retired and the sign-in revoked in the background. Whichever process signs out (the running
// application through the door, else a bridge command with its own session) does it the same way,
// and never removes a sign-in made after the sign-out began: it keeps it and says so.
#pragma once

#include <string_view>

#include "core/failure.hpp"

namespace tavlin::credentials {

class AgentSession;

namespace texts {
inline constexpr std::string_view sign_out_unfinished = "sign_out_unfinished";
inline constexpr std::string_view sign_out_unfinished_message =
    "this computer could not sign its agent tools out (another Tavlin process is busy, or the saved sign-in "
    "could "
    "not be removed); try again";
}  // namespace texts

// newer_kept: a sign-in newer than the one the sign-out started from is kept and still signed in.
// Every failure is "sign_out_unfinished".
Result<bool> sign_out_session(AgentSession& session);

}  // namespace tavlin::credentials
