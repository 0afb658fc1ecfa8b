#include "terminal_safety/terminal_assist.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/text.hpp"
#include "terminal/command_runner.hpp"
#include "terminal_safety/ai_run_fakes.hpp"

namespace tavlin::terminal_safety {
namespace {

Json ask(Json changes = Json::object()) {
    Json request = {{"mode", "default"},
                    {"model", "veskan/small-1"},
                    {"question", "  why did it fail?  "},
                    {"window", {{"seq", 7}, {"text", "make: *** [all] Error 1"}, {"hidden", Json::array()}}}};
    for (auto& [pointer, value] : changes.items()) {
        if (value.is_null())
            request[Json::json_pointer(pointer).parent_pointer()].erase(Json::json_pointer(pointer).back());
        else
            request[Json::json_pointer(pointer)] = value;
    }
    return request;
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(TerminalAssist, ChecksTheQuestionBeforeSendingIt) {
    struct Case {
        const char* name;
        Json changes;
        bool accepted;
    };
    const Case cases[] = {
        {"as the page sends it", Json::object(), true},
        {"a fifth key", {{"/extra", 1}}, false},
        {"a window without hidden", {{"/window/hidden", nullptr}}, false},
        {"a window with a fourth key", {{"/window/more", 1}}, false},
        {"seq -1", {{"/window/seq", -1}}, false},
        {"seq 1.5", {{"/window/seq", 1.5}}, false},
        {"seq 0", {{"/window/seq", 0}}, true},
        {"16,384 bytes", {{"/window/text", std::string(16384, 'a')}}, true},
        {"16,385 bytes", {{"/window/text", std::string(16385, 'a')}}, false},
        {"an unknown kind", {{"/window/hidden", {"secret", "password"}}}, false},
        {"kinds repeated", {{"/window/hidden", {"jwt", "jwt"}}}, true},
        {"explain", {{"/mode", "explain"}}, true},
        {"Default", {{"/mode", "Default"}}, false},
        {"a model of 128 bytes", {{"/model", std::string(128, 'm')}}, true},
        {"a model of 129 bytes", {{"/model", std::string(129, 'm')}}, false},
        {"a model beginning with -", {{"/model", "-m"}}, false},
        {"a model beginning with /", {{"/model", "/m"}}, false},
        {"a model with a space", {{"/model", "m 1"}}, false},
        {"a blank question", {{"/question", " \t "}}, false},
        {"2000 characters", {{"/question", repeated("é", 2000)}}, true},
        {"2001 characters", {{"/question", repeated("é", 2001)}}, false},
        {"a question that is no text", {{"/question", 5}}, false},
    };
    for (const auto& c : cases) {
        const auto body = assist_body(ask(c.changes));
        EXPECT_EQ(body.has_value(), c.accepted) << c.name;
        if (!body) {
            EXPECT_EQ(
                body.error(),
                failure(
                    "body_invalid",
                    "Send the question, the mode, the model and the host's redacted window — nothing else."))
                << c.name;
        }
    }
}

TEST(TerminalAssist, SendsTheWindowRedactedAgain) {
    const auto body =
        assist_body(ask({{"/window/text", "key AKIAIOSFODNN7EXAMPLE here"}, {"/window/hidden", {"jwt"}}}));
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)["question"], "why did it fail?");
    EXPECT_EQ((*body)["window"]["seq"], 7);
    EXPECT_EQ((*body)["window"]["text"], "key ‹hidden:secret› here");
    EXPECT_EQ((*body)["window"]["hidden"], (Json{"secret", "jwt"}));

