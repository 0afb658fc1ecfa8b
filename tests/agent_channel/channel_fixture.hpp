// A desktop of the headless shell with its loop running, the channel's state under a fake clock
// and fake Unix time, the memory key store and a HOME of the test's own: what the routes of the
// agent channel need to run in a unit test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "agent_channel/channel.hpp"
#include "agent_channel/store.hpp"
#include "core/json.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/key_store.hpp"
#include "support/temp_home.hpp"

namespace tavlin::agent_channel {

using namespace std::chrono_literals;

// Satisfies the shell's host interface with callbacks that do nothing; ready reports success.
// Tests built on it reach the channel through App and direct calls, not through page calls.
struct ChannelTestHost : platform::ShellHost {
    platform::ShellResult ready() override { return {}; }
    void page_call(platform::PageCall) override {}
    void window_event(const std::string&, const platform::WindowEvent&) override {}
    void tray_menu(const std::string&, const std::string&) override {}
    void tray_icon(const std::string&, platform::TrayIconEvent) override {}
    void second_instance(std::vector<std::string>, std::string) override {}
    void run_event(const platform::RunEvent&) override {}
};

// Runs the shell's loop on a second thread so that the test's own thread is free to block on
// pairing calls. Time moves only when a test changes clock_ or unix_time_.
class ChannelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ShellConfig config;
        config.windows = {platform::WindowSpec{.label = "main", .visible = false}};
        ASSERT_TRUE(shell_->build(config, host_));
        // Started only after build has succeeded, since the loop runs the shell that build sets
        // up.
        loop_ = std::jthread([this] { shell_->run(); });
        const char* old = std::getenv("TAVLIN_KEY_STORE");
        // Copied into a string because setenv may invalidate the pointer from getenv. An empty
        // optional means the variable was unset, which TearDown restores as unset, not as empty.
        old_keys_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("TAVLIN_KEY_STORE", "memory", 1);
        channel_->clock = &clock_;
        channel_->unix_time = [this] { return unix_time_.load(); };
        app_.manage(channel_);
        // The listener may run on another thread than the test's, so a test must hold mutex_ when
        // it reads prompts_.
        app_.listen("agent-channel-prompt", [this](platform::App&, const std::string& payload) {
            std::lock_guard g(mutex_);
            prompts_.push_back(payload);
        });
    }
    // Quitting comes first, since the join waits for run to return. The join must happen here:
    // mutex_ and prompts_ are declared after loop_ and so would be destroyed before it.
    void TearDown() override {
        shell_->quit();
        loop_.join();
        if (old_keys_)
            ::setenv("TAVLIN_KEY_STORE", old_keys_->c_str(), 1);
        else
            ::unsetenv("TAVLIN_KEY_STORE");
    }

    StatusBody start(std::string client, std::string name = "Bridge", std::string code = "123456") {
        Json body = Json::object();
        body["client_id"] = client;
        body["name"] = name;
        body["code"] = code;
        return start_pairing(app_, *channel_, *write_json(body));
    }
    StatusBody finish(const std::string& id, std::string code = "123456") {
        Json body = Json::object();
        body["pairing_request"] = id;
        body["code"] = code;
        return finish_pairing(app_, *channel_, *write_json(body));
    }
    // Opens the answer unchecked, so it fits only a start that succeeded.
    static std::string id_of(const StatusBody& started) {
        return parse_json<Json>(started.body)->at("pairing_request").get<std::string>();
    }
    // Falls back to the whole body when there is no code, so a failed comparison shows what was
    // answered.
    static std::string code_of(const StatusBody& answer) {
        const auto v = parse_json<Json>(answer.body);
        return v && v->contains("code") ? v->at("code").get<std::string>() : answer.body;
    }
    // Reads what was saved under the test's HOME, not the channel's state in memory, and holds the
    // access lock while loading.
    AgentStore stored() {
        const auto dir = home_.path() / ".local/share/ai.tavlin.vault";
        const auto lock = lock_agent_access(dir);
        auto loaded = load_agent_store(*platform::make_default_key_store(), dir, false);
        EXPECT_TRUE(loaded);
        return loaded ? loaded->store : AgentStore{};
    }
    // Finishes on a thread while the test answers, once the finish waits on the clock.
    StatusBody finish_answered(const std::string& id, bool allow) {
        auto waiting = std::async(std::launch::async, [&] { return finish(id); });
        // Without this wait the answer could arrive before the finish is waiting for it.
        clock_.await_waiters(1);
        EXPECT_TRUE(agent_channel_answer(id, allow, *channel_));
        return waiting.get();
    }

    // Declared first, so the test's HOME is in place before the other members are built and
    // outlasts them.
    test_support::TempHome home_{"tavlin-channel-"};
    std::optional<std::string> old_keys_;
    FakeClock clock_;
    std::atomic<std::uint64_t> unix_time_{1'800'000'000};
    std::shared_ptr<Channel> channel_ = std::make_shared<Channel>();
    std::shared_ptr<platform::headless::HeadlessShell> shell_ =
        std::make_shared<platform::headless::HeadlessShell>();
    ChannelTestHost host_;
    platform::App app_{shell_};
    std::jthread loop_;
    std::mutex mutex_;
    std::vector<std::string> prompts_;
};

}  // namespace tavlin::agent_channel
