// Fakes for the credential client's tests: an HTTP client that records every POST and answers
// what the test queued, a session source with a fixed sign-in, and a device signer.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "credentials/credential_client.hpp"
#include "credentials/https.hpp"

namespace tavlin::credentials::client_fakes {

// Two ids of equal length that differ in content, so a test can move from one sign-in to another
// and see whether the client notices.
inline const std::string sign_in_a(32, 'a');
inline const std::string sign_in_b(32, 'b');

// One recorded POST. FakeHttp fills it by position, so the order of the members matters, and a
// call that leaves out the last one gets repeatable = false.
struct SentPost {
    std::string url;
    Json body;
    std::optional<std::string> bearer;
    Pairs headers;
    std::uint64_t seconds = 0;
    bool repeatable = false;  // sent as a request that may go twice

    // Compares the name case-sensitively, so a test must spell a header as the client does.
    // Nullopt means it was not sent.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return v;
        return std::nullopt;
    }
};

// A body left out is still an empty JSON object, so answer(401) differs from an answer with no
// body value.
inline HttpResult answer(std::uint16_t status, Json body = Json::object()) {
    return HttpAnswer{status, std::move(body), std::nullopt};
}

// The GET and form calls always fail as transport errors, while the three JSON posts end in
// record(), which keeps the request and picks the answer.
class FakeHttp final : public BlockingHttp {
public:
    HttpResult get_json(std::string_view) override { return std::unexpected(Transport::transport); }
    HttpResult get_json_within(std::string_view, std::uint64_t) override {
        return std::unexpected(Transport::transport);
    }
    HttpResult post_form(std::string_view, const Pairs&) override {
        return std::unexpected(Transport::transport);
    }
    HttpResult post_json_small(std::string_view url, const Json& body,
                               const std::optional<std::string>& bearer, const Pairs& headers,
                               std::uint64_t seconds) override {
        // Small and large posts are logged alike, so a test cannot tell from `sent` which one was
        // used.
        return post_json_large(url, body, bearer, headers, seconds);
    }
    HttpResult post_json_large(std::string_view url, const Json& body,
                               const std::optional<std::string>& bearer, const Pairs& headers,
                               std::uint64_t seconds) override {
        return record({std::string(url), body, bearer, headers, seconds});
    }
    HttpResult post_json_repeatable(std::string_view url, const Json& body,
                                    const std::optional<std::string>& bearer, const Pairs& headers,
                                    std::uint64_t seconds) override {
        return record({std::string(url), body, bearer, headers, seconds, true});
    }

    // Logs the request before choosing an answer, so posts that end in a transport error count
    // too. Queued answers go first, then `otherwise`, then 200 {}. The lock is held while
    // `otherwise` runs, so that function must not call count() or queue() on the same fake.
    HttpResult record(SentPost post) {
        std::lock_guard lock(mutex);
        sent.push_back(std::move(post));
        if (!queued.empty()) {
            HttpResult next = std::move(queued.front());
            queued.pop_front();
            return next;
        }
        if (otherwise) return otherwise(sent.back());
        return answer(200, Json::object());
    }

    void queue(HttpResult r) {
        std::lock_guard lock(mutex);
        queued.push_back(std::move(r));
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return sent.size();
    }

    std::mutex mutex;
    std::vector<SentPost> sent;
    std::deque<HttpResult> queued;
    // The answer once the queue is empty; 200 {} without one.
    std::function<HttpResult(const SentPost&)> otherwise;
};

// Each call is counted before its answer is read, so tests can prove that the source was not asked
// at all.
class FakeSource final : public SessionSource {
public:
    const std::string& origin() const override { return origin_; }
    // Goes through token_with_details(), so this call raises `tokens` as well.
    Result<std::string> token_text() override {
        auto t = token_with_details();
        if (!t) return std::unexpected(t.error());
        return t->token;
    }
    void refresh() override { ++refreshes; }
    Result<SignedToken> token_with_details() override {
        ++tokens;
        std::lock_guard lock(mutex);
        return token;
    }
    PeekedSignIn peek() override {
        ++peeks;
        std::lock_guard lock(mutex);
        return peeked;
    }
    Standing standing(std::string_view) override {
        ++standings;
        std::lock_guard lock(mutex);
        return standing_answer;
    }

    std::mutex mutex;
    // Token and peek agree on sign_in_a and the standing is allowed, so a rig works without setup.
    // A test that changes the sign-in has to set both.
    Result<SignedToken> token = SignedToken{"tok", sign_in_a, std::nullopt};
    PeekedSignIn peeked{PeekedSignIn::Kind::current, sign_in_a};
    Standing standing_answer = Standing::allowed;
    std::atomic<int> tokens{0}, refreshes{0}, peeks{0}, standings{0};

private:
    std::string origin_ = "https://api.tavlin.ai";
};

// Returns the same three headers for any request. The counters are mutable because signing is a
// const call.
class FakeSigner final : public RequestSigner {
public:
    std::optional<Pairs> sign_device_request(std::string_view method, std::string_view url,
                                             ByteView) const override {
        ++signed_count;
        last = std::string(method) + " " + std::string(url);
        return Pairs{
            {"X-Tavlin-Device", "dev-1"}, {"X-Tavlin-Time", "1700000000"}, {"X-Tavlin-Signature", "c2ln"}};
    }
    mutable std::atomic<int> signed_count{0};
    mutable std::string last;
};

// A client over the fakes: pinned sign-in, waits on a fake clock that its pauses advance, notes
// kept in a list.
struct ClientRig {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    // Members are initialized in the order they are declared, so `source` and `http` must stay
    // above this line.
    std::shared_ptr<RemoteCredentialClient> client = new_credential_client(source, http);
    std::vector<Clock::duration> pauses;
    std::vector<std::string> notes;

    ClientRig() {
        client->clock = clock;
        client->client_hooks.sign_in_pin = new_sign_in_pin();
        // Nothing really sleeps: a pause is noted and the clock jumps ahead, so a 90-second wait
        // ends at once. The lambdas hold `this`, so a rig must stay where it was built.
        client->pause = [this](Clock::duration d) {
            pauses.push_back(d);
            clock->advance(d);
        };
        client->diag = [this](std::string_view line) { notes.emplace_back(line); };
    }
};

}  // namespace tavlin::credentials::client_fakes
