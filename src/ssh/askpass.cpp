/*
 * Answers the password, code and passphrase prompts that ssh's askpass program passes on over a
 * private socket. The serving thread checks each connection's process, then its token, then sorts
 * the prompt and asks the matching source for the value. Each kind of secret is tried at most once
 * per server, and what went wrong is recorded for the caller to read after the login. Thread and
 * server object share one State under its mutex, but sources and checks run without that lock.
 * Stopping ends the thread before the kept values, the socket and its directory go.
 */
#include "ssh/askpass.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/encoding.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"
#include "ssh/agent_wire.hpp"
#include "ssh/local_socket.hpp"

namespace tavlin::ssh {

// Held by both the server object and the serving thread. The fields are read and written under the
// mutex, and record() expects its caller to hold it already.
struct AskpassServer::State {
    mutable std::mutex mutex;
    // Values already sent, kept until stop() clears them.
    std::vector<SecretBytes> handed_out;
    std::optional<Failure> recorded;
    // Set when the source is chosen, before it is asked, so a source that fails or a refused
    // release also uses up the one try. The code and passphrase flags work the same way.
    bool password_given = false;
    std::uint32_t password_prompts = 0;
    bool code_given = false;
    std::uint32_t code_prompts = 0;
    bool passphrase_given = false;
    // Set once a process other than the run's askpass program asked: nothing more is answered.
    bool closed = false;

