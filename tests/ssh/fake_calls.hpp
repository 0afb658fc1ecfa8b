// A CredentialCalls for the SSH suites: scripted tool answers per tool and item, recorded calls,
// and switches for the confirmations and releases.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "ssh/credential_calls.hpp"

namespace tavlin::ssh::testing {

// Each operation answers from a field the test sets beforehand, and most of them note what they
// were asked. A tool call, signature or release with nothing scripted fails with "not_scripted"
// instead of inventing a success. The mutex guards the records and the scripted tool and release
// answers while calls run; a test's own direct access to the fields is not locked, so set answers
// before starting threads and read the records after they end.
class FakeCalls final : public CredentialCalls {
public:
    struct Call {
        std::string name;
        Json arguments;
    };

    // Answers of call_tool: by tool name, or by "describe_credential:<item_id>".
    std::map<std::string, Result<Json>> tool_answers;
    // While it is unset, signing fails with "not_scripted"; the call is recorded either way.
    std::function<Result<std::vector<Bytes>>(std::string_view item, std::string_view algorithm,
                                             const std::vector<Bytes>& digests, std::string_view label,
                                             bool may_ask)>
        signer;
    // A default Result<void> holds success, so these four steps pass until a test stores a
    // failure.
    Result<void> confirm_sign_in_answer;
    Result<void> confirm_use_answer;
    Result<void> start_call_answer;
    Result<void> unchanged_answer;
    ClientHooks hooks_answer;
    std::optional<std::string> bound;
    // Returned for whatever sign-in is asked about; the argument is not compared with bound.
    bool changed = false;
    // Answers of the release operations, in order; the last one repeats.
    std::vector<Result<Json>> release_answers;
    std::function<Result<SecretBytes>(const OneTimeKey&, const Json&, std::string_view)> opener;

    // Mutable so that the const calls_named can lock it too.
    mutable std::mutex mutex;
    std::vector<Call> calls;
    std::vector<Json> reports;
    std::vector<Json> releases;
    int confirm_sign_in_calls = 0;
    int one_time_keys = 0;

    Result<Json> call_tool(std::string_view name, const Json& arguments) override {
        std::lock_guard lock(mutex);
        // Recorded before the lookup, so a call that has no scripted answer is still seen.
        calls.push_back({std::string(name), arguments});
        // The answer for one item goes before the answer for the tool as a whole. A call of
        // describe_credential with item_id "srv" looks for "describe_credential:srv" first and
        // then for "describe_credential"; without a text item_id only the second is tried.
        if (arguments.is_object() && arguments.contains("item_id") && arguments["item_id"].is_string()) {
            auto found = tool_answers.find(std::string(name) + ":" + arguments["item_id"].get<std::string>());
            if (found != tool_answers.end()) return found->second;
        }
        auto found = tool_answers.find(std::string(name));
        if (found != tool_answers.end()) return found->second;
        return std::unexpected(failure("not_scripted", std::string(name)));
    }
    Result<void> confirm_sign_in() override {
        std::lock_guard lock(mutex);
        ++confirm_sign_in_calls;
        return confirm_sign_in_answer;
    }
    Result<void> confirm_use() override { return confirm_use_answer; }
    Result<Json> report_sign_in_refused(std::string_view server_item, std::string_view code,
                                        const std::optional<std::string>& key_item) override {
        std::lock_guard lock(mutex);
        Json report{{"item_id", server_item}, {"code", code}};
        // Left out rather than null when there is no key item, so a test can use contains.
        if (key_item) report["key_item_id"] = *key_item;
        reports.push_back(report);
        return Json{{"recorded", true}};
    }
    Result<std::vector<Bytes>> sign_with_vault_key(std::string_view key_item, std::string_view algorithm,
                                                   const std::vector<Bytes>& digests, std::string_view label,
                                                   const std::function<void(std::string_view)>&,
                                                   bool may_ask) override {
        {
            // The inner scope frees the mutex before signer runs; the mutex is not recursive, so a
            // signer that reads the calls through calls_named would otherwise lock itself out. The
            // digests reach signer but are not recorded.
            std::lock_guard lock(mutex);
            calls.push_back({"sign_with_vault_key", Json{{"item_id", key_item},
                                                         {"algorithm", algorithm},
                                                         {"label", label},
                                                         {"may_ask", may_ask}}});
        }
        if (!signer) return std::unexpected(failure("not_scripted", "sign_with_vault_key"));
        return signer(key_item, algorithm, digests, label, may_ask);
    }
    ClientHooks hooks() override { return hooks_answer; }
    Result<void> start_call() override { return start_call_answer; }
    Result<void> check_sign_in_unchanged() override { return unchanged_answer; }
    std::optional<std::string> bound_sign_in() override { return bound; }
    bool sign_in_has_changed(std::string_view) override { return changed; }

