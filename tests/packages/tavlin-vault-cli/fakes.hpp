// What the machine client's tests run it on: a wire that answers from a script and records every
// request, and a clock whose sleeps pass at once.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "tavlin-vault-cli/src/files/machine_upload.hpp"

namespace tavlin::test_support {

using vault_cli::MachineRequest;
using vault_cli::MachineWire;
using vault_cli::Method;
using vault_cli::Outcome;
using vault_cli::RawAnswer;

// A clock whose sleeps pass at once: time moves only by sleeping, or when a test says so.
class InstantClock final : public Clock {
public:
    time_point now() const override { return now_; }
    bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, time_point deadline,
                    const std::function<bool()>& pred) override {
        if (deadline > now_) now_ = deadline;
        return pred();
    }
    void advance(duration d) { now_ += d; }

private:
    time_point now_{std::chrono::hours(24)};
};

// A request as the wire saw it, with the time it was sent.
struct SentRequest {
    Method method;
    std::string url;
    std::string authorization;
    std::string content_type;
    std::string body;
    std::uint64_t limit_seconds;
    Clock::time_point at;
};

// Answers each request with the next scripted outcome (the last one again once they run out);
// each call takes `call_time` on the clock.
class FakeWire final : public MachineWire {
public:
    explicit FakeWire(Clock& clock) : clock_(clock) {}

    Outcome<RawAnswer> send(const MachineRequest& request) override {
        sent.push_back({request.method, std::string(request.url), std::string(request.authorization),
                        std::string(request.content_type), std::string(text_view(request.body)),
                        request.limit_seconds, clock_.now()});
        if (auto* instant = dynamic_cast<InstantClock*>(&clock_)) instant->advance(call_time);
        if (script.empty()) return std::unexpected(std::string("transport"));
        Outcome<RawAnswer> next = script.front();
        if (script.size() > 1) script.pop_front();
        return next;
    }

    // Queues an answer of `status` with that body.
    FakeWire& then(std::uint16_t status, std::string_view body) {
        script.push_back(RawAnswer{status, SecretText(body)});
        return *this;
    }
    FakeWire& then_fail(std::string word) {
        script.push_back(std::unexpected(std::move(word)));
        return *this;
    }

    std::deque<Outcome<RawAnswer>> script;
    std::vector<SentRequest> sent;
    Clock::duration call_time{};

private:
    Clock& clock_;
};

}  // namespace tavlin::test_support
