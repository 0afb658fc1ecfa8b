// Access tokens of an agent session without ever losing the kept sign-in.
//
// The session hands out a cached access token while it has more than a minute left, and else
// refreshes it at the server's token endpoint with the kept refresh token. The server rotates
// refresh tokens and refuses one used twice (and then revokes the whole sign-in), and a refresh
// request may be carried out even when its answer never arrives. So every refresh happens under
// a cross-process file lock, and before it sends it writes a `sent` marker into the kept record:
// a marked record whose answer is unknown is doubtful and its refresh token is never sent again.
// New tokens the store refused to write are kept in memory and written later.
//
// Every operation runs on the caller's thread and blocks; unless said otherwise the caller holds
// the session lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/failure.hpp"
#include "core/sys.hpp"
#include "credentials/https.hpp"
#include "credentials/session.hpp"
#include "credentials/sources.hpp"
#include "credentials/token_store.hpp"

namespace tavlin::credentials {

namespace texts {
inline constexpr std::string_view refresh_lock_unavailable = "refresh_lock_unavailable";
inline constexpr std::string_view refresh_lock_unavailable_message =
    "the agent tools could not open their refresh lock";
inline constexpr std::string_view refresh_lock_timeout = "refresh_lock_timeout";
inline constexpr std::string_view refresh_lock_timeout_message =
    "another agent-tools process held the refresh lock too long; the sign-in is kept";
inline constexpr std::string_view refresh_unavailable = "refresh_unavailable";
inline constexpr std::string_view refresh_unavailable_now = "refresh_unavailable_now";
inline constexpr std::string_view kept_unreadable =
    "this computer's kept sign-in could not be read; it is kept";
inline constexpr std::string_view changed_meanwhile =
    "the sign-in on this computer changed meanwhile; it is kept";
inline constexpr std::string_view process_ending = "this process is ending; the sign-in is kept";
inline constexpr std::string_view could_not_save =
    "this computer could not save its sign-in (is the keyring locked?); it is kept, and saved when it can be";
inline constexpr std::string_view kept_suffix = "{}; the sign-in is kept";
inline constexpr std::string_view token_endpoint_outer = "the token endpoint {}; the sign-in is kept";
inline constexpr std::string_view was_not_reached = "was not reached ({})";
inline constexpr std::string_view did_not_answer_word = "did not answer ({})";
inline constexpr std::string_view answered_no_json = "answered no JSON";
inline constexpr std::string_view answered_status_word = "answered {}";
inline constexpr std::string_view invalid_client = "invalid_client";
inline constexpr std::string_view client_unknown = "Corvane no longer knows this computer's agent client";
inline constexpr std::string_view invalid_grant = "invalid_grant";
inline constexpr std::string_view grant_refused = "grant_refused";
inline constexpr std::string_view grant_refused_now = "grant_refused_now";
inline constexpr std::string_view grant_refused_message = "the token endpoint refused the grant ({})";
inline constexpr std::string_view no_access_token = "the token endpoint answered no access token";
inline constexpr std::string_view open_vault = "open_vault";
inline constexpr std::string_view open_vault_message =
    "Open Tavlin Zuzid on this computer and check that it's online, then try again. If it's already "
    "open, quit Tavlin Zuzid and open it again. Since its update, it first has to check whose agent "
    "sign-in this computer kept. The sign-in is still saved, so don't sign in again.";
inline constexpr std::string_view sign_in_required_message =
    "Sign this computer's agent tools in to Tavlin first, then try again.";
inline constexpr std::string_view refresh_lock_file = "agent-tools-refresh-{}.lock";
}  // namespace texts

// ---- the refresh lock --------------------------------------------------------------------------

// An exclusive flock on the origin's lock file; released (unlocked, then closed) when dropped. It
// conflicts with every other open descriptor of the file, in this process too.
class RefreshLock {
public:
    explicit RefreshLock(sys::Fd fd) : fd_(std::move(fd)) {}
    RefreshLock(RefreshLock&&) noexcept = default;
    RefreshLock& operator=(RefreshLock&&) noexcept = default;
    ~RefreshLock();
    int fd() const { return fd_.get(); }

private:
    sys::Fd fd_;
};

// "agent-tools-refresh-<16 hex digits of the SHA-256 of the origin>.lock" in the data directory.
std::filesystem::path refresh_lock_path(const std::filesystem::path& data_dir, std::string_view origin);

// Takes the lock, trying again every 20 ms until `longest_wait` has passed on `clock`. The lock
// file is opened without following a link.
Result<RefreshLock> take_refresh_lock(const std::optional<std::filesystem::path>& data_dir,
                                      std::string_view origin, Clock::duration longest_wait,
                                      Clock& clock = SteadyClock::shared());
Result<RefreshLock> take_refresh_lock(const AgentSession& session, Clock::duration longest_wait);

// ---- the kept sign-in --------------------------------------------------------------------------

enum class KeptState : std::uint8_t { usable, stale, unpinned_changed, none };

struct KeptRead {
    KeptState state;
    KeptSignIn kept;
};

// How the kept record stands to the current mark and the retired markers; takes no lock.
Result<KeptRead> read_kept_sign_in(AgentSession& session);

// The kept sign-in a refresh may use: brought up to date with the disconnect check first, then
// usable and not someone else's; none otherwise (dropping the cached access).
Result<std::optional<KeptSignIn>> usable_kept_sign_in(AgentSession& session, SessionState& state);

// The cached access, when it is unexpired with `margin` seconds to spare (-infinity accepts any
// expiry), its mark still holds, its client is not retired and nothing reports it.
std::optional<SignedToken> cached_token(AgentSession& session, SessionState& state, double margin);

// ---- tokens ------------------------------------------------------------------------------------

enum class RefreshOutcome : std::uint8_t { refreshed, no_sign_in, in_doubt };

// Takes the session lock itself.
Result<SignedToken> access_token(AgentSession& session);
bool is_signed_in(AgentSession& session);
Result<RefreshOutcome> refresh_access(AgentSession& session, SessionState& state, bool now);

// The classes of a token endpoint's answer.
enum class TokenAnswerClass : std::uint8_t { granted, refused, retry_later, unknown };

struct TokenAnswer {
    TokenAnswerClass kind;
    Json body;        // granted
    Failure refusal;  // every other class
};

// Classifies one POST to the token endpoint by its table of answers.
TokenAnswer classify_token_answer(const HttpResult& answer);
TokenAnswer post_token_request(BlockingHttp& http, std::string_view token_endpoint, const Pairs& pairs);

struct TokenGrant {
    std::string access_token;
    double expiry;  // Unix seconds
    std::optional<std::string> refresh_token;
};
Result<TokenGrant> read_token_answer(const Json& body, double now);

// The trimmed "email" claim of a token, 1 to 400 bytes.
std::optional<std::string> email_claim(std::string_view token);
// 32 lowercase hex digits of 16 random bytes.
Result<std::string> new_sign_in_id();

// ---- ending sign-ins ---------------------------------------------------------------------------

// Retires a kept sign-in that no longer belongs here; true when no stale one is left.
bool retire_stale_sign_in(AgentSession& session, SessionState& state, Clock::duration wait);
// Retires and revokes every listed ending; true when each was handled.
bool retire_ending_clients(AgentSession& session);
// After an agent-tools change: settled, a marker of this origin still open, or endings left.
app_base::AgentToolsState finish_agent_tools_change(AgentSession& session, Clock::time_point deadline);
// Whether a marker of this origin still waits for its revocation to be confirmed.
bool origin_marker_open(const RetiredMarkers& markers);

// ---- unsaved records ---------------------------------------------------------------------------

// New tokens the store refused to write, kept until they are written or no longer wanted.
struct UnsavedSignIn {
    std::string origin;
    std::optional<std::filesystem::path> data_dir;
    std::function<MarkRead()> mark_source;
    RetiredMarkers markers;
    std::shared_ptr<TokenStore> store;
    std::shared_ptr<Clock> clock;
    KeptSignIn expected;
    KeptSignIn next;
};

void keep_unsaved(AgentSession& session, SessionState& state, KeptSignIn expected, KeptSignIn next);
enum class UnsavedSave : std::uint8_t {
    saved,
    obsolete,  // no longer wanted: the mark changed, the client retired or the store moved on
    not_now,   // could not be told or written now; kept for a later try
};
// The caller holds the refresh lock.
UnsavedSave save_unsaved(const UnsavedSignIn& record);
// The same, taking the refresh lock itself (0.1 s).
UnsavedSave save_unsaved_locked(const UnsavedSignIn& record);
void settle_unsaved(AgentSession& session, SessionState& state, bool lock_held);

// ---- the disconnect check ----------------------------------------------------------------------

// Forgets the email claim (and the cached access) once state.json's person changed.
void recheck_email_claim(AgentSession& session, SessionState& state);
// True when the sign-in was approved by someone other than this computer's person.
bool sign_in_of_another(AgentSession& session, SessionState& state,
                        const std::optional<std::string>& sign_in);
// The usable kept sign-in that is not someone else's, judging the cached access against it.
Result<std::optional<KeptSignIn>> peek_kept_sign_in(AgentSession& session, SessionState& state);

}  // namespace tavlin::credentials
