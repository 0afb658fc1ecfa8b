// The control port of the Corvane stand-in (tests/corvane/corvane.py), for suites that run under
// tests/corvane/fixture.py. Outside that fixture there is no stand-in and the suites skip (their
// CTest entries fail on a skip, so a run that tested nothing is never green).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/curl_setup.hpp"
#include "core/json.hpp"

namespace tavlin::credentials::testing {

class CorvaneControl {
public:
    // None when no stand-in runs for this process.
    static std::optional<CorvaneControl> from_env() {
        const char* control = std::getenv("TAVLIN_TEST_CORVANE_CONTROL");
        if (control == nullptr || *control == '\0') return std::nullopt;
        return CorvaneControl(control);
    }

    // The control call's answer; a failed call fails the test and answers null.
    Json get(std::string_view path) const { return call(path, nullptr); }
    Json post(std::string_view path, const Json& body = Json::object()) const { return call(path, &body); }

    Json state() const { return get("/state"); }
    std::string host(std::string_view role) const { return state()["hosts"].value(std::string(role), ""); }
    // "https://<api host>": the server origin of the agent tools and of the desktop API.
    std::string api_origin() const { return "https://" + host("api"); }
    std::uint16_t https_port() const { return state()["https_port"].get<std::uint16_t>(); }

    // Scripts the answer of `path` on the API host (see corvane.py, POST /script): the members of
    // `answer` say what it answers and how.
    void script(std::string_view path, Json answer) const {
        answer["path"] = std::string(path);
        if (!answer.contains("host")) answer["host"] = "api";
        post("/script", answer);
    }

    // The request log, oldest first.
    std::vector<Json> log() const {
        const Json answer = get("/log");
        std::vector<Json> entries;
        if (answer.contains("entries")) entries.assign(answer["entries"].begin(), answer["entries"].end());
        return entries;
    }

private:
    explicit CorvaneControl(std::string control) : control_(std::move(control)) {}

    std::string url(std::string_view path) const { return control_ + std::string(path); }

    // Plain libcurl rather than the client under test, and no limit on the answer: the log holds
    // whole request bodies.
    Json call(std::string_view path, const Json* body) const {
        if (!curl_ready()) {
            ADD_FAILURE() << "libcurl did not start: " << curl_setup().error();
            return nullptr;
        }
        const CurlApi& lib = curl();
        CURL* h = lib.easy_init();
        if (h == nullptr) {
            ADD_FAILURE() << "no curl handle";
            return nullptr;
        }
        const std::string target = url(path);
        const std::string sent = body ? body->dump() : std::string();
        std::string received;
        curl_slist* headers = lib.slist_append(nullptr, "Content-Type: application/json");
        lib.easy_setopt(h, CURLOPT_URL, target.c_str());
        lib.easy_setopt(h, CURLOPT_NOPROXY, "*");
        lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        lib.easy_setopt(h, CURLOPT_TIMEOUT, 30L);
        if (body) {
            lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
            lib.easy_setopt(h, CURLOPT_POSTFIELDS, sent.c_str());
            lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent.size()));
        }
        lib.easy_setopt(h, CURLOPT_WRITEDATA, &received);
        lib.easy_setopt(
            h, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* out) {
                static_cast<std::string*>(out)->append(data, size * n);
                return size * n;
            });
        const CURLcode code = lib.easy_perform(h);
        long status = 0;
        lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        lib.slist_free_all(headers);
        lib.easy_cleanup(h);
        if (code != CURLE_OK) {
            ADD_FAILURE() << "control " << path << ": " << lib.easy_strerror(code);
            return nullptr;
        }
        Json answer = Json::parse(received, nullptr, false);
        if (status != 200 || answer.is_discarded()) {
            ADD_FAILURE() << "control " << path << " answered " << status << " " << received;
            return nullptr;
        }
        return answer;
    }

    std::string control_;
};

// The value of the first header of this name (any case) in a log entry's "headers".
inline std::optional<std::string> logged_header(const Json& entry, std::string_view name) {
    for (const Json& pair : entry.value("headers", Json::array())) {
        const std::string key = pair.at(0).get<std::string>();
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(a) == std::tolower(b);
            }))
            return pair.at(1).get<std::string>();
    }
    return std::nullopt;
}

// Skips the test when no stand-in runs; call first in SetUp.
#define TAVLIN_NEEDS_CORVANE(control)                                                            \
    do {                                                                                         \
        control = ::tavlin::credentials::testing::CorvaneControl::from_env();                    \
        if (!control) GTEST_SKIP() << "needs the Corvane stand-in: run through its CTest entry"; \
        control->post("/reset");                                                                 \
    } while (0)

}  // namespace tavlin::credentials::testing