    // Masks may lengthen the text: it is cut back from the front, at a character.
    const std::string tail = keep_window_tail("é" + std::string(16383, 'a'));
    EXPECT_EQ(tail, std::string(16383, 'a'));
    EXPECT_TRUE(utf8_valid(tail));
    EXPECT_EQ(keep_window_tail("abc"), "abc");
    EXPECT_EQ(union_hidden_kinds({"typed_secret", "jwt"}, {"secret", "jwt"}),
              (std::vector<std::string>{"secret", "jwt", "typed_secret"}));
}

TEST(TerminalAssist, AsksForModelsOnceMoreOnlyWhenTheBodyWasRefused) {
    for (const std::string code : {"body_invalid", "cvn_unreachable"}) {
        std::vector<Json> bodies;
        const auto answer = assist_models([&](std::string_view path, const Json& body) -> Result<Json> {
            EXPECT_EQ(path, "/vault/desktop/terminal/assist/models");
            bodies.push_back(body);
            if (bodies.size() == 1) return std::unexpected(failure(code, "no"));
            return Json{{"models", Json::array()}, {"default", "m"}};
        });
        if (code == "body_invalid") {
            EXPECT_EQ(bodies, (std::vector<Json>{{{"cvn", "veskan"}}, Json::object()}));
            EXPECT_TRUE(answer.has_value());
        } else {
            EXPECT_EQ(bodies, (std::vector<Json>{{{"cvn", "veskan"}}}));
            EXPECT_EQ(answer.error().code, code);
        }
    }
}

// A session whose program records its raw input in `file` once it printed "ready".
struct Recorder {
    Recorder(terminal::SessionTable& table, const std::string& id, bool local, std::size_t bytes)
        : path(std::filesystem::temp_directory_path() / ("tavlin-paste-" + std::to_string(::getpid()) + id)) {
        session = test::enter_session(table, id, local);
        const std::string script = "stty raw -echo; echo ready; head -c " + std::to_string(bytes) + " > '" +
                                   path.string() + "'; echo done";
        auto child = ssh::PtySpawner().spawn_in_pty({"/bin/sh", "-c", script}, 80, 24);
        EXPECT_TRUE(child.has_value());
        session->child.emplace(std::move(*child));
        EXPECT_TRUE(await("ready"));
    }
    ~Recorder() { std::filesystem::remove(path); }
    bool await(std::string_view word) {
        auto reader = terminal::clone_reader(*session->child);
        if (!reader) return false;
        std::string seen;
        char buffer[256];
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen.find(word) == std::string::npos && std::chrono::steady_clock::now() < until) {
            // The master turns non-blocking with the first write to the session.
            pollfd ready{reader->fd(), POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            auto got = reader->read(buffer);
            if (!got && got.error().code == std::errc::resource_unavailable_try_again) continue;
            if (!got || *got == 0) return false;
            seen.append(buffer, *got);
        }
        return seen.find(word) != std::string::npos;
    }
    std::string written() {
        EXPECT_TRUE(await("done"));
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::path path;
    std::shared_ptr<terminal::TerminalSession> session;
};

TEST(TerminalSuggestion, PastesTheLineAfterReportingIt) {
    auto calls = std::make_shared<test::ScriptedCalls>();
    terminal::SessionTable table(std::nullopt, calls);

    Recorder local(table, "l-1", true, 18);
    ASSERT_TRUE(run_suggestion(table, "l-1", "ls -la").has_value());
    EXPECT_EQ(local.written(), "\x1b[200~ls -la\x1b[201~");
    EXPECT_TRUE(calls->suggestions.empty());

    Recorder server(table, "t-1", false, 19);
    calls->suggestion_answer = std::unexpected(failure("cvn_unreachable", "Corvane could not be reached"));
    EXPECT_EQ(run_suggestion(table, "t-1", "rm -rf /tmp/x").error().code, "cvn_unreachable");
    calls->suggestion_answer = {};
    ASSERT_TRUE(run_suggestion(table, "t-1", "ls -la").has_value());
    // Only the second reached the terminal, and with its carriage return.
    EXPECT_EQ(server.written(), "\x1b[200~ls -la\x1b[201~\r");
    ASSERT_EQ(calls->suggestions.size(), 2u);
    EXPECT_EQ(calls->suggestions[1],
              (Json{{"session_id", "t-1"},
                    {"program", "ls"},
                    {"sha256", "1de700c29687cae34561545f50d3c8b3d9afe88e04cc11069f8a6dc6e4ce9464"},
                    {"length", 6}}));
}

TEST(TerminalSuggestion, RefusesWhatIsNotOneLine) {
    auto calls = std::make_shared<test::ScriptedCalls>();
    terminal::SessionTable table(std::nullopt, calls);
    test::enter_session(table, "t-1", false);
    const Failure refused = failure("body_invalid", "A suggestion is one line of at most 4096 bytes.");
    struct Case {
        std::string suggestion;
        bool accepted;
    };
    const Case cases[] = {
        {std::string(4096, 'a'), true},
        {std::string(4097, 'a'), false},
        {"ls\n", false},
        {"ls\t-l", false},
        {"a\x1b[31m", false},
        {"a\x7f", false},
        {"   ", false},
        {"  ls é  ", true},
    };
    for (const auto& c : cases) {
        const auto ran = run_suggestion(table, "t-1", c.suggestion);
        EXPECT_EQ(ran.has_value(), c.accepted) << c.suggestion.size();
        if (!ran) {
            EXPECT_EQ(ran.error(), refused);
        }
    }
    EXPECT_EQ(calls->suggestions.size(), 2u);
    EXPECT_EQ(calls->suggestions[1]["program"], "ls");
    EXPECT_EQ(run_suggestion(table, "t-9", "ls").error(),
              failure("not_found", "That terminal session has ended."));
}

}  // namespace
}  // namespace tavlin::terminal_safety
