// Calling page commands the way the shell hands them to the registry, without an event loop, and
// catching their answers from whatever thread gives them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "platform/shell.hpp"

namespace tavlin::test_support {

// Where one call's answers land; counts them, keeps the first.
class AnswerBox : public std::enable_shared_from_this<AnswerBox> {
public:
    platform::Answerer::Sink sink() {
        return [self = shared_from_this()](platform::Answer a) {
            {
                std::lock_guard lock(self->mutex_);
                ++self->count_;
                if (!self->answer_) self->answer_ = std::move(a);
            }
            self->arrived_.notify_all();
        };
    }

    std::optional<platform::Answer> answer() const {
        std::lock_guard lock(mutex_);
        return answer_;
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // Waits for the answer of an async command; none if it takes longer than any command here may.
    std::optional<platform::Answer> wait() const {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return answer_.has_value(); });
        return answer_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::optional<platform::Answer> answer_;
    int count_ = 0;
};

// A call from the main window's page; `args` as the page passed them (null: nothing passed).
inline platform::PageCall page_call(std::string command, nlohmann::json args,
                                    const std::shared_ptr<AnswerBox>& box,
                                    std::optional<std::string> raw = std::nullopt) {
    platform::Answerer answerer(box->sink(), command);
    return platform::PageCall{std::move(command), std::move(args), std::move(raw), "main",
                              std::move(answerer)};
}

}  // namespace tavlin::test_support
