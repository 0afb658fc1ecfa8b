#include "credentials/disconnect_lock.hpp"

#include <chrono>

#include "core/files.hpp"

namespace tavlin::credentials {

namespace {

// The stamp is 16 random bytes; anything larger than this is not ours to compare.
constexpr std::uint64_t lock_content_limit = 4096;

}  // namespace

std::string refresh_lock_content(const AgentSession& session) {
    const auto& dir = session.settings().data_dir;
    if (!dir) return {};
    auto bytes = read_regular_file(refresh_lock_path(*dir, session.origin()), lock_content_limit);
    if (!bytes) return {};
    return std::string(bytes->begin(), bytes->end());
}

Result<DisconnectLock> take_disconnect_lock(AgentSession& session, const std::string& before) {
    using namespace std::chrono_literals;
    auto first = take_refresh_lock(session, 0s);
    if (first) return DisconnectLock{std::move(*first), refresh_lock_content(session) != before};
    if (first.error().code != texts::refresh_lock_timeout) return std::unexpected(first.error());

    // Another process holds the lock: note what it kept before the wait.
    const KeptSignIn old = TRY(session.store().read(session.origin()));
    RefreshLock lock = TRY(take_refresh_lock(session, 30s));
    if (refresh_lock_content(session) != before) return DisconnectLock{std::move(lock), true};
    auto now = session.store().read(session.origin());
    if (!now) return std::unexpected(now.error());  // the lock is released as it goes
    bool changed;
    if (!now->has_sign_in())
        changed = false;
    else if (!old.has_sign_in())
        changed = true;
    else
        changed = !same_sign_in(old, *now);
    return DisconnectLock{std::move(lock), changed};
}

bool same_sign_in(const KeptSignIn& old, const KeptSignIn& now) {
    if (old.client != now.client) return false;
    if (!old.sign_in) return !now.sign_in && old.refresh == now.refresh;
    if (!now.sign_in) return false;
    return now.sign_in == old.sign_in || now.was == old.sign_in;
}

}  // namespace tavlin::credentials
