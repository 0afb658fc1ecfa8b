#include "agent_channel/channel.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <limits>

#include "agent_channel/connect.hpp"
#include "agent_channel/judge.hpp"
#include "agent_channel/net.hpp"
#include "agent_channel/store.hpp"
#include "agent_channel/texts.hpp"
#include "app_base/not_available.hpp"
#include "app_base/state.hpp"
#include "app_base/window.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/http_status.hpp"
#include "core/json.hpp"
#include "core/process_memory.hpp"
#include "core/text.hpp"
#include "core/words.hpp"
#include "platform/key_store.hpp"
#include "platform/socket_owner.hpp"

namespace tavlin::agent_channel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The deadline itself already counts as locked: with a deadline of 1000, time 999 is unlocked and
// 1000 is not. No deadline means locked.
bool unlocked_at(const Channel& channel, std::uint64_t unix_time) {
    const auto deadline = channel.unlocked_until.get();
    return deadline && unix_time < *deadline;
}

// Without a Channel in the app's state the vault counts as locked.
bool vault_unlocked(const platform::App& app) {
    const auto channel = app.state<Channel>();
    return channel && unlocked_at(*channel, unix_now());
}

// Clearing the deadline locks at once for later unlocked_at calls. A request woken by it in
// wait_for_unlock checks again, finds the vault locked and goes on waiting.
void clear_channel_unlock(platform::App& app, const std::string&) {
    if (auto channel = app.state<Channel>()) channel->unlocked_until.send(std::nullopt);
}

// Each unlock replaces the earlier deadline rather than adding to it, so a second call with fewer
// seconds shortens the time. `seconds` plays no part when locking.
CommandResult<void> agent_channel_lock_state(bool unlocked, std::uint64_t seconds, Channel& channel) {
    if (!unlocked) {
        channel.unlocked_until.send(std::nullopt);
        return {};
    }
    const std::uint64_t now = unix_now();
    // The requested time is capped at max_unlock_seconds. The test below subtracts because now +
    // span could wrap: with now 5 below the 64-bit maximum and a span of 10, now is above maximum
    // - 10, so the deadline becomes the maximum.
    const std::uint64_t span = std::min(seconds, max_unlock_seconds);
    // A clock past the end of 64-bit time cannot be unlocked further than that end.
    const std::uint64_t deadline = now > std::numeric_limits<std::uint64_t>::max() - span
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : now + span;
    channel.unlocked_until.send(deadline);
    return {};
}

// The id is compared with the one pending pairing first and then looked up among the use prompts.
// An answered pairing stays pending, because finish_pairing still has to take it. A use prompt is
// removed by its answer, so a second answer to it gets not_waiting.
CommandResult<void> agent_channel_answer(std::string id, bool allow, Channel& channel) {
    {
        std::lock_guard guard(channel.pending_pairing_mutex);
        if (channel.pending_pairing && channel.pending_pairing->id == id) {
            channel.pending_pairing->decision->send(allow ? PairDecision::Allowed : PairDecision::Declined);
            return {};
        }
    }
    UseAnswerSender sender;
    {
        std::lock_guard guard(channel.use_prompts_mutex);
        if (auto found = channel.use_prompts.find(id); found != channel.use_prompts.end()) {
            // The sender leaves the map under the lock but is used after it, because release_route
            // takes the same mutex to erase its prompt once it wakes.
            sender = std::move(found->second);
            channel.use_prompts.erase(found);
        }
    }
    if (!sender) return std::unexpected(text_error(pairing_texts::not_waiting));
    sender->send(allow);
    return {};
}

CommandResult<void> agent_connect_answer(std::string id, bool handed, Channel& channel) {
    UseAnswerSender sender;
    ConnectEntry removed;  // dropped after the lock, with its sender
    {
        std::lock_guard guard(channel.pending_connects_mutex);
        const auto found = channel.pending_connects.find(id);
        if (found == channel.pending_connects.end())
            return std::unexpected(text_error(connect_texts::not_waiting));
        // A handed entry stays in the map with an empty sender, so a repeated answer still
        // succeeds but sends nothing. An entry that was not handed is taken out whole, and a
        // repeated answer to it gets not_waiting.
        sender = std::move(found->second.answer);
        if (!handed) {
            removed = std::move(found->second);
            channel.pending_connects.erase(found);
        }
    }
    if (sender) sender->send(handed);
    return {};
}

// Says whether a connect begun under the mark `pinned` is over now that the mark is `current`. An
// invalid pinned mark ends it at once and an absent one never does. A valid one holds only while
// the current mark is valid and equal to it.
bool connect_ended(const app_base::AgentToolsMark& pinned, const app_base::AgentToolsMark& current) {
    using Kind = app_base::AgentToolsMark::Kind;
    if (pinned.kind == Kind::invalid) return true;
    if (pinned.kind == Kind::absent) return false;  // nothing was pinned
    return current.kind != Kind::valid || current != pinned;
}

void emit_agent_connects_ended(platform::App& app) {
    const auto channel = app.state<Channel>();
    if (!channel) return;
    Json ended = Json::array();
    std::vector<ConnectEntry> dropped;
    {
        std::lock_guard guard(channel->pending_connects_mutex);
        // Read once, so that all waiting connects are judged against the same mark.
        const app_base::AgentToolsMark current = app_base::read_agent_tools_mark();
        for (auto it = channel->pending_connects.begin(); it != channel->pending_connects.end();) {
            if (connect_ended(it->second.agent_tools_mark, current)) {
                ended.push_back(it->first);
                // The id was copied into `ended` first, since erasing the entry destroys its key.
                // The entry is moved out so that its sender is destroyed after the mutex is
                // released, not inside the loop.
                dropped.push_back(std::move(it->second));
                it = channel->pending_connects.erase(it);
            } else {
                ++it;
            }
        }
    }
    dropped.clear();  // a connect still waiting answers not_taken
    // Emitted after the lock is gone, and only when at least one connect ended.
    if (!ended.empty()) (void)app.emit(connect_texts::ended_event, write_json(ended).value_or("[]"));
}

