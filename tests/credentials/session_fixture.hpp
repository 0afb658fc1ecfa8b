// A fake server and an agent session over it, for the unit tests of the sign-in: the token
// store in memory, state.json's readers as values the test sets, and the Unix clock a number.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.hpp"
#include "credentials/session.hpp"
#include "credentials/tokens.hpp"
#include "support/temp_home.hpp"
#include "tavlin_config.hpp"

namespace tavlin::credentials::testing {

inline const std::string test_origin = std::string("https://") + config::api_host;
inline const std::string sign_in_base = std::string("https://") + config::sign_in_host;

// One request as the fake saw it.
struct SeenRequest {
    std::string method;  // "GET", "FORM" or "JSON"
    std::string url;
    Pairs form;
    Json body;
    std::optional<std::string> bearer;
};

// Answers every request through `answer`; the metadata documents are answered by default.
class FakeHttp final : public BlockingHttp {
public:
    using Handler = std::function<HttpResult(const SeenRequest&)>;

    HttpResult get_json(std::string_view url) override {
        return take({"GET", std::string(url), {}, nullptr, {}});
    }
    HttpResult get_json_within(std::string_view url, std::uint64_t) override { return get_json(url); }
    HttpResult post_form(std::string_view url, const Pairs& pairs) override {
        return take({"FORM", std::string(url), pairs, nullptr, {}});
    }
    HttpResult post_json_large(std::string_view url, const Json& body,
                               const std::optional<std::string>& bearer, const Pairs&,
                               std::uint64_t) override {
        return take({"JSON", std::string(url), {}, body, bearer});
    }
    HttpResult post_json_small(std::string_view url, const Json& body,
                               const std::optional<std::string>& bearer, const Pairs& headers,
                               std::uint64_t seconds) override {
        return post_json_large(url, body, bearer, headers, seconds);
    }

    static HttpAnswer json(std::uint16_t status, Json body) {
        return HttpAnswer{status, std::move(body), std::nullopt, std::nullopt};
    }

    static Json resource_document() {
        return {{"resource", test_origin + "/mcp/credentials"},
                {"authorization_servers", Json::array({sign_in_base})}};
    }
    static Json server_document() {
        return {
            {"authorization_endpoint", std::string("https://") + config::vault_web_host + "/oauth/authorize"},
            {"token_endpoint", sign_in_base + "/oauth/token"},
            {"registration_endpoint", sign_in_base + "/oauth/register"},
            {"revocation_endpoint", sign_in_base + "/oauth/revoke"},
            {"scopes_supported", Json::array({"openid", "credentials"})}};
    }

    // Requests to this URL (no query) answered by `handler` instead.
    void on(std::string url, Handler handler) {
        std::lock_guard lock(mutex_);
        routes_.emplace_back(std::move(url), std::move(handler));
    }
    std::vector<SeenRequest> seen(std::string_view url) const {
        std::lock_guard lock(mutex_);
        std::vector<SeenRequest> out;
        for (const auto& r : seen_)
            if (r.url == url) out.push_back(r);
        return out;
    }

private:
    HttpResult take(SeenRequest request) {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(request);
            for (auto it = routes_.rbegin(); it != routes_.rend(); ++it)
                if (it->first == request.url) {
                    handler = it->second;
                    break;
                }
        }
        if (handler) return handler(request);
        if (request.url == test_origin + "/.well-known/oauth-protected-resource/mcp/credentials")
            return json(200, resource_document());
        if (request.url == sign_in_base + "/.well-known/oauth-authorization-server")
            return json(200, server_document());
        return json(404, Json::object());
    }

    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Handler>> routes_;
    std::vector<SeenRequest> seen_;
};

// An access token shaped as the server's.
inline std::string access_token_with(const Json& claims) {
    return "e30." + base64url_encode(to_bytes(claims.dump())) + ".c2ln";
}

inline std::string client_text_for(std::string id = "client-1", std::uint16_t port = 5000) {
    return client_text(
        ClientRegistration{std::move(id), "http://127.0.0.1:" + std::to_string(port) + "/callback"});
}

inline MarkRead valid_mark(std::string id, bool first = false) {
    return MarkRead{MarkRead::Kind::valid, first, std::move(id)};
}

