// Taking the refresh lock to end a kept sign-in, and telling whether the sign-in changed while
// this process waited for it.
//
// Disconnect and sign-out never remove a sign-in that another process made meanwhile. A browser
// sign-in that stores a new sign-in writes a fresh random stamp into the origin's refresh lock
// file, so the file's bytes read before and after the lock was taken tell whether one was stored
// in between; when the lock had to be waited for, the kept record read before and after the wait
// tells it as well (a refresh keeps the same sign-in, a new sign-in does not).
#pragma once

#include <string>

#include "core/failure.hpp"
#include "credentials/session.hpp"
#include "credentials/token_store.hpp"
#include "credentials/tokens.hpp"

namespace tavlin::credentials {

// The bytes of the origin's refresh lock file (at most a few KiB); empty when the file cannot be
// read. Never creates or writes the file.
std::string refresh_lock_content(const AgentSession& session);

// The held refresh lock and whether the kept sign-in changed since `before` was read.
struct DisconnectLock {
    RefreshLock lock;
    bool changed = false;
};

// One try of the refresh lock; when another process holds it, the kept record is read, the lock
// waited for up to 30 seconds on the session's clock and the record read again. A failure of the
// lock or of a read is the answer (no lock held then).
Result<DisconnectLock> take_disconnect_lock(AgentSession& session, const std::string& before);

// Whether `now` still holds the sign-in `old` held: the same client and, for a sign-in with an
// id, the same id or one whose earlier id (`was`) is old's (a refresh that pinned it); without an
// id, the same refresh token.
bool same_sign_in(const KeptSignIn& old, const KeptSignIn& now);

}  // namespace tavlin::credentials