    Result<Json> release(std::string kind, Json body) {
        std::lock_guard lock(mutex);
        // The three release methods share one record list and one answer list, so "wait", "once"
        // or "for" in the body is what tells them apart afterwards.
        body["kind"] = kind;
        releases.push_back(body);
        if (release_answers.empty()) return std::unexpected(failure("not_scripted", "release"));
        // Copied out before the erase, which destroys the first element. With answers A and B,
        // three releases return A, B and B, because the last one is never removed.
        Result<Json> answer = release_answers.front();
        if (release_answers.size() > 1) release_answers.erase(release_answers.begin());
        return answer;
    }
    Result<Json> release_key(std::string_view item_id, std::string_view operation, std::string_view host,
                             std::string_view login_id, std::string_view public_key,
                             std::string_view approval_id) override {
        return release("wait", Json{{"item_id", item_id},
                                    {"operation", operation},
                                    {"host", host},
                                    {"login_id", login_id},
                                    {"public_key", public_key},
                                    {"approval_id", approval_id}});
    }
    Result<Json> release_key_once(std::string_view item_id, std::string_view operation, std::string_view host,
                                  std::string_view login_id, std::string_view public_key,
                                  std::string_view approval_id) override {
        return release("once", Json{{"item_id", item_id},
                                    {"operation", operation},
                                    {"host", host},
                                    {"login_id", login_id},
                                    {"public_key", public_key},
                                    {"approval_id", approval_id}});
    }
    Result<Json> release_key_for(std::string_view item_id, std::string_view operation, std::string_view host,
                                 std::string_view login_id, std::string_view public_key,
                                 const std::optional<std::string>& run_mark) override {
        Json body{{"item_id", item_id},
                  {"operation", operation},
                  {"host", host},
                  {"login_id", login_id},
                  {"public_key", public_key}};
        // The field exists only when a run mark was given, so its absence can be tested.
        if (run_mark) body["run_mark"] = *run_mark;
        return release("for", body);
    }
    Result<OneTimeKey> one_time_key() override {
        {
            std::lock_guard lock(mutex);
            // Counted before the key is made, so a failed attempt counts as well.
            ++one_time_keys;
        }
        // A real X25519 pair, so an opener set by a test can work with a usable key.
        auto pair = x25519_generate();
        if (!pair) return std::unexpected(failure("key_unavailable", "a one-time key could not be made"));
        return std::move(*pair);
    }
    Result<SecretBytes> open_sealed_answer(const OneTimeKey& key, const Json& sealed,
                                           std::string_view aad) override {
        if (opener) return opener(key, sealed, aad);
        return std::unexpected(failure("seal_invalid", "not scripted"));
    }

    // Returns copies made under the lock, in call order, so the result stays valid while later
    // calls grow the list.
    std::vector<Call> calls_named(std::string_view name) const {
        std::lock_guard lock(mutex);
        std::vector<Call> out;
        for (const Call& call : calls)
            if (call.name == name) out.push_back(call);
        return out;
    }
};

}  // namespace tavlin::ssh::testing