// ---- answers -----------------------------------------------------------------------------------

std::string_view channel_reason(std::uint16_t status) {
    // The statuses the channel answers with; any other is named only "Error".
    static constexpr std::array<std::uint16_t, 11> answered = {200, 202, 400, 401, 403, 404,
                                                               405, 409, 413, 423, 429};
    // A status outside the list, such as 500, is named "Error" even though a standard phrase
    // exists for it. A new status used by a route has to be added to the list to get its phrase.
    if (std::ranges::find(answered, status) == answered.end()) return "Error";
    return http_reason_phrase(status).value_or("Error");
}

std::string channel_answer(std::uint16_t status, std::string_view body,
                           std::optional<std::pair<std::string_view, std::string_view>> extra) {
    // Content-Length counts the body's bytes, and "Connection: close" matches the one request
    // served per connection. `extra` is written as it is given, so its name and value must not
    // contain line breaks; route_signed passes a fixed name and hexadecimal digits.
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nCache-Control: "
        "no-store\r\nConnection: close\r\n",
        status, channel_reason(status), body.size());
    if (extra) out += fmt::format("{}: {}\r\n", extra->first, extra->second);
    out += "\r\n";
    out += body;
    return out;
}

namespace {

std::string error_answer(std::uint16_t status, std::string_view code, std::string_view message) {
    return channel_answer(status, channel_error_body(code, message));
}

// A refusal of the reading and checking steps: one message, the status by code.
std::string refusal(std::string_view code) {
    using namespace channel_texts;
    // Codes not matched below keep 400, so a new refusal code needs a branch here only when it
    // calls for another status.
    std::uint16_t status = 400;
    if (code == code_too_large)
        status = 413;
    else if (code == code_host_refused || code == code_browser_refused)
        status = 403;
    else if (code == code_method_not_allowed)
        status = 405;
    return error_answer(status, code, bridge_only);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

// Digits only, one leading "+" allowed, within 64 bits.
std::optional<std::uint64_t> read_content_length(std::string_view text) {
    // std::from_chars accepts no plus sign, so one is removed first. "+12" gives 12, "++12" and
    // "-1" fail the digit test, and 18446744073709551616, one past the 64-bit maximum, fails as
    // out of range.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

enum class ReadStep { Data, Closed, TimedOut };

// Waits for bytes until `deadline` and appends at most kReadChunk of them.
ReadStep read_more(int fd, std::string& buffer, Clock& clock, Clock::time_point deadline) {
    for (;;) {
        // The time is read anew on each turn, so wake-ups that bring no bytes cannot stretch the
        // wait past the deadline.
        const auto now = clock.now();
        if (now >= deadline) return ReadStep::TimedOut;
        // Rounded up, so 0.3 ms left waits 1 ms; rounding down would poll with a zero timeout and
        // spin until the deadline. The cap of 60,000 ms keeps the value within an int, and a
        // longer wait simply takes another turn.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd p{fd, POLLIN, 0};
        const auto ready = sys::poll({&p, 1}, static_cast<int>(std::min<long long>(left, 60'000)));
        if (!ready) return ReadStep::Closed;
        if (*ready == 0) continue;  // the deadline is checked above
        char chunk[kReadChunk];
        const auto got = sys::recv(fd, chunk);
        if (!got) {
            const int error = got.error().code.value();
            // The socket was reported ready but has no bytes after all, so the wait goes on. Other
            // errors count as a closed connection, as does a read of 0 bytes, which is the peer's
            // end of stream.
            if (error == EAGAIN || error == EWOULDBLOCK) continue;
            return ReadStep::Closed;
        }
        if (*got == 0) return ReadStep::Closed;
        buffer.append(chunk, *got);
        return ReadStep::Data;
    }
}

}  // namespace

std::expected<ChannelRequest, std::string> read_channel_request(int fd, std::uint16_t port, Clock& clock,
                                                                Clock::duration limit) {
    using namespace channel_texts;
    // One deadline covers head and body together, so a peer that sends a byte at a time gets no
    // more than `limit` in all. Failures on the way are returned as complete HTTP answers, ready
    // for handle_channel_connection to send unchanged.
    const auto deadline = clock.now() + limit;
    const auto timed_out = [] { return error_answer(400, code_timeout, timeout); };

    std::string buffer;
    std::size_t head_end = std::string::npos;
    for (;;) {
        if (buffer.size() >= 4) {
            // The whole buffer is searched after each read, because the blank line may be split
            // between two reads.
            const std::size_t found = buffer.find("\r\n\r\n");
            if (found != std::string::npos) {
                head_end = found + 4;
                break;
            }
        }
        // Tested after the search, so a head that is completed by the latest chunk passes even if
        // it runs slightly over kMaxHead. The buffer can exceed the limit by at most one chunk,
        // since nothing more is read once it is over.
        if (buffer.size() > kMaxHead) return std::unexpected(refusal(code_too_large));
        switch (read_more(fd, buffer, clock, deadline)) {
            case ReadStep::Data:
                break;
            case ReadStep::Closed:
                return std::unexpected(refusal(code_bad_request));
            case ReadStep::TimedOut:
                return std::unexpected(timed_out());
        }
    }

    const std::string_view head = std::string_view(buffer).substr(0, head_end);
    // Covers the head only; body bytes that arrived with it lie past head_end and are not looked
    // at here.
    if (!utf8_valid(head)) return std::unexpected(refusal(code_bad_request));

    ChannelRequest request;
    std::size_t line_start = 0;
    bool first = true;
    while (line_start < head.size()) {
        std::size_t line_end = head.find("\r\n", line_start);
        if (line_end == std::string_view::npos) line_end = head.size();
        const std::string_view line = head.substr(line_start, line_end - line_start);
        line_start = line_end + 2;
        if (first) {
            first = false;
            // Exactly two spaces are required. In "POST /v1/hello HTTP/1.1" they stand at 4 and
            // 14, so the method is the first 4 characters and the path the 9 characters from
            // position 5.
            const std::size_t a = line.find(' ');
            const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
            if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos)
                return std::unexpected(refusal(code_bad_request));
            request.method = std::string(line.substr(0, a));
            request.path = std::string(line.substr(a + 1, b - a - 1));
            if (line.substr(b + 1) != "HTTP/1.1" || !request.path.starts_with('/'))
                return std::unexpected(refusal(code_bad_request));
            continue;
        }
        // The blank line that closes the head arrives here as an empty line.
        if (line.empty()) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::unexpected(refusal(code_bad_request));
        std::string name = ascii_lowercase(trim_space(line.substr(0, colon)));
        std::string value(trim_space(line.substr(colon + 1)));
        // emplace keeps the first value and reports false for a name already present, so a header
        // given twice refuses the request. Names are lowercased before this, so "Host" and "host"
        // count as the same header.
        if (!request.headers.emplace(std::move(name), std::move(value)).second)
            return std::unexpected(refusal(code_bad_request));
    }
    if (first) return std::unexpected(refusal(code_bad_request));

    // The checks, in order; the first that fails decides.
    if (request.header("origin")) return std::unexpected(refusal(code_browser_refused));
    // A script on a web page can reach a loopback port too. Browsers mark such requests with
    // Origin or Sec-Fetch headers, and either is enough to refuse.
    for (const auto& [name, value] : request.headers)
        if (name.starts_with("sec-fetch-")) return std::unexpected(refusal(code_browser_refused));
    const std::string* host = request.header("host");
    if (!host || *host != fmt::format("127.0.0.1:{}", port))
        return std::unexpected(refusal(code_host_refused));
    // The body is measured by Content-Length alone; a chunked body would be read with its chunk
    // sizes as if they were content.
    if (request.header("transfer-encoding")) return std::unexpected(refusal(code_bad_request));
    if (request.method != "POST") return std::unexpected(refusal(code_method_not_allowed));
    const std::string* type = request.header("content-type");
    // Parameters are cut off before comparing, so "application/json; charset=utf-8" counts as
    // "application/json". Without a semicolon, find gives npos and the whole value is kept.
    if (!type || !equals_ignoring_ascii_case(trim_space(std::string_view(*type).substr(0, type->find(';'))),
                                             "application/json"))
        return std::unexpected(refusal(code_bad_request));
    const std::string* length_text = request.header("content-length");
    const auto length = length_text ? read_content_length(*length_text) : std::nullopt;
    if (!length) return std::unexpected(refusal(code_bad_request));
    // The declared length is limited before the loop below runs, because that loop reads until the
    // length is reached.
    if (*length > kMaxBody) return std::unexpected(refusal(code_too_large));

    // Reads are not aligned to the end of the head, so the buffer may already hold part or all of
    // the body.
    request.body = buffer.substr(head_end);
    buffer.clear();
    while (request.body.size() < *length) {
        switch (read_more(fd, request.body, clock, deadline)) {
            case ReadStep::Data:
                break;
            case ReadStep::Closed:
                return std::unexpected(refusal(code_bad_request));
            case ReadStep::TimedOut:
                return std::unexpected(timed_out());
        }
    }
    // Surplus bytes refuse the request rather than being cut off: 12 bytes read under a
    // Content-Length of 10 give bad_request. No second request is expected on the same connection.
    if (request.body.size() > *length) return std::unexpected(refusal(code_bad_request));
    return request;
}

// Takes ownership of the descriptor, which closes on return whether or not the send worked.
// Shutting down the write side first tells the peer that the answer is complete.
void send_channel_answer(sys::Fd connection, std::string_view answer) {
    if (!sys::send_all(connection.get(), answer)) return;  // closed at once, without the shutdown
    (void)sys::shutdown(connection.get(), SHUT_WR);        // a peer already gone is no matter
}

bool from_this_user(int connection) {
    // A peer whose owner cannot be found is treated like another user's and gets no answer.
    const auto owner = platform::local_peer_owner(connection);
    return owner && owner->uid == ::geteuid();
}

void handle_channel_connection(platform::App app, sys::Fd connection, std::uint16_t port) {
    // Every user of this computer may connect to a loopback port; a socket another user made
    // gets what a connection from another computer gets: nothing, closed unread.
    if (!from_this_user(connection.get())) return;
    auto request = read_channel_request(connection.get(), port, SteadyClock::shared());
    if (!request) {
        send_channel_answer(std::move(connection), request.error());
        return;
    }
    // Routing may block this thread while a person answers a prompt, which is why each connection
    // has a thread of its own.
    std::string answer = route_channel_request(app, *request);
    send_channel_answer(std::move(connection), answer);
    // A release's answer carries secrets; no answer needs its bytes after the send.
    wipe(answer);
}

// ---- pairing -----------------------------------------------------------------------------------

std::string clean_bridge_name(std::string_view name) {
    return std::string(trim_space(clean_text(name, 80)));
}

Result<void> put_pairing_first(AgentStore& store, Pairing pairing) {
    const auto same = [&](const Pairing& p) {
        return p.client_id == pairing.client_id && p.name == pairing.name;
    };
    // Pairings with the same client id and name are about to be replaced and do not count, so a
    // bridge can pair again while the list is full. Counting before changing anything leaves the
    // store as it was on refusal. Fewer than kMaxPairings others plus the new one stay within the
    // limit.
    const auto others = static_cast<std::size_t>(std::ranges::count_if(store.pairings, std::not_fn(same)));
    if (others >= kMaxPairings)
        return std::unexpected(failure(pairing_texts::code_not_kept, pairing_texts::too_many));
    std::erase_if(store.pairings, same);
    store.pairings.insert(store.pairings.begin(), std::move(pairing));
    return {};
}

namespace {

StatusBody status_error(std::uint16_t status, std::string_view code, std::string_view message) {
    return StatusBody{status, channel_error_body(code, message)};
}

std::string compact(const Json& value) {
    return write_json(value).value_or("{}");
}

// The named text members of a JSON object body; none when the body is not one or a member is
// missing or not text. A member given twice refuses the body.
std::optional<std::vector<std::string>> text_members(std::string_view body,
                                                     std::initializer_list<const char*> names) {
    const auto value = parse_json<Json>(body);
    if (!value || !value->is_object()) return std::nullopt;
    std::vector<std::string> out;
    // The values come out in the order of `names`, and callers pick them by position. Members that
    // were not asked for are ignored.
    for (const char* name : names) {
        const auto found = value->find(name);
        if (found == value->end() || !found->is_string()) return std::nullopt;
        out.push_back(found->get<std::string>());
    }
    return out;
}

}  // namespace

// Records the request and shows the prompt but does not wait for the person. The bridge gets 202
// with an id, which it passes to finish_pairing together with the same code.
StatusBody start_pairing(platform::App& app, Channel& channel, std::string_view body) {
    using namespace pairing_texts;
    const auto members = text_members(body, {"client_id", "name", "code"});
    if (!members) return status_error(400, code_invalid_arguments, start_shape);
    const std::string& client_id = (*members)[0];
    const std::string& code = (*members)[2];
    // The range 0x21 to 0x7e shuts out spaces, control characters and non-ASCII bytes.
    if (client_id.empty() || client_id.size() > 200 ||
        !std::ranges::all_of(client_id, [](char c) { return c >= 0x21 && c <= 0x7e; }))
        return status_error(400, code_invalid_arguments, client_id_invalid);
    if (code.size() != 6 || !std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; }))
        return status_error(400, code_invalid_arguments, code_not_six_digits);
    const std::string name = clean_bridge_name((*members)[1]);

    std::string id;
    Json agents = Json::array();
    {
        std::lock_guard guard(channel.pending_pairing_mutex);
        const std::uint64_t now = channel.unix_time();
        auto made = new_agent_id("pq-");
        if (!made) return status_error(409, code_not_kept, not_kept);
        id = std::move(*made);
        // The agents already holding grants under this client, best effort.
        const auto dir = app_base::app_dir();
        // A missing folder, lock or store leaves `agents` empty and the pairing goes on. The
        // access lock is taken here while pending_pairing_mutex is held; finish_pairing lets that
        // mutex go before it takes the access lock, so the two cannot wait for each other. Keep
        // that order in new code.
        if (auto lock = dir ? lock_agent_access(*dir) : std::unexpected(text_error(""))) {
            if (auto loaded = load_agent_store(*platform::make_default_key_store(), *dir, false))
                for (const LocalGrant& grant : loaded->store.grants)
                    if (grant.client_id == client_id) agents.push_back(grant.agent);
        }
        // There is one slot, so a new request replaces one still pending. The Watch is shared so
        // that a finish_pairing call waiting on the replaced request keeps a live object. Nothing
        // answers that Watch any more, so the call ends with pairing_pending when its wait runs
        // out, and its next try gets the expired answer.
        channel.pending_pairing = PendingPairing{
            id, client_id, name, code, std::make_shared<Watch<PairDecision>>(PairDecision::Unanswered), now};
    }
    Json prompt = Json::object();
    prompt["id"] = id;
    prompt["kind"] = "pair";
    prompt["name"] = name.empty() ? std::string(unnamed) : name;
    prompt["client_id"] = client_id;
    prompt["code"] = code;
    prompt["agents"] = std::move(agents);
    (void)app.emit(prompt_event, compact(prompt));
    app_base::show_main_window_for(app, "pair:" + id);
    Json answer = Json::object();
    answer["pairing_request"] = id;
    answer["expires_in"] = kPairingLifetimeSeconds;
    return StatusBody{202, compact(answer)};
}

// Waits up to kPairingWait for the person's decision. While there is none it answers 202 with
// pairing_pending and leaves the request in place, so the bridge can call again until the request
// expires.
StatusBody finish_pairing(platform::App& app, Channel& channel, std::string_view body) {
    using namespace pairing_texts;
    const auto members = text_members(body, {"pairing_request", "code"});
    if (!members) return status_error(400, code_invalid_arguments, finish_shape);
    const std::string& request_id = (*members)[0];

    std::shared_ptr<Watch<PairDecision>> decision;
    {
        std::lock_guard guard(channel.pending_pairing_mutex);
        // No request, another id, another code and an expired request all get the same answer, so
        // the bridge does not learn which it was. Expiry is checked with >=, so the last good
        // second is started + kPairingLifetimeSeconds - 1.
        const auto& pending = channel.pending_pairing;
        if (!pending || pending->id != request_id || pending->code != (*members)[1] ||
            channel.unix_time() >= pending->started + kPairingLifetimeSeconds)
            return status_error(404, code_expired, expired);
        // The pointer is copied so that the wait can run without the mutex, which
        // agent_channel_answer needs in order to send the decision.
        decision = pending->decision;
    }

    const auto deadline = channel.clock->now() + kPairingWait;
    auto receiver = decision->subscribe();
    while (receiver.get() == PairDecision::Unanswered) {
        // A timeout or a closed Watch ends the loop; the value is read once more below, so a
        // decision that came just as the wait ended still counts.
        if (receiver.changed(*channel.clock, deadline) != Watch<PairDecision>::Wait::Changed) break;
    }
    const PairDecision answer = receiver.get();
    if (answer == PairDecision::Unanswered) return StatusBody{202, R"({"pairing_pending":true})"};

    std::optional<PendingPairing> taken;
    {
        std::lock_guard guard(channel.pending_pairing_mutex);
        // Two finish calls may see the same decision. The first to get here takes the request and
        // the other finds none and gets the expired answer, so one approval yields one pairing at
        // most.
        taken = std::exchange(channel.pending_pairing, std::nullopt);
        // A request replaced meanwhile stays with its replacement.
        if (taken && taken->id != request_id) {
            channel.pending_pairing = std::move(taken);
            taken.reset();
        }
    }
    if (!taken) return status_error(404, code_expired, expired);
    if (answer == PairDecision::Declined) return status_error(403, code_declined, declined);

    auto pairing_id = new_agent_id("pr-");
    auto secret = random_bytes(32);
    if (!pairing_id || !secret) return status_error(409, code_not_kept, not_kept);
    Pairing pairing{.id = *pairing_id,
                    .client_id = taken->client_id,
                    .name = taken->name,
                    .secret = hex_encode(*secret),
                    .created_at = channel.unix_time(),
                    .last_used_at = std::nullopt};
    // The pairing now holds the secret as 64 hexadecimal digits, the form check_signed_request
    // decodes again; the raw bytes have no further use.
    wipe(*secret);
    {
        const auto dir = app_base::app_dir();
        if (!dir) return status_error(409, code_not_kept, not_kept);
        const auto lock = lock_agent_access(*dir);
        if (!lock) return status_error(409, code_not_kept, not_kept);
        auto loaded = load_agent_store(*platform::make_default_key_store(), *dir, true);
        if (!loaded || !loaded->key) return status_error(409, code_not_kept, not_kept);
        AgentStore store = loaded->store;
        if (!put_pairing_first(store, pairing)) return status_error(409, code_not_kept, not_kept);
        push_activity_capped(store, Activity{.at = pairing.created_at,
                                             .outcome = "paired",
                                             .agent = pairing.name,
                                             .client_id = pairing.client_id});
        // Saved before the secret is sent, so a bridge is not given a pairing that
        // check_signed_request would not find. The pending request is already gone at this point,
        // so after a failure the bridge has to start over.
        if (!save_agent_store(*dir, loaded->key->view(), store))
            return status_error(409, code_not_kept, not_kept);
    }
    (void)app.emit(changed_event, "null");
    Json done = Json::object();
    done["pairing_id"] = pairing.id;
    done["secret"] = pairing.secret;
    StatusBody result{200, compact(done)};
    return result;
}

// ---- release -----------------------------------------------------------------------------------

std::optional<Ask> read_ask(std::string_view body) {
    const auto value = parse_json<Json>(body);
    if (!value || !value->is_object()) return std::nullopt;
    Ask ask;
    // Helpers that report whether the ask is still acceptable. A required member must be present
    // and text. An optional one may be missing or null, which leaves it empty, but any other type
    // refuses the whole ask.
    const auto required = [&](const char* name, std::string& out) {
        const auto found = value->find(name);
        if (found == value->end() || !found->is_string()) return false;
        out = found->get<std::string>();
        return true;
    };
    const auto optional = [&](const char* name, std::optional<std::string>& out) {
        const auto found = value->find(name);
        if (found == value->end() || found->is_null()) return true;
        if (!found->is_string()) return false;
        out = found->get<std::string>();
        return true;
    };
    if (!required("item_id", ask.item_id) || !required("operation", ask.operation) ||
        !optional("url", ask.url) || !optional("host", ask.host) || !optional("field", ask.field))
        return std::nullopt;
    return ask;
}

namespace {

bool unlocked_now(const Channel& channel) {
    return unlocked_at(channel, channel.unix_time());
}

// Waits up to 60 s for the person to unlock; true once unlocked.
bool wait_for_unlock(Channel& channel) {
    // Subscribed before the first check, so that an unlock arriving between the check and the wait
    // is not missed.
    auto receiver = channel.unlocked_until.subscribe();
    const auto deadline = channel.clock->now() + kUnlockWait;
    // A change need not be an unlock: it can be a lock or a deadline already past, so the state is
    // checked after each one. When the wait ends without a change, the final check decides.
    while (!unlocked_now(channel))
        if (receiver.changed(*channel.clock, deadline) != UnlockWatch::Wait::Changed)
            return unlocked_now(channel);
    return true;
}

}  // namespace

// Goes through up to four stages: waiting for an unlock, a first judgement, the person's approval
// where the grant asks for it, and a second judgement that records the use and yields the values.
// Each stage can end the request through `refuse`, which hands the reason to record_refusal. Only
// a malformed body is answered before that, since there is no ask to record yet.
StatusBody release_route(platform::App& app, Channel& channel, const Pairing& pairing,
                         std::string_view body) {
    using namespace release_texts;
    const auto ask = read_ask(body);
    if (!ask) return status_error(400, code_invalid_arguments, invalid_arguments);
    const auto refuse = [&](std::string_view code, std::string_view message) {
        return record_refusal(app, pairing, *ask, code, message);
    };

    // An unlocked vault skips the event and the window, so the person is disturbed only when
    // something has to be done.
    if (!unlocked_now(channel)) {
        Json payload = Json::object();
        payload["agent"] = pairing.name;
        (void)app.emit(locked_event, compact(payload));
        app_base::show_main_window_for(app, "locked:" + pairing.name);
        if (!wait_for_unlock(channel)) return refuse(code_locked, locked);
    }

    std::optional<Judgement> first;
    {
        const auto dir = app_base::app_dir();
        if (!dir) return refuse(code_unavailable, unavailable);
        // The refusal recorder takes the lock itself: every refusal waits until it is let go.
        std::expected<Judgement, Refusal> judged =
            std::unexpected(Refusal{std::string(code_unavailable), std::string(unavailable)});
        // This judgement decides whether to go on and what the prompt will show. Its lock is
        // released before any prompt, so other requests can use the store while the person thinks.
        // `judged` starts as unavailable, which is what a failed lock or load leaves.
        if (auto lock = lock_agent_access(*dir)) {
            if (const auto loaded = load_agent_store(*platform::make_default_key_store(), *dir, false))
                judged = judge_release(loaded->store.grants, loaded->device.items, *ask, pairing.client_id,
                                       channel.unix_time(), local_address_probe());
        }
        if (!judged) return refuse(judged.error().code, judged.error().message);
        first = std::move(*judged);
    }

    if (first->approve_every_use) {
        auto made = new_agent_id("pu-");
        if (!made) return refuse(code_unavailable, unavailable);
        const std::string id = std::move(*made);
        auto sender = std::make_unique<Watch<std::optional<bool>>>(std::nullopt);
        // The receiver is taken before the sender moves into the map; from then on
        // agent_channel_answer may take the sender out at any moment.
        auto receiver = sender->subscribe();
        {
            std::lock_guard guard(channel.use_prompts_mutex);
            // Stored before the prompt event goes out, so that even an immediate answer finds its
            // sender.
            channel.use_prompts.emplace(id, std::move(sender));
        }
        Json prompt = Json::object();
        prompt["id"] = id;
        prompt["kind"] = "use";
        prompt["agent"] = first->agent;
        prompt["title"] = first->title;
        prompt["operation"] = first->operation;
        prompt["host"] = first->host;
        prompt["field"] = first->field ? Json(*first->field) : Json(nullptr);
        prompt["phone"] = first->phone;
        (void)app.emit(pairing_texts::prompt_event, compact(prompt));
        app_base::show_main_window_for(app, "use:" + id);
        std::optional<bool> answer;
        // Without a change in time `answer` stays empty and is reported as timed out, which keeps
        // silence apart from a plain no.
        if (receiver.changed(*channel.clock, channel.clock->now() + kUsePromptWait) ==
            Watch<std::optional<bool>>::Wait::Changed)
            answer = receiver.get();
        {
            // Taken out whatever happened; a late answer then finds nothing to send on.
            std::lock_guard guard(channel.use_prompts_mutex);
            channel.use_prompts.erase(id);
        }
        if (!answer) return refuse(code_timed_out, timed_out);
        if (!*answer) return refuse(code_declined, declined);
        // The unlock may have run out or been ended while the prompt was open, so the approval
        // alone is not enough.
        if (!unlocked_now(channel)) return refuse(code_locked, locked);
    }

    // The release itself: judged again under the lock that also covers the record of the use.
    std::optional<Refusal> refused;
    // The block below sets exactly one of `refused` and `released`, so once no refusal is found
    // the value can be read without a further test.
    std::optional<SecretBytes> released;
    {
        const auto dir = app_base::app_dir();
        // The lock is held to the end of the block, so loading, judging and saving work on one
        // state of the store. If it cannot be had, the load is skipped and the result is
        // unavailable.
        auto lock = dir ? lock_agent_access(*dir) : std::unexpected(text_error(""));
        auto loaded = lock ? load_agent_store(*platform::make_default_key_store(), *dir, false)
                           : CommandResult<LoadedAgentStore>(std::unexpected(text_error("")));
        if (!loaded || !loaded->key) {
            refused = Refusal{std::string(code_unavailable), std::string(unavailable)};
        } else {
            const std::uint64_t now = channel.unix_time();
            // Judged afresh because grants and items may have changed while the person was
            // deciding; the first judgement came from an older load.
            auto judged = judge_release(loaded->store.grants, loaded->device.items, *ask, pairing.client_id,
                                        now, local_address_probe());
            // A failed judgement also gives the end iterator. The chain below therefore tests
            // `judged` first, so that its own reason is reported rather than a missing item.
            const auto item =
                judged ? std::ranges::find(loaded->device.items, judged->item_id, &local_vault::LocalItem::id)
                       : loaded->device.items.end();
            if (!judged)
                refused = judged.error();
            else if (judged->grant_id != first->grant_id)
                refused = Refusal{std::string(code_no_grant), std::string(grant_changed)};
            else if (item == loaded->device.items.end())
                refused = Refusal{std::string(code_unavailable), std::string(unavailable)};
            else if (auto values = release_payload(*item, *judged, now); !values)
                refused = values.error();
            else {
                // The use is recorded before the values are handed over: if the save fails, the
                // values are dropped and the bridge gets record_failed, so no release goes out
                // without its entry in the activity list.
                AgentStore& store = loaded->store;
                push_activity_capped(store, Activity{.at = now,
                                                     .outcome = std::string(outcome_released),
                                                     .agent = judged->agent,
                                                     .client_id = pairing.client_id,
                                                     .grant_id = judged->grant_id,
                                                     .item_id = judged->item_id,
                                                     .title = judged->title,
                                                     .operation = judged->operation,
                                                     .host = judged->host,
                                                     .reason = std::nullopt});
                for (LocalGrant& grant : store.grants)
                    if (grant.id == judged->grant_id) grant.last_used_at = now;
                for (Pairing& p : store.pairings)
                    if (p.id == pairing.id) p.last_used_at = now;
                if (!save_agent_store(*dir, loaded->key->view(), store))
                    refused = Refusal{std::string(code_record_failed), std::string(record_failed)};
                else
                    released = std::move(*values);
            }
        }
    }
    (void)app.emit(texts::agent_channel_changed_event, "null");
    if (refused) return refuse(refused->code, refused->message);
    return StatusBody{200, std::string(text_view(released->view()))};
}

// ---- the router --------------------------------------------------------------------------------

bool is_agent_browser_host(std::string_view host) {
    return !host.empty() && host.size() <= 253 && std::ranges::all_of(host, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == ':' || c == '[' || c == ']';
    });
}

namespace {

// {"host", "evidence"} → 200 {"address"}, or 409 {"code", "message"} of the failure.
StatusBody agent_browser_start_route(platform::App& app, const std::string& body) {
    const auto refused = [](std::string_view code, std::string_view message) {
        return StatusBody{409, channel_error_body(code, message)};
    };
    const auto channel = app.state<Channel>();
    const auto parsed = parse_json<Json>(body);
    const std::string* host = parsed ? text_member(*parsed, "host") : nullptr;
    // A body that is not JSON, a missing host and an unacceptable host share one answer. This also
    // makes sure `parsed` holds a value before it is read for the evidence.
    if (!host || !is_agent_browser_host(*host))
        return refused("bad_request", "Tavlin Zuzid needs the site's host to start its agent browser.");
    if (!channel || !channel->start_agent_browser)
        return refused(channel_texts::code_unavailable, channel_texts::unavailable);
    // The evidence is optional and is passed on as it came; nothing here looks inside it.
    std::optional<Json> evidence;
    if (const Json* given = member(*parsed, "evidence")) evidence = *given;
    const auto address = channel->start_agent_browser(app, *host, evidence);
    if (!address) return refused(address.error().code, address.error().message);
    Json answer = Json::object();
    answer["address"] = *address;
    return StatusBody{200, write_json(answer).value_or("{}")};
}

// The signed routes' own bodies, for the verified pairing.
StatusBody run_signed_route(platform::App& app, const ChannelRequest& request, const Pairing& pairing) {
    if (request.path == "/v1/hello") {
        Json body = Json::object();
        body["name"] = pairing.name;
        body["paired"] = true;
        return StatusBody{200, write_json(body).value_or("{}")};
    }
    if (request.path == "/v1/items") return list_usable_items(pairing);
    if (request.path == "/v1/agent-browser/start") return agent_browser_start_route(app, request.body);
    // Whatever path is left counts as a release. That holds because route_channel_request sends
    // only four paths here; a new signed path needs its own branch above, or it would be run as a
    // release. The Channel exists, since route_signed has checked it.
    return release_route(app, *app.state<Channel>(), pairing, request.body);
}

std::string route_signed(platform::App& app, const ChannelRequest& request) {
    using namespace channel_texts;
    const auto channel = app.state<Channel>();
    std::vector<Pairing> pairings;
    {
        // The pairings are moved out so that the access lock ends with this block. release_route
        // takes that lock itself, so it must be free again before the route runs.
        const auto dir = app_base::app_dir();
        if (!dir || !channel) return error_answer(401, code_unavailable, unavailable);
        const auto lock = lock_agent_access(*dir);
        if (!lock) return error_answer(401, code_unavailable, unavailable);
        auto loaded = load_agent_store(*platform::make_default_key_store(), *dir, false);
        if (!loaded) return error_answer(401, code_unavailable, unavailable);
        pairings = std::move(loaded->store.pairings);
    }
    Result<Pairing> pairing = [&] {
        // Held for the whole check, because looking up a nonce and storing it must be one step;
        // otherwise two copies of a request could both pass. It is released before the route runs,
        // which may wait for a person.
        std::lock_guard guard(channel->seen_nonces_mutex);
        return check_signed_request(request, pairings, channel->seen_nonces, unix_now());
    }();
    // These refusals go out unsigned, as no pairing has been established whose key could sign
    // them.
    if (!pairing) return error_answer(401, pairing.error().code, pairing.error().message);
    const std::string* nonce_header = request.header("x-tavlin-nonce");
    const std::string nonce = nonce_header ? *nonce_header : std::string();

    const StatusBody answer = run_signed_route(app, request, *pairing);
    std::string signature;
    if (auto key = decode_hex_any_case(pairing->secret)) {
        // The nonce goes in as the request sent it, letter case included, so the bridge can
        // rebuild the same text from what it holds.
        signature = sign_channel_text(*key, answer_signature_text(answer.status, nonce, answer.body));
        wipe(*key);
    }
    return channel_answer(answer.status, answer.body,
                          std::pair{auth_texts::answer_header, std::string_view(signature)});
}

}  // namespace

std::string route_channel_request(platform::App& app, const ChannelRequest& request) {
    using namespace channel_texts;
    const std::string& path = request.path;
    // Paths are compared whole, so "/v1/hello/" or "/v1/hello?x=1" falls through to not found.
    if (path == "/v1/hello" || path == "/v1/items" || path == "/v1/release" ||
        path == "/v1/agent-browser/start")
        return route_signed(app, request);
    if (path == "/v1/connect") {
        const auto channel = app.state<Channel>();
        if (!channel) return error_answer(401, code_unavailable, unavailable);
        // Built on the first connect request and shared by later ones; the language makes that
        // first construction happen once even when several threads arrive together.
        static const AuthorizeFetch fetch = authorize_fetch_over_https();
        const StatusBody answer =
            connect_route(app, *channel, request.body, fetch, app_base::sign_in_host_list());
        return channel_answer(answer.status, answer.body);
    }
    // Pairing cannot ask for a signature, because the bridge gets its secret only from the finish
    // answer. The person's decision and the code stand in its place.
    if (path == "/v1/pair/start" || path == "/v1/pair/finish") {
        const auto channel = app.state<Channel>();
        if (!channel) return error_answer(401, code_unavailable, unavailable);
        const StatusBody answer = path == "/v1/pair/start" ? start_pairing(app, *channel, request.body)
                                                           : finish_pairing(app, *channel, request.body);
        return channel_answer(answer.status, answer.body);
    }
    return error_answer(404, code_not_found, not_found);
}

// ---- the listener ------------------------------------------------------------------------------

std::expected<ChannelListener, std::string> bind_agent_channel() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Both flags keep getaddrinfo to plain numbers, so no name lookup takes place.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // Port "0" lets the system pick a free port, so the number differs between runs and has to be
    // published.
    if (const int rc = ::getaddrinfo("127.0.0.1", "0", &hints, &found); rc != 0)
        return std::unexpected(gai_strerror(rc));
    std::string last_failure(channel_texts::no_address);
    std::optional<ChannelListener> listener;
    for (addrinfo* a = found; a && !listener; a = a->ai_next) {
        // TRY returns from this lambda and not from the function, so a failed step moves on to the
        // next address. The socket of a failed attempt closes as its descriptor goes out of scope.
        auto bound = [a]() -> sys::IoResult<ChannelListener> {
            const sys::InetAddress address = TRY(sys::inet_address(a->ai_addr, a->ai_addrlen));
            sys::Fd fd = TRY(sys::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
            TRY(sys::set_reuse_address(fd.get()));
            TRY(sys::bind(fd.get(), address));
            TRY(sys::listen(fd.get(), 128));
            // Asked back from the socket, because the port is not known before bind has chosen it.
            const std::uint16_t port = TRY(sys::local_address(fd.get())).port();
            return ChannelListener{std::move(fd), port};
        }();
        if (!bound) {
            // Only the latest failure is kept; it becomes the error when no address could be
            // bound.
            last_failure = io_error_text(bound.error());
            continue;
        }
        listener = std::move(*bound);
    }
    ::freeaddrinfo(found);
    if (!listener) return std::unexpected(last_failure);
    return std::move(*listener);
}

namespace {

// Publishing and the exit's removal of the address file take turns; once the exit has begun,
// nothing is published any more.
struct PublishGate {
    std::mutex mutex;
    bool stopped = false;
};

PublishGate& publish_gate() {
    static auto* gate = new PublishGate;  // outlives exit handlers, as late listeners may too
    return *gate;
}

}  // namespace

// The gate is held during the write as well as the test, so stop_publishing_agent_channel cannot
// run in between and have its removal undone by a late write.
CommandResult<void> publish_agent_channel(const fs::path& dir, pid_t pid, std::uint16_t port) {
    PublishGate& gate = publish_gate();
    std::lock_guard lock(gate.mutex);
    if (gate.stopped) return std::unexpected(text_error(channel_texts::ending));
    // Doubled braces are literal ones in fmt: pid 1234 and port 40001 give
    // {"pid":1234,"port":40001,"v":1}. The file is replaced atomically, so a reader does not find
    // it half written.
    return write_file_atomic(dir / channel_texts::address_file,
                             fmt::format("{{\"pid\":{},\"port\":{},\"v\":1}}", pid, port));
}

void stop_publishing_agent_channel(const std::function<void()>& forget) {
    PublishGate& gate = publish_gate();
    std::lock_guard lock(gate.mutex);
    // Set before `forget` runs and under the same lock: a publish that came first is finished and
    // can be removed, and one that comes later is refused. `forget` must not publish or stop
    // again, since the mutex is already held.
    gate.stopped = true;
    forget();
}

// Sorts an errno from accept into ending the listener, pausing before the next try, or trying
// again at once.
AcceptStep after_accept_error(int error) {
    switch (error) {
        // The listener itself is gone or broken: nothing will ever be accepted again.
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
            return AcceptStep::End;
        // Out of descriptors or memory: give the system a moment before the next try.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return AcceptStep::Pause;
        // An interruption, a connection that went away before it was taken, or one of the
        // network errors accept(2) passes on for the new connection: the listener is fine.
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EAGAIN:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EPERM:
            return AcceptStep::Retry;
        // An unknown error pauses: it neither ends the channel nor lets the accept loop spin at
        // full speed.
        default:
            return AcceptStep::Pause;
    }
}

namespace {

void did_not_start(std::string_view text) {
    // The pattern is passed through fmt::runtime, so it is checked when it runs and not by the
    // compiler; it has to keep a place for the one text argument.
    std::fputs(fmt::format(fmt::runtime(channel_texts::did_not_start), text).c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace

// Runs on the calling thread and returns only when starting fails or the listener breaks, with the
// reason written to stderr.
void serve_agent_channel(platform::App app) {
    auto listener = bind_agent_channel();
    if (!listener) return did_not_start(listener.error());
    const auto dir = app_base::app_dir();
    if (!dir) return did_not_start(dir.error().text());
    // Published only after the socket is listening, so a bridge that reads the file can connect at
    // once; early connections wait in the backlog.
    if (auto written = publish_agent_channel(*dir, starter_pid(), listener->port); !written)
        return did_not_start(written.error().text());

    const std::uint16_t port = listener->port;
    for (;;) {
        auto accepted = sys::accept_from(listener->socket.get());
        if (!accepted) {
            const int error = accepted.error().code.value();
            // Inside this switch `continue` goes on with the accept loop, so the code after it is
            // reached only with an accepted connection.
            switch (after_accept_error(error)) {
                case AcceptStep::Retry:
                    continue;
                case AcceptStep::Pause:
                    // Gives the system time to free descriptors or memory; without it a lasting
                    // shortage would keep this loop busy.
                    SteadyClock::shared().sleep_for(20ms);
                    continue;
                case AcceptStep::End:
                    return did_not_start(io_error_text(io_error_from_errno(error)));
            }
        }
        sys::Fd connection = std::move(accepted->connection);
        // A second check besides the loopback bind. Leaving the loop body destroys the descriptor,
        // which closes the connection.
        if (!accepted->peer.is_loopback()) continue;  // closed unread
        // The lambda owns the connection and is mutable so that it can move it on. If no thread
        // can be started, the lambda is destroyed and the connection closes with it, while the
        // loop goes on accepting.
        auto task =
            start_thread("tavlin-agent-conn", 0, [app, connection = std::move(connection), port]() mutable {
                handle_channel_connection(app, std::move(connection), port);
            });
        // Serves one connection and holds what it uses; a process that ends closes the connection with it.
        if (task) task->detach();
    }
}

}  // namespace tavlin::agent_channel
