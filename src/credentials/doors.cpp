/*
 * Sends the credential client's door requests and waits for approvals. door_request makes one
 * request: it fetches a token, confirms the use, picks an Idempotency-Key, posts with limited
 * repeats and keeps the key when a later call may need it. wait_for_approval and
 * wait_with_run_watch repeat a request while its answer is pending, the first by calling
 * door_request itself, the second through an attempt its caller supplies. The polls of one
 * wait_for_approval call share asked_once, so the person's use is not confirmed anew at each poll.
 */
#include "credentials/doors.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "credentials/kept_approvals.hpp"

namespace tavlin::credentials {
namespace {

// Indexed by the numeric value of Door, so the order must match the enum.
constexpr std::array<std::string_view, 6> paths = {
    "/mcp/credentials/issue",          "/mcp/credentials/release",
    "/mcp/credentials/execute",        "/mcp/credentials/secret-to-server",
    "/mcp/credentials/extension-fill", "/mcp/credentials/sign-in-refused"};

constexpr std::uint64_t plain_seconds = 15;
constexpr std::uint64_t approval_seconds = 30;
constexpr auto repeat_pause = std::chrono::seconds(1);

Result<std::string> fresh_idempotency_key() {
    auto bytes = TRY(random_bytes(16));
    return hex_encode(bytes);
}

// The pause a pending answer asks for (the reader has kept it within 1 to 5 seconds).
Clock::duration retry_pause(const Json& pending) {
    const double seconds = number_member<double>(pending, "retry_after_seconds").value_or(1.0);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A failure is not pending, so the waiting loops end on it.
bool pending(const Result<Json>& r) {
    return r && r->is_object() && is_true(*r, "approval_pending");
}

ReuseAnswer reuse_answer(SameSignIn same) {
    switch (same) {
        case SameSignIn::same:
            return ReuseAnswer::usable;
        case SameSignIn::changed:
            return ReuseAnswer::changed;
        case SameSignIn::cannot_tell:
            break;
    }
    return ReuseAnswer::unconfirmed;
}

}  // namespace

std::string_view door_path(Door door) {
    return paths[static_cast<std::size_t>(door)];
}

// Odd values are the signed doors: 1, 3 and 5 in the order of the paths table. Reordering or
// inserting a door changes which requests are signed.
bool door_signed(Door door) {
    return static_cast<std::uint8_t>(door) % 2 == 1;
}

std::string request_key(Door door, const Json& body) {
    // The approval id takes precedence over the body's hash, so polls for one approval share a key
    // even if other members differ.
    if (const Json* id = member(body, "approval_id"); id && id->is_string())
        return fmt::format("{}|approval|{}", door_name(door), id->get_ref<const std::string&>());
    const std::string bytes = json_bytes(body);
    auto digest = sha256(byte_view(bytes));
    return fmt::format("{}|body|{}", door_name(door), digest ? hex_encode(*digest) : std::string());
}

Pairs door_headers(const RemoteCredentialClient& client, bool signed_door, std::string_view url,
                   const Json& body) {
    if (!signed_door || !client.signer) return {};
    // The signature is made over json_bytes, the same serialisation that post_json sends, so the
    // signed bytes match the body on the wire.
    const std::string bytes = json_bytes(body);
    return client.signer->sign_device_request("POST", url, byte_view(bytes)).value_or(Pairs{});
}

Result<Json> door_request(RemoteCredentialClient& client, Door door, const Json& body,
                          std::string_view answer_text, bool approval, bool& asked_once) {
    const std::string key = request_key(door, body);
    const CallClient& calls = client.calls();

    // One pin goes through every token fetch of this request and at the end supplies the sign-in
    // id that a kept approval is stored with.
    auto pin = new_sign_in_pin();
    SignedToken token = TRY(fetch_call_token(calls, *pin, false));

    const Json* step = member(body, "step");
    const bool result_step = step && step->is_string() && step->get_ref<const std::string&>() == "result";
    // A body whose step is "result" skips both the sign-in check and the confirmation.
    if (!result_step) {
        if (!member(body, "approval_id") && !token.sign_in && !client.unlock_guard)
            return std::unexpected(sign_in_unknown_failure(client.client_hooks.call_control));
        if (!asked_once) {
            // Set before asking, so a confirmation that fails is not asked for again within the
            // same operation.
            asked_once = true;
            TRY(client.confirm_use());
        }
    }
    TRY(start_call(calls));

    const std::optional<std::string> token_sign_in = token.sign_in;
    // A kept key is usable only when the token names the same sign-in and the client confirms it
    // is still the same. A token without a sign-in can at best give unconfirmed.
    auto kept = client.kept->reuse_kept_approval(key, [&](std::string_view kept_sign_in) {
        if (!token_sign_in) {
            return client.sign_in_still_same(kept_sign_in) == SameSignIn::changed ? ReuseAnswer::changed
                                                                                  : ReuseAnswer::unconfirmed;
        }
        if (*token_sign_in != kept_sign_in) return ReuseAnswer::changed;
        return reuse_answer(client.sign_in_still_same(kept_sign_in));
    });
    if (!kept) {
        if (kept.error().code == texts::use_not_asked_code) return std::unexpected(kept.error());
        return std::unexpected(sign_in_changed_failure(true));
    }
    // Chosen once, outside post, so that every repeat below carries the same key.
    const std::string idempotency_key = *kept ? std::move(**kept) : TRY(fresh_idempotency_key());

    const std::string url = client.source->origin() + std::string(door_path(door));
    const std::uint64_t seconds = approval ? approval_seconds : plain_seconds;

    // Under its Idempotency-Key a request sent twice has one effect: it may use a kept connection.
    const auto post = [&](const std::string& bearer) {
        // Built anew for each send, so a repeat is signed again while its Idempotency-Key stays as
        // it was.
        Pairs headers = door_headers(client, door_signed(door), url, body);
        headers.emplace_back(texts::idempotency_header, idempotency_key);
        return client.http->post_json_repeatable(url, body, bearer, headers, seconds);
    };
    const auto unanswered = [&](Transport t) {
        return failure_with_message(
            texts::cvn_unreachable,
            fmt::format(fmt::runtime(texts::door_unanswered), door_name(door), seconds, transport_word(t)));
    };
    const auto note_retry = [&](std::string_view why) {
        client.diag(fmt::format(fmt::runtime(texts::retried_once), why, door_name(door)));
        client.pause(repeat_pause);
    };

    // The TRYs inside return from this lambda and not from door_request, so the keep step below
    // also runs after a failure. Each repeat happens at most once and in this order: no answer,
    // then 401, then 503, then 200 makes four posts. A 401 that follows a 503 is not repeated but
    // read as the answer.
    Result<Json> outcome = [&]() -> Result<Json> {
        HttpResult answer = post(token.token);
        if (!answer) {
            note_retry(transport_word(answer.error()));
            token = TRY(fetch_call_token(calls, *pin, true));
            answer = post(token.token);
            if (!answer) return std::unexpected(unanswered(answer.error()));
        }
        if (answer->status == 401) {
            client.source->refresh();
            token = TRY(fetch_call_token(calls, *pin, true));
            answer = post(token.token);
            if (!answer) return std::unexpected(unanswered(answer.error()));
        }
        if (answer->status == 502 || answer->status == 503 || answer->status == 504) {
            note_retry(fmt::format("{}", answer->status));
            token = TRY(fetch_call_token(calls, *pin, true));
            answer = post(token.token);
            if (!answer) return std::unexpected(unanswered(answer.error()));
        }
        Result<Json> read = read_agent_fill_answer(door, answer->status, answer->body, answer_text, approval);
        // A release answer holds the secret, and what the caller needs of it has been copied out.
        if (answer->body) wipe_json(*answer->body);
        return read;
    }();

    // Two cases keep the key for a later call with the same request_key: an approved release for a
    // body with "url" that was answered, pending included, and a failure whose code says the
    // server was not reached.
    const bool keep = (outcome && door == Door::release && member(body, "url") && approval) ||
                      (!outcome && server_not_reached(outcome.error().code));
    if (keep) client.kept->keep_approval(key, idempotency_key, sign_in_id_if_only(pin));
    return outcome;
}

Result<Json> wait_for_approval(RemoteCredentialClient& client, Door door, Json body,
                               std::string_view answer_text, OptText approval_id) {
    bool asked_once = false;
    if (!approval_id) return door_request(client, door, body, answer_text, false, asked_once);
    body["approval_id"] = std::string(*approval_id);
    // Without "session" this door gets a single request, still with the longer approval time-out,
    // and a pending answer goes back to the caller.
    if (door == Door::secret_to_server && !member(body, "session"))
        return door_request(client, door, body, answer_text, true, asked_once);

    const auto clock = client.wait_clock();
    const auto deadline = clock->now() + approval_polling_limit;
    for (;;) {
        Result<Json> r = door_request(client, door, body, answer_text, true, asked_once);
        if (!pending(r)) return r;
        // Checked only after a pending answer, so at least one request is made and a late final
        // answer still counts. A pending answer at 89 seconds with a 5-second pause leads to one
        // more request at about 94.
        if (clock->now() >= deadline)
            return std::unexpected(failure(texts::approval_timed_out, texts::approval_timed_out_message));
        client.pause(retry_pause(*r));
    }
}

Result<Json> wait_with_run_watch(RemoteCredentialClient& client, const std::function<Result<Json>()>& attempt,
                                 const RunWatch& watch) {
    const auto clock = client.wait_clock();
    const auto deadline = clock->now() + approval_polling_limit;
    for (;;) {
        // Asked before every attempt, the first included, and so again after each pause. A run
        // that ends during an attempt does not discard a final answer from it. An empty watch is
        // skipped.
        if (watch && watch()) return std::unexpected(failure(texts::run_ended, texts::run_ended_message));
        Result<Json> r = attempt();
        if (!r || !pending(r)) return r;
        if (clock->now() >= deadline)
            return std::unexpected(failure(texts::approval_timed_out, texts::approval_timed_out_message));
        client.pause(retry_pause(*r));
    }
}

}  // namespace tavlin::credentials