    // The first failure stays: a later prompt (a passphrase asked again, a host-key question)
    // must not hide why the run really stopped.
    void record(Failure failure) {
        if (!recorded) recorded = std::move(failure);
    }
};

namespace {

constexpr std::size_t kReadPiece = 512;
// The size at which reading stops, not the largest size: at 4095 bytes one more piece is still
// read, so up to 4607 can arrive.
constexpr std::size_t kReadLimit = 4095;
// Without a time-out, a peer that connects and stays silent would hold the serving thread, and
// stop() waits for that thread.
constexpr std::uint32_t kReadTimeoutSeconds = 5;

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// A character that joins "otp" to a word: a letter, digit, '-', '.', '_' or '@'. Bytes of other
// scripts count as joining too, so "ótp" is no code prompt.
bool joins_word(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '@';
}

// An occurrence inside a longer word does not end the search. In "hotp otp:" the match at 1 fails
// because of the 'h' before it, and the one at 5 counts.
bool holds_word(std::string_view text, std::string_view word) {
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const bool free_before = at == 0 || !joins_word(text[at - 1]);
        const std::size_t end = at + word.size();
        const bool free_after = end == text.size() || !joins_word(text[end]);
        if (free_before && free_after) return true;
    }
    return false;
}

// These must be lower case, since classify_prompt lowers the prompt before it looks for them.
constexpr std::array<std::string_view, 7> kCodePhrases = {
    "verification code",  "one-time password", "one-time code", "token code",
    "authenticator code", "2fa code",          "two-factor",
};

// The same answer serves each refusal, so the asking side cannot tell a wrong token from a prompt
// that gets no value. The reason goes to the state instead.
void answer_zero(int fd) {
    (void)sys::send_all(fd, "0");
}

// Writes "1" and the value in one write; the buffer that carried them is wiped when it goes.
void answer_value(int fd, const SecretBytes& value) {
    // Sized for the marker and the value from the start: "abc" goes out as the four bytes "1abc".
    SecretBytes buffer(value.size() + 1);
    buffer.span()[0] = '1';
    std::copy(value.view().begin(), value.view().end(), buffer.span().begin() + 1);
    (void)sys::send_all(fd, text_view(buffer.view()));
}

// All that the serving thread needs, so that it holds no pointer to the AskpassServer itself.
struct Shared {
    std::string token;
    AskpassAnswers answers;
    ReleaseCheck check;
    platform::RunPeerCheck peers;
    std::shared_ptr<AskpassServer::State> state;
};

// Whether the peer may ask at all. A process of our user that is not the run's askpass program
// could read the token from ssh's environment: it gets nothing, and neither does anyone after it,
// and why the run then fails is the recorded failure, whatever was recorded before.
bool admitted(int fd, const Shared& shared) {
    // Runs before the lock is taken, so a reader of the record does not wait for the process
    // lookup.
    const platform::RunPeerSeen peer = shared.peers(fd);
    std::lock_guard lock(shared.state->mutex);
    if (peer.verdict == platform::RunPeer::in_run) return !shared.state->closed;
    if (peer.verdict == platform::RunPeer::outside_run || peer.verdict == platform::RunPeer::other_program) {
        shared.state->closed = true;
        shared.state->recorded =
            failure(texts::askpass_peer_refused,
                    fmt::format(fmt::runtime(texts::askpass_peer_refused_message), peer.pid.value_or(0)));
    }
    // A tracer on ssh or on its askpass program would read the value on its way: the run gets none.
    if (peer.verdict == platform::RunPeer::traced) {
        shared.state->closed = true;
        shared.state->recorded =
            failure(texts::askpass_peer_refused,
                    fmt::format(fmt::runtime(texts::askpass_peer_traced_message), peer.pid.value_or(0)));
    }
    // A verdict not named above refuses this connection only: nothing is closed or recorded, and a
    // later connection can still be answered.
    return false;
}

// Asks the source, runs the release check and answers; the outcome lands in the state.
void answer_from_source(int fd, const SecretSource& source, const Shared& shared) {
    // Called without the mutex, so record() can be read while the source is still working.
    auto value = source();
    if (!value) {
        std::lock_guard lock(shared.state->mutex);
        shared.state->record(std::move(value.error()));
        answer_zero(fd);
        return;
    }
    // The last point at which the release can be stopped: the value is here, but no byte of it has
    // been sent. With no check set, the value goes out directly.
    if (shared.check) {
        if (auto checked = shared.check(); !checked) {
            *value = SecretBytes();  // wiped before anything else happens
            std::lock_guard lock(shared.state->mutex);
            shared.state->record(std::move(checked.error()));
            answer_zero(fd);
            return;
        }
    }
    // Sent before it is moved into the state, because the move takes the value away from this
    // variable.
    answer_value(fd, *value);
    std::lock_guard lock(shared.state->mutex);
    shared.state->handed_out.push_back(std::move(*value));
}

void serve_one(sys::Fd connection, const Shared& shared) {
    const int fd = connection.get();
    (void)sys::set_receive_timeout(fd, std::chrono::seconds(kReadTimeoutSeconds));
    if (!admitted(fd, shared)) {
        answer_zero(fd);
        return;
    }

    std::string data;
    char piece[kReadPiece];
    // The second newline ends the request, so the peer need not close its side first. If it closes
    // early or the time-out passes, whatever has arrived is judged as it stands.
    while (std::count(data.begin(), data.end(), '\n') < 2 && data.size() <= kReadLimit) {
        const auto n = sys::read(fd, piece);
        if (!n || *n == 0) break;
        data.append(piece, *n);
    }
    std::string text = utf8_lossy(data);
    wipe(data);

    // For "tok\nPassword:\n" the newlines are at 3 and 13, which gives a prompt of 13 - 3 - 1 = 9
    // characters. Without any newline the whole text is the token line and the prompt is empty,
    // which classify_prompt sorts as other.
    const std::size_t first = text.find('\n');
    const std::string_view token_line = std::string_view(text).substr(0, first);
    std::string_view prompt_line;
    if (first != std::string::npos) {
        const std::size_t second = text.find('\n', first + 1);
        prompt_line = std::string_view(text).substr(
            first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    }
    // A wrong token changes nothing in the state: no prompt is counted and no failure recorded.
    if (token_line.size() != shared.token.size() ||
        !constant_time_equal(byte_view(token_line), byte_view(shared.token))) {
        answer_zero(fd);
        return;
    }

    // The choice and its given flag are made under one lock, and the source is called after the
    // lock is released. The pointer refers into shared, which outlives this call.
    const SecretSource* source = nullptr;
    {
        std::lock_guard lock(shared.state->mutex);
        AskpassServer::State& state = *shared.state;
        switch (classify_prompt(prompt_line, static_cast<bool>(shared.answers.key_passphrase))) {
            // This kind comes up only when a passphrase source is set, so unlike the two below it
            // needs no branch for a missing one.
            case PromptKind::passphrase:
                if (!state.passphrase_given) {
                    state.passphrase_given = true;
                    source = &shared.answers.key_passphrase;
                } else {
                    state.record(failure(texts::passphrase_refused, texts::passphrase_refused_message));
                }
                break;
            case PromptKind::password:
                ++state.password_prompts;
                // A second prompt is taken to mean that the first answer was refused, so the value
                // is not sent again. This is tested before the missing source, so the two failures
                // stay apart.
                if (state.password_given) {
                    state.record(failure(texts::password_refused, texts::password_refused_message));
                } else if (!shared.answers.password) {
                    state.record(failure(texts::password_not_stored, texts::password_not_stored_message));
                } else {
                    state.password_given = true;
                    source = &shared.answers.password;
                }
                break;
            case PromptKind::code:
                ++state.code_prompts;
                if (state.code_given) {
                    state.record(failure(texts::code_refused, texts::code_refused_message));
                } else if (!shared.answers.one_time_code) {
                    state.record(failure(texts::totp_not_stored, texts::totp_not_stored_message));
                } else {
                    state.code_given = true;
                    source = &shared.answers.one_time_code;
                }
                break;
            case PromptKind::other:
                // Counted with the password prompts, so password_was_asked() is also true after a
                // prompt of this kind.
                ++state.password_prompts;
                state.record(failure(texts::prompt_not_answered, texts::prompt_not_answered_message));
                break;
        }
    }
    if (source == nullptr) {
        answer_zero(fd);
        return;
    }
    answer_from_source(fd, *source, shared);
}

}  // namespace

// Copies of the returned pointer share one buffer, which goes when the last holder lets go.
SharedSecret share_secret(SecretBytes value) {
    return std::make_shared<const SecretBytes>(std::move(value));
}

void drop_shared_secret(SharedSecret& secret) {
    // Gives up this holder's share only; the value lives on while another copy of the pointer
    // exists.
    secret.reset();
}

// The order of the tests decides. "One-time password:" also ends in "password:", but is a code
// prompt because the code phrases are tried first.
PromptKind classify_prompt(std::string_view prompt, bool has_passphrase_source) {
    std::string text(trim_space(prompt));
    for (char& c : text) c = ascii_lower(c);
    if (has_passphrase_source && contains(text, "passphrase")) return PromptKind::passphrase;
    // Sorted out before the code test, so a host or key name holding the word "otp" cannot turn
    // one of these questions into a code prompt.
    if (contains(text, "passphrase") || contains(text, "yes/no") || contains(text, "fingerprint"))
        return PromptKind::other;
    const bool code = std::any_of(kCodePhrases.begin(), kCodePhrases.end(),
                                  [&](std::string_view phrase) { return contains(text, phrase); }) ||
                      holds_word(text, "otp") || holds_word(text, "totp");
    if (code) return PromptKind::code;
    // Only the end counts: "user@host's password:" and a bare "Password:" match, while a prompt
    // with more words after the colon does not.
    if (utf8_length(text) >= 9 && text.ends_with("password:")) return PromptKind::password;
    return PromptKind::other;
}

AskpassServer::~AskpassServer() {
    stop();
}

// A copy taken under one lock, so the failure and the counts belong to the same moment. A server
// whose start failed before its state was made gives an empty record.
AskpassRecord AskpassServer::record() const {
    AskpassRecord record;
    if (!state_) return record;
    std::lock_guard lock(state_->mutex);
    record.recorded_failure = state_->recorded;
    record.password_prompts = state_->password_prompts;
    record.code_prompts = state_->code_prompts;
    return record;
}

void AskpassServer::stop() {
    // A second caller waits here until the first has finished, then finds no thread to join. That
    // lets the destructor run after an explicit stop.
    std::lock_guard stopping(stop_mutex_);
    // Set before the wake-up: a loop woken earlier would see no stop and wait again, and the join
    // would hang. The socket file is removed only after the join, because the wake-up goes through
    // its path.
    stop_->store(true);
    if (thread_.joinable()) {
        wake_accept_loop(socket_path_);
        thread_.join();
    }
    if (state_) {
        std::lock_guard lock(state_->mutex);
        // The thread has ended by now, so no value can be added after this.
        state_->handed_out.clear();  // each value wipes itself
    }
    (void)listener_.close();
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    remove_private_dir(dir_);
}

// Each early return drops the half-built server, whose destructor runs stop(); that is why stop()
// copes with a missing thread, state or socket path.
sys::IoResult<std::shared_ptr<AskpassServer>> start_askpass_server(AskpassAnswers answers, ReleaseCheck check,
                                                                   std::filesystem::path program,
                                                                   std::optional<platform::ExecutableId> root,
                                                                   platform::RunPeerCheck peers) {
    std::shared_ptr<AskpassServer> server(new AskpassServer());
    server->program_ = std::move(program);
    auto dir = make_private_dir_of_kind("askpass");
    if (!dir) return std::unexpected(io_error_from_errno(EIO));
    server->dir_ = std::move(*dir);
    server->socket_path_ = server->dir_.path() / "askpass.sock";
    auto listener = listen_private_socket(server->socket_path_);
    if (!listener) return std::unexpected(listener.error());
    server->listener_ = std::move(*listener);
    auto token = random_bytes(32);
    if (!token) return std::unexpected(io_error_from_errno(EIO));
    // Hex gives 64 characters and no newline, which would otherwise break the token line of a
    // request.
    server->token_ = hex_encode(*token);
    server->state_ = std::make_shared<AskpassServer::State>();

    // A check given by the caller is used as it is, and root then plays no part. The default one
    // copies the socket path, so it must be built after the path is set.
    if (!peers) {
        // A program that is not there, or a run whose ssh is not known, has no process to answer.
        const std::optional<platform::ExecutableId> program_id = platform::executable_id(server->program_);
        peers = [tree = platform::RunTree{server->socket_path_.string(), program_id, root}](int fd) {
            return tree.program && tree.root ? platform::check_run_peer(fd, tree) : platform::RunPeerSeen{};
        };
    }
    auto shared = std::make_shared<Shared>(
        Shared{server->token_, std::move(answers), std::move(check), std::move(peers), server->state_});
    // Borrowed, not owned: the descriptor stays valid for the thread because stop() joins before
    // it closes the listener.
    const int listener_fd = server->listener_.get();
    // The thread takes the stop flag and the shared data, not the server pointer, which would keep
    // the server alive so that its destructor never ran.
    auto thread = start_thread("tavlin-askpass", 0, [listener_fd, stop = server->stop_, shared]() {
        accept_until_stopped(listener_fd, *stop, kAcceptPause,
                             [&](sys::Fd connection) { serve_one(std::move(connection), *shared); });
    });
    if (!thread) return std::unexpected(io_error_from_errno(EAGAIN));
    server->thread_ = std::move(*thread);
    return server;
}

Failure askpass_start_failure() {
    return failure(texts::socket_unavailable, texts::askpass_socket_not_opened);
}

// The askpass program is started by ssh and inherits these, which is how it learns the socket and
// token. "force" makes ssh use it even when a terminal is present.
std::vector<EnvChange> askpass_env(const AskpassServer& server) {
    return {
        {"SSH_ASKPASS", server.program().string()},
        {"SSH_ASKPASS_REQUIRE", "force"},
        {std::string(texts::askpass_socket_variable), server.socket_path().string()},
        {std::string(texts::askpass_token_variable), server.token()},
    };
}

void stop_askpass_server(AskpassServer& server) {
    server.stop();
}

std::optional<Failure> recorded_login_failure(const AskpassServer& server) {
    return server.record().recorded_failure;
}
bool password_was_asked(const AskpassServer& server) {
    return server.record().password_prompts > 0;
}
// True also when no code was stored or the code was refused, since the count goes up before the
// prompt is decided.
bool code_was_asked(const AskpassServer& server) {
    return server.record().code_prompts > 0;
}

}  // namespace tavlin::ssh
