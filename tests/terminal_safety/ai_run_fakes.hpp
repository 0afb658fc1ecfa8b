// Doubles for AI runs: Corvane's execute and report as scripted answers that record what they
// were sent, a runner that records what it was asked to start, sessions entered into a table, and
// a release sealed as Corvane seals one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "terminal/command_runner.hpp"
#include "terminal/terminal_host.hpp"

namespace tavlin::terminal_safety::test {

// Stands in for the calls a SessionTable makes. The recording calls store the request before they
// answer, so a scripted failure still leaves its entry and a test can tell a request that was
// refused from one that was not sent.
class ScriptedCalls final : public terminal::TerminalCalls {
public:
    Result<terminal::OpenedTerminal> open_with(const std::string&, const std::optional<std::string>&,
                                               const std::optional<std::string>&) override {
        return std::unexpected(failure("not_available", ""));
    }
    Result<terminal::HeartbeatEnds> heartbeat(const std::vector<std::string>&) override {
        return terminal::HeartbeatEnds{};
    }
    Result<void> end(const std::string&, terminal::EndCause) override { return {}; }
    Result<void> suggestion(const std::string& session_id, const std::string& program,
                            const std::string& digest, std::uint64_t length) override {
        std::lock_guard lock(mutex);
        suggestions.push_back(
            Json{{"session_id", session_id}, {"program", program}, {"sha256", digest}, {"length", length}});
        return suggestion_answer;
    }
    std::optional<std::string> device_header() override { return device; }
    bool session_check() override { return true; }
    Result<bool> status() override { return true; }
    Result<std::string> open_local(const std::string&) override { return std::unexpected(failure("x", "")); }
    // The answer function runs while the mutex is held, so a script must not call execute, report
    // or suggestion on the same object: std::mutex cannot be locked twice by one thread.
    Result<Json> execute(const Json& body) override {
        std::lock_guard lock(mutex);
        executes.push_back(body);
        return answer(body);
    }
    Result<void> report(const Json& body) override {
        std::lock_guard lock(mutex);
        reports.push_back(body);
        return {};
    }

    std::mutex mutex;
    // Unless a test replaces it, each execute is left waiting for approval, so an accepted run
    // gets as far as the request and starts no command.
    std::function<Result<Json>(const Json& body)> answer = [](const Json&) -> Result<Json> {
        return Json{{"state", "approval_required"}, {"approval_id", "ap-1"}, {"instruction", "tap 42"}};
    };
    // The `releasing` script in ai_run_test.cpp writes this same id into the aad it seals. Change
    // both together, or released answers are refused as meant for another run.
    std::optional<std::string> device = "dev-1";
    Result<void> suggestion_answer = {};
    std::vector<Json> executes;
    std::vector<Json> reports;
    std::vector<Json> suggestions;
};

// Records each start; answers as scripted, calling the marker callback when the script says the
// marker came.
class RecordingRunner final : public terminal::CommandRunner {
public:
    // The time limit and the stop flag are ignored; a timeout is scripted through `output`
    // instead.
    terminal::RunResult<terminal::RunOutput> run_local(std::string_view marker,
                                                       const std::vector<std::string>& command,
                                                       std::chrono::nanoseconds,
                                                       const terminal::OnMarker& on_marker,
                                                       const terminal::StopFlag&) override {
        started.push_back(command);
        // Works on a copy, so that the marker line is not added to the script itself and a second
        // run starts from the same text.
        terminal::RunOutput out = output;
        if (marker_comes) {
            const std::string line(marker);
            // The callback returns the input to give to the command, if there is any. It is kept
            // in `fed` so that a test can compare it.
            if (auto input = on_marker(line)) fed.push_back(std::move(*input));
            // The marker line goes in front of the scripted text, so the code under test has to
            // take it out again before it shows the output.
            out.stdout_text = line + "\n" + out.stdout_text;
        }
        return out;
    }
    bool ai_runs_supported() override { return supported; }
    Result<ssh::SshDestination> resolve_ssh_destination(const std::vector<std::string>&) override {
        return std::unexpected(failure("destination_unreadable", "not asked in these tests"));
    }

    std::vector<std::vector<std::string>> started;
    std::vector<std::string> fed;
    terminal::RunOutput output{"", "", 0, false};
    bool marker_comes = true;
    bool supported = true;
};

inline std::shared_ptr<terminal::TerminalSession> enter_session(terminal::SessionTable& table,
                                                                const std::string& id, bool local) {
    auto session = std::make_shared<terminal::TerminalSession>();
    session->local = local;
    session->item_id = local ? "" : "srv-1";
    session->login = "deploy";
    session->host = local ? "" : "127.0.0.1";
    session->port = local ? 0 : 2222;
    std::lock_guard lock(table.sessions_mutex);
    table.sessions[id] = session;
    return session;
}

// Seals `plaintext` for the base64url public key `recipient` as Corvane does.
inline Json seal_for(std::string_view recipient, std::string_view aad, std::string_view plaintext) {
    const Bytes to = *base64url_decode(recipient);
    // A new key pair for each seal. Its public half travels as "epk", from which the holder of the
    // recipient's private key derives the same shared secret.
    auto eph = x25519_generate();
    auto shared = x25519_shared_secret(eph->private_key.view(), to);
    // The salt is the ephemeral public key followed by the recipient's, 32 + 32 = 64 bytes. The
    // opening side has to join them in this order to derive the same key.
    Bytes salt = eph->public_key;
    salt.insert(salt.end(), to.begin(), to.end());
    auto key = hkdf_sha256(salt, shared->view(), byte_view("tavlin-rotation-seal/v1"), 32);
    const Bytes nonce = *random_bytes(12);
    // GCM authenticates the aad without encrypting it. It is sent readable next to the ciphertext,
    // and opening with any other aad fails.
    const Bytes ct = *aes_256_gcm_seal(key->view(), nonce, byte_view(plaintext), byte_view(aad));
    return {{"v", 1},
            {"alg", "X25519-HKDF-SHA256-A256GCM"},
            {"aad", std::string(aad)},
            {"epk", base64url_encode(eph->public_key)},
            {"nonce", base64url_encode(nonce)},
            {"ct", base64url_encode(ct)}};
}

}  // namespace tavlin::terminal_safety::test
