// The running application as a bridge test plays it behind the door: each ask is recorded, and
// answered by its op; an op with no answer plays "no application runs".
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/modes.hpp"

namespace tavlin::test_support {

class FakeAppChannel final : public bridge::AppChannel {
public:
    std::optional<Json> app_channel_ask(const Json& ask, std::chrono::seconds limit) override {
        bridge::AppCallResult result = app_channel_call(ask, limit);
        if (result.kind != bridge::AppCallResult::Kind::answer) return std::nullopt;
        return result.answer;
    }
    bridge::AppCallResult app_channel_call(const Json& ask, std::chrono::seconds limit) override {
        std::lock_guard lock(mutex);
        asks.push_back(ask);
        limits.push_back(limit);
        const auto it = answers.find(ask.value("op", ""));
        if (it == answers.end()) return {bridge::AppCallResult::Kind::no_app, nullptr};
        return it->second;
    }

    // `op` is answered with `answer` from now on.
    void reply(const std::string& op, Json answer) {
        std::lock_guard lock(mutex);
        answers[op] = {bridge::AppCallResult::Kind::answer, std::move(answer)};
    }
    // `op` reaches the application, and the exchange breaks off.
    void fail(const std::string& op) {
        std::lock_guard lock(mutex);
        answers[op] = {bridge::AppCallResult::Kind::failed, nullptr};
    }

    std::mutex mutex;
    std::map<std::string, bridge::AppCallResult> answers;
    std::vector<Json> asks;
    std::vector<std::chrono::seconds> limits;
};

}  // namespace tavlin::test_support