inline const std::string mark_a = std::string(32, 'a');
inline const std::string mark_b = std::string(32, 'b');
inline const std::string id_1 = std::string(32, '1');
inline const std::string id_2 = std::string(32, '2');

struct SessionFixture {
    // Revocation workers count themselves in `pending`; none may outlive the fixture.
    ~SessionFixture() { await_work(); }
    void await_work() {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pending->in_flight() != 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    test_support::TempDir dir{"tavlin-session-"};
    std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
    std::shared_ptr<TokenStore> store = std::make_shared<MemoryStore>();
    std::shared_ptr<PendingWork> pending = std::make_shared<PendingWork>();

    // state.json as the session reads it.
    std::mutex mutex;
    MarkRead mark = valid_mark(mark_a);
    bool origin_left = false;
    app_base::PersonMatch person = app_base::PersonMatch::matches;
    std::optional<std::string> device_person = "digest";
    std::atomic<double> unix_time{1'700'000'000.0};

    SessionSettings settings() {
        SessionSettings s;
        s.origin = test_origin;
        s.sign_in_hosts = {config::sign_in_host, config::api_host};
        s.page_hosts = {config::sign_in_host, config::api_host, config::vault_web_host};
        s.client_name = "Tavlin Zuzid agent tools";
        s.data_dir = dir.path() / "data";
        s.mark_source = [this] {
            std::lock_guard lock(mutex);
            return mark;
        };
        s.origin_left = [this] { return origin_left; };
        s.person_check = [this](std::string_view) { return person; };
        s.device_person = [this] {
            std::lock_guard lock(mutex);
            return device_person;
        };
        s.http = http;
        s.clock = std::shared_ptr<Clock>(&SteadyClock::shared(), [](Clock*) {});
        s.unix_clock = [this] { return unix_time.load(); };
        s.pending = pending.get();
        return s;
    }

    std::shared_ptr<AgentSession> session() { return make_agent_session(settings(), store).value(); }
    // A session whose waits go through `clock`.
    std::shared_ptr<AgentSession> session_on(std::shared_ptr<Clock> clock) {
        SessionSettings s = settings();
        s.clock = std::move(clock);
        return make_agent_session(std::move(s), store).value();
    }

    void set_mark(MarkRead m) {
        std::lock_guard lock(mutex);
        mark = std::move(m);
    }

    // A usable kept sign-in pinned to mark_a.
    KeptSignIn kept(std::string refresh = "refresh-1") {
        KeptSignIn k;
        k.client = client_text_for();
        k.refresh = std::move(refresh);
        k.sign_in = id_1;
        k.agent_tools_mark = mark_a;
        return k;
    }
    void keep(const KeptSignIn& k) {
        ASSERT_TRUE(store->replace_if(test_origin, store->read(test_origin).value(), k).value());
    }

    RetiredMarkers markers() {
        return RetiredMarkers{dir.path() / "data" / texts::retired_dir, test_origin, &RealFileOps::shared()};
    }

    // The token endpoint answers `answers` in turn (the last one from then on).
    void token_answers(std::vector<HttpResult> answers) {
        auto queue = std::make_shared<std::deque<HttpResult>>(answers.begin(), answers.end());
        auto mutex_ = std::make_shared<std::mutex>();
        http->on(sign_in_base + "/oauth/token", [queue, mutex_](const SeenRequest&) {
            std::lock_guard lock(*mutex_);
            HttpResult next = queue->front();
            if (queue->size() > 1) queue->pop_front();
            return next;
        });
    }
    static HttpResult granted(std::string access, std::optional<std::string> refresh,
                              Json expires_in = 3600) {
        Json body = {{"access_token", std::move(access)}, {"token_type", "Bearer"}};
        if (!expires_in.is_null()) body["expires_in"] = expires_in;
        if (refresh) body["refresh_token"] = *refresh;
        return FakeHttp::json(200, body);
    }
    std::vector<SeenRequest> token_requests() const { return http->seen(sign_in_base + "/oauth/token"); }
};

// The value of a form field of a request.
inline std::string form_value(const SeenRequest& r, std::string_view name) {
    for (const auto& [k, v] : r.form)
        if (k == name) return v;
    return {};
}

}  // namespace tavlin::credentials::testing
