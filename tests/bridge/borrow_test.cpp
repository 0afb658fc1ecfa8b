/*
 * Checks the bridge's talk with the application at two levels. The DoorChannel tests run the real
 * channel against a Unix socket served by a background thread and check whether an exchange ends
 * as an answer, a failure or no application. Most of the rest put a FakeAppChannel into a
 * BridgeContext, script a reply for an op before the call that asks it, then compare the result
 * with the asks and time limits the fake recorded. The last tests cover the wording shown to
 * people and the credential client of the command modes.
 */
#include "bridge/borrow.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "bridge/calls.hpp"
#include "bridge/host.hpp"
#include "bridge/mcp.hpp"
#include "core/sys.hpp"
#include "credentials/sign_in_mark.hpp"
#include "ssh/credential_calls.hpp"
#include "support/fake_app_channel.hpp"
#include "support/temp_home.hpp"

namespace tavlin::bridge {
namespace {

using namespace std::chrono_literals;

// A door that serves one connection: it reads the ask line (up to its line feed or the end of
// the stream), then `answer` writes what it likes on the connection before it is closed.
class OneShotDoor {
public:
    using Answer = std::function<void(int fd)>;

    // The socket is bound and listening before the thread starts, so a test may connect as soon as
    // the constructor returns, even if the thread has not reached accept4 yet. The connection
    // closes when the thread's function returns, after the answer is written.
    explicit OneShotDoor(Answer answer) : dir_("tavlin-door-") {
        path_ = dir_.path() / "agent-bridge.sock";
        listener_ = sys::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Zeroed, so the path copied in below without its terminating zero still ends in one.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.c_str(), path_.native().size());
        // ADD_FAILURE is used because the fatal ASSERT macros return from the function, which a
        // constructor does not allow.
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_.get(), 4) != 0)
            ADD_FAILURE() << "no door";
        served_ = std::async(std::launch::async, [this, answer = std::move(answer)] {
            sys::Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            std::string ask;
            char c;
            // Reading stops at the line feed, so the door goes on to answer without waiting for
            // the client to close its side. A client that closes early ends the loop as well, and
            // the ask is then whatever arrived.
            while (::read(connection.get(), &c, 1) == 1) {
                ask.push_back(c);
                if (c == '\n') break;
            }
            answer(connection.get());
            return ask;
        });
    }

    const std::filesystem::path& path() const { return path_; }
    // The ask as it arrived.
    std::string ask() { return served_.get(); }

    // The result of the write is ignored because a client may hang up before it has taken the
    // whole answer, as it may with a line over the limit.
    static Answer writes(std::string bytes) {
        return [bytes = std::move(bytes)](int fd) { (void)sys::write_all(fd, bytes); };
    }

private:
    // Declared first and so destroyed last: the directory goes only after the thread has ended and
    // the listener is closed.
    test_support::TempDir dir_;
    std::filesystem::path path_;
    sys::Fd listener_;
    // Declared last and so destroyed first: a future from std::async waits for its thread, which
    // still uses listener_. A door that nobody connects to would therefore hang its test in
    // accept4. The result can be taken only once, so a test calls ask() a single time for each
    // door.
    std::future<std::string> served_;
};

TEST(DoorChannel, OneAskOneLineAnswered) {
    // Two lines are written, but the first line feed ends the exchange: the answer is the object
    // with n, and the second line has no effect.
    OneShotDoor door(OneShotDoor::writes("{\"ok\":true,\"n\":1}\n{\"ok\":false}\n"));
    DoorChannel channel(door.path());
    BridgeContext context;
    context.server_origin = "https://api.tavlin.ai";
    const AppCallResult result =
        channel.app_channel_call(build_ask(context, "sign_in_complete", Json{{"id", "x"}}), 5s);
    ASSERT_EQ(result.kind, AppCallResult::Kind::answer);
    EXPECT_EQ(result.answer, Json({{"ok", true}, {"n", 1}}));
    // Keys in ascending byte order, one line.
    EXPECT_EQ(door.ask(),
              "{\"id\":\"x\",\"op\":\"sign_in_complete\",\"origin\":\"https://api.tavlin.ai\"}\n");
}

TEST(DoorChannel, EveryWayAnExchangeEnds) {
    using Kind = AppCallResult::Kind;
    struct Case {
        const char* what;
        std::string answer;
        Kind kind;
    };
    // A missing final line feed and spaces around the value do no harm, and any JSON value counts
    // as an answer here; whether it says ok is for check_app_answer. The long line is
    // door_answer_limit + 2 bytes with its quotes, so the closing quote falls beyond the limit and
    // what was read is not valid JSON. Of the two refusals, only the code not_this_app means that
    // there is no application for this bridge.
    const Case cases[] = {
        {"one line without a line feed, then the end", "  {\"ok\":true}  ", Kind::answer},
        {"a value of another kind", "[1,2]\n", Kind::answer},
        {"an empty line", "\n", Kind::failed},
        {"not JSON", "ok\n", Kind::failed},
        {"not UTF-8", "\"\xff\"\n", Kind::failed},
        {"a line cut at 256 KiB", "\"" + std::string(door_answer_limit, 'a') + "\"\n", Kind::failed},
        {"nothing at all", "", Kind::failed},
        {"the door's refusal of a foreign asker",
         "{\"code\":\"not_this_app\",\"message\":\"This door answers Tavlin Zuzid's own bridge "
         "only.\",\"ok\":false}\n",
         Kind::no_app},
        {"a refusal for another reason", "{\"code\":\"agent_tools_off\",\"ok\":false}\n", Kind::answer},
    };
    // Each case needs a door of its own, since a door serves one connection.
    for (const auto& c : cases) {
        OneShotDoor door(OneShotDoor::writes(c.answer));
        DoorChannel channel(door.path());
        EXPECT_EQ(channel.app_channel_call(Json{{"op", "hello"}}, 5s).kind, c.kind) << c.what;
        EXPECT_EQ(door.ask(), "{\"op\":\"hello\"}\n") << c.what;
    }
}

// A door that answers the moment it accepts and leaves unread, while the ask is too long to be
// sent before it goes: its refusal of a stranger is still read; nothing else is taken.
TEST(DoorChannel, ARefusalGivenBeforeTheAskWasSentIsNoApp) {
    using Kind = AppCallResult::Kind;
    // An ok answer proves nothing when the ask never got through whole, so it counts as failed.
    // The refusal holds whatever was asked, so it still counts.
    const std::pair<std::string, Kind> cases[] = {
        {"{\"code\":\"not_this_app\",\"message\":\"This door answers Tavlin Zuzid's own bridge "
         "only.\",\"ok\":false}\n",
         Kind::no_app},
        {"{\"ok\":true}\n", Kind::failed},
    };
    for (const auto& [answer, kind] : cases) {
        // The listener is set up by hand because a OneShotDoor reads the ask before it answers,
        // and this door must not read at all.
        test_support::TempDir dir("tavlin-door-");
        const auto path = dir.path() / "agent-bridge.sock";
        sys::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.native().size());
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::listen(listener.get(), 4), 0);
        auto door = std::async(std::launch::async, [&listener, answer = answer] {
            sys::Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            (void)sys::write_all(connection.get(), answer);
        });
        // The pad is 4 << 20 = 4,194,304 bytes, far more than a socket buffer holds by default, so
        // the channel is still sending when the door closes.
        const Json ask{{"op", "hello"}, {"pad", std::string(4 << 20, 'x')}};
        EXPECT_EQ(DoorChannel(path).app_channel_call(ask, 5s).kind, kind) << answer;
        door.get();
    }
}

TEST(DoorChannel, NobodyThereIsNoApp) {
    test_support::TempDir dir("tavlin-door-");
    // The directory exists but no socket was bound in it. The same outcome shows in two forms:
    // app_channel_call reports the kind no_app, and app_channel_ask gives an empty optional.
    DoorChannel channel(dir.path() / "agent-bridge.sock");
    EXPECT_EQ(channel.app_channel_call(Json{{"op", "hello"}}, 3s).kind, AppCallResult::Kind::no_app);
    EXPECT_EQ(channel.app_channel_ask(Json{{"op", "hello"}}, 3s), std::nullopt);
    // A path too long for a socket address cannot have an application behind it.
    DoorChannel too_long(dir.path() / std::string(120, 'x'));
    // A Unix socket address on Linux has room for 108 bytes, so a name of 120 characters cannot
    // fit even before the directory is added.
    EXPECT_EQ(too_long.app_channel_call(Json{{"op", "hello"}}, 3s).kind, AppCallResult::Kind::no_app);
}

TEST(DoorChannel, ASilentDoorFailsAtTheLimitAndAZeroLimitSendsNothing) {
    std::promise<void> release;
    // Shared because the lambda is stored in a std::function, which must be copyable, and a plain
    // future is not.
    auto released = release.get_future().share();
    OneShotDoor door([released](int) { released.wait(); });
    DoorChannel channel(door.path());
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.app_channel_call(Json{{"op", "hello"}}, 1s).kind, AppCallResult::Kind::failed);
    // The bound is 900 ms and not the full second, which leaves some room for rounding in the
    // wait; a channel that gave up at once would still be caught.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 900ms);
    // This must come before door.ask(), which waits for the thread: the thread sits in
    // released.wait() until the promise is kept.
    release.set_value();
    EXPECT_EQ(door.ask(), "{\"op\":\"hello\"}\n");

    OneShotDoor unused(OneShotDoor::writes("{\"ok\":true}\n"));
    // A limit of zero fails before connecting. The next ask proves it: this door serves a single
    // connection, and it still has that one left to answer the 3 s ask.
    EXPECT_EQ(DoorChannel(unused.path()).app_channel_call(Json{{"op", "hello"}}, 0s).kind,
              AppCallResult::Kind::failed);
    // Let the door's thread end: this ask reaches it.
    EXPECT_EQ(DoorChannel(unused.path()).app_channel_call(Json{{"op", "hello"}}, 3s).kind,
              AppCallResult::Kind::answer);
}

TEST(DoorChannel, ThePathIsInTheDataDirectory) {
    // Moves the home directory to a temporary one, so the path is checked without touching the
    // real data directory.
    test_support::TempHome home("tavlin-door-home-");
    EXPECT_EQ(door_socket_path(), home.path() / ".local/share/ai.tavlin.vault/agent-bridge.sock");
    // The factory returns the general channel type; the cast shows that it made a DoorChannel and
    // gives access to its path.
    const auto channel = std::dynamic_pointer_cast<DoorChannel>(make_app_channel());
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->path(), *door_socket_path());
}

// ---- asks and answers ----------------------------------------------------------------------

struct Bridge {
    // Both members are already built when this body runs, although they are declared below it. The
    // context shares the fake with the test, so replies scripted later through app still reach it.
    Bridge() {
        context->server_origin = "https://api.tavlin.ai";
        context->client_name = "Tavlin Zuzid on desk";
        context->app_channel = app;
    }
    std::shared_ptr<test_support::FakeAppChannel> app = std::make_shared<test_support::FakeAppChannel>();
    std::shared_ptr<BridgeContext> context = std::make_shared<BridgeContext>();
};

TEST(BuildAsk, MergesAnObjectAndDropsAnythingElse) {
    BridgeContext context;
    context.server_origin = "o";
    // The op given as the argument wins over the one in the extra object, so "other" is lost,
    // while sign_in is carried along. An array is not an object and leaves just op and origin.
    EXPECT_EQ(build_ask(context, "confirm", Json{{"sign_in", "s"}, {"op", "other"}}),
              Json({{"op", "confirm"}, {"origin", "o"}, {"sign_in", "s"}}));
    EXPECT_EQ(build_ask(context, "hello", Json::array({1})), Json({{"op", "hello"}, {"origin", "o"}}));
    EXPECT_EQ(build_ask(context, "hello", Json::array({1})).dump(), "{\"op\":\"hello\",\"origin\":\"o\"}");
    // Without a channel nothing is asked.
    EXPECT_EQ(ask_app(context, "hello", Json::object(), 3s), std::nullopt);
}

TEST(CheckAppAnswer, OkTrueOnly) {
    struct Case {
        Json answer;
        std::optional<Failure> failure;
    };
    const Failure unexpected{"unavailable", "Tavlin Zuzid did not answer as expected."};
    // Only the boolean true passes; the text "true" and the number 1 are refused. In a refusal
    // code and message are filled in separately: a missing code becomes unavailable and a missing
    // message the standard sentence, but an empty code that is present stays empty.
    const Case cases[] = {
        {{{"ok", true}}, std::nullopt},
        {{{"ok", "true"}}, unexpected},
        {{{"ok", 1}}, unexpected},
        {Json::array(), unexpected},
        {{{"ok", false}, {"code", "agent_tools_off"}, {"message", "Off."}},
         Failure{"agent_tools_off", "Off."}},
        {{{"ok", false}, {"code", ""}}, Failure{"", "Tavlin Zuzid did not answer as expected."}},
        {{{"ok", false}, {"message", "Why."}}, Failure{"unavailable", "Why."}},
    };
    for (const auto& c : cases) {
        const auto checked = check_app_answer(c.answer);
        if (c.failure) {
            EXPECT_EQ(checked.error(), *c.failure) << c.answer;
        } else {
            EXPECT_EQ(checked.value(), c.answer);
        }
    }
}

// ---- the sign-in through the application ---------------------------------------------------------

TEST(SignInViaApp, TheApplicationBeginsAndFinishesIt) {
    Bridge b;
    b.app->reply("sign_in_begin",
                 {{"ok", true}, {"joined", true}, {"id", "si-1"}, {"url", "https://tavlin.ai/a"}});
    b.app->reply("sign_in_complete", {{"ok", true}});
    auto pending = sign_in_via_app(*b.context);
    ASSERT_TRUE(pending) << failure_text(pending.error());
    // The joined flag of the begin answer is kept in the context, where later steps can read it.
    EXPECT_TRUE(b.context->joined.load());
    EXPECT_EQ(pending->address(), "https://tavlin.ai/a");
    // Finishing sends the id from the begin answer back to the application and waits up to 720 s,
    // which is 12 minutes, where beginning gets 40 s.
    EXPECT_TRUE(pending->finish());
    // The second call fails without asking the application, which is why the list below holds two
    // asks and not three.
    EXPECT_EQ(pending->finish().error().code, "sign_in_failed");  // once only
    ASSERT_EQ(b.app->asks.size(), 2u);
    EXPECT_EQ(b.app->asks[0], Json({{"op", "sign_in_begin"}, {"origin", "https://api.tavlin.ai"}}));
    EXPECT_EQ(b.app->limits[0], 40s);
    EXPECT_EQ(b.app->asks[1],
              Json({{"id", "si-1"}, {"op", "sign_in_complete"}, {"origin", "https://api.tavlin.ai"}}));
    EXPECT_EQ(b.app->limits[1], 720s);
}

TEST(SignInViaApp, RefusalsAndIncompleteAnswers) {
    Bridge b;
    // Set beforehand to show that each begin writes the flag anew: an answer without joined puts
    // it back to false, even though the sign-in then fails for want of an id and address.
    b.context->joined = true;
    b.app->reply("sign_in_begin", {{"ok", true}});
    EXPECT_EQ(sign_in_via_app(*b.context).error(),
              (Failure{"sign_in_failed", "Tavlin Zuzid did not start the sign-in."}));
    EXPECT_FALSE(b.context->joined.load());

    b.app->reply("sign_in_begin", {{"ok", false}, {"code", "agent_tools_off"}, {"message", "Off here."}});
    EXPECT_EQ(sign_in_via_app(*b.context).error(), (Failure{"agent_tools_off", "Off here."}));

    // The application closed before the sign-in finished.
    b.app->reply("sign_in_begin", {{"ok", true}, {"id", "si-1"}, {"url", "https://tavlin.ai/a"}});
    // No reply is scripted for sign_in_complete, so the fake behaves as if the application had
    // gone between the two asks. Beginning still succeeds; the failure appears only in finish().
    auto pending = sign_in_via_app(*b.context);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->finish().error(),
              (Failure{"sign_in_failed",
                       "Tavlin Zuzid closed before the sign-in finished. Open it, then ask again."}));
    // The begin reply set above stays in force, so the next line can begin a fresh sign-in and
    // meet the refusal when it finishes.
    b.app->reply("sign_in_complete", {{"ok", false}, {"code", "access_denied"}, {"message", "Declined."}});
    EXPECT_EQ(sign_in_via_app(*b.context)->finish().error(), (Failure{"access_denied", "Declined."}));
}

// Records what the sign-in tells the person: notes shown, addresses offered to the application's
// window, and addresses opened in the browser. window_takes is the window's reply to the offer;
// false makes the sign-in go on to the browser.
struct Told {
    std::vector<std::string> notes;
    std::vector<std::string> handed;
    std::vector<std::string> opened;
    bool window_takes = false;

    // The callbacks hold a pointer to this object, so it must outlive the guidance made from it.
    SignInGuidance guidance() {
        return {[this](std::string_view text) { notes.emplace_back(text); },
                [this](std::string_view address, std::string_view name) {
                    handed.push_back(std::string(address) + " " + std::string(name));
                    return window_takes;
                },
                [this](std::string_view address) { opened.emplace_back(address); }};
    }
};

TEST(SessionOrSignIn, ATokenIsEnoughAndOtherFailuresArePassedOn) {
    Bridge b;
    Told told;
    b.app->reply("token", {{"ok", true}, {"access_token", "at"}});
    EXPECT_TRUE(session_or_sign_in(*b.context, told.guidance()));
    // Replaces the earlier reply. A refusal such as refresh_unavailable does not start a sign-in,
    // as the check that each ask was for a token shows; sign_in_required does, in the next test.
    b.app->reply("token", {{"ok", false}, {"code", "refresh_unavailable"}, {"message", "Later."}});
    EXPECT_EQ(session_or_sign_in(*b.context, told.guidance()).error(),
              (Failure{"refresh_unavailable", "Later."}));
    EXPECT_TRUE(told.notes.empty());
    for (const auto& ask : b.app->asks) EXPECT_EQ(ask["op"], "token");
}

TEST(SessionOrSignIn, TellsThePersonWhereToApprove) {
    struct Case {
        const char* what;
        bool joined;
        bool joined_in_window;  // what the application says of the sign-in joined
        bool window_takes;
        std::vector<std::string> notes;
        std::size_t handed;
        std::size_t opened;
        // The complete ask tells the application that its window holds the approval, which later
        // bridges may then join; nothing of the kind when it waits elsewhere.
        bool in_window;
    };
    // A joined sign-in is already open somewhere, so it is neither offered to the window nor
    // opened in the browser; if it waits in the browser, its address is only repeated as a note. A
    // new one is offered to the window first, and the browser opens only when the window does not
    // take it, hence one handed and one opened in the last case.
    const Case cases[] = {
        {"joined in the window",
         true,
         true,
         false,
         {"Tavlin Zuzid's approval window is already open for another agent's sign-in — approve it there, "
          "then on your "
          "phone."},
         0,
         0,
         true},
        // The other agent's sign-in was opened in the browser: no window is named, nothing opened again.
        {"joined in the browser",
         true,
         false,
         false,
         {"this computer's agent tools are already being signed in to Tavlin in your browser, for another "
          "agent "
          "— approve there.",
          "https://tavlin.ai/a"},
         0,
         0,
         false},
        {"handed to the window",
         false,
         false,
         true,
         {"open Tavlin Zuzid from your applications menu or its tray icon, approve this computer's agent "
          "tools there, "
          "then on your phone."},
         1,
         0,
         true},
        {"the browser",
         false,
         false,
         false,
         {"sign this computer's agent tools in to Tavlin — your browser opens; approve there.",
          "https://tavlin.ai/a"},
         1,
         1,
         false},
    };
    for (const auto& c : cases) {
        Bridge b;
        Told told;
        told.window_takes = c.window_takes;
        b.app->reply("token", {{"ok", false}, {"code", "sign_in_required"}, {"message", "Sign in."}});
        Json begun{{"ok", true}, {"joined", c.joined}, {"id", "si-1"}, {"url", "https://tavlin.ai/a"}};
        // The application speaks of the window only for a joined sign-in; for a new one the bridge
        // learns it from the guidance's answer to the offer.
        if (c.joined) begun["in_window"] = c.joined_in_window;
        b.app->reply("sign_in_begin", begun);
        b.app->reply("sign_in_complete", {{"ok", true}});
        EXPECT_TRUE(session_or_sign_in(*b.context, told.guidance())) << c.what;
        EXPECT_EQ(told.notes, c.notes) << c.what;
        ASSERT_EQ(told.handed.size(), c.handed) << c.what;
        if (c.handed) {
            // Told joins the address and the name with a space; the name is the context's
            // client_name.
            EXPECT_EQ(told.handed[0], "https://tavlin.ai/a Tavlin Zuzid on desk");
        }
        ASSERT_EQ(told.opened.size(), c.opened) << c.what;
        if (c.opened) {
            EXPECT_EQ(told.opened[0], "https://tavlin.ai/a");
        }
        EXPECT_EQ(b.app->asks.back()["op"], "sign_in_complete") << c.what;
        // When the approval is not in the window, the key must be absent from the ask, not present
        // as false.
        EXPECT_EQ(b.app->asks.back().contains("in_window"), c.in_window) << c.what;
        if (c.in_window) {
            EXPECT_EQ(b.app->asks.back()["in_window"], true) << c.what;
        }
    }
}

// ---- the session-source asks ---------------------------------------------------------------------

TEST(KeptSignInViaApp, ReadsOnlyAWellFormedAnswer) {
    using Kind = credentials::PeekedSignIn::Kind;
    const std::string id(32, 'a');
    struct Case {
        Json answer;
        credentials::PeekedSignIn peeked;
    };
    // The id must have 32 characters and no capitals: 31 letters or 32 capital ones give unknown
    // with an empty id, not a partly filled answer. With ok false the rest is not read, however
    // well formed.
    const Case cases[] = {
        {{{"ok", true}, {"signed_in", true}, {"sign_in", id}}, {Kind::current, id}},
        {{{"ok", true}, {"signed_in", false}}, {Kind::expired, ""}},
        {{{"ok", true}, {"signed_in", true}, {"sign_in", std::string(31, 'a')}}, {Kind::unknown, ""}},
        {{{"ok", true}, {"signed_in", true}, {"sign_in", std::string(32, 'A')}}, {Kind::unknown, ""}},
        {{{"ok", false}, {"signed_in", true}, {"sign_in", id}}, {Kind::unknown, ""}},
    };
    for (const auto& c : cases) {
        Bridge b;
        b.app->reply("signed_in", c.answer);
        EXPECT_EQ(kept_sign_in_via_app(*b.context), c.peeked) << c.answer;
        EXPECT_EQ(b.app->asks.at(0),
                  Json({{"op", "signed_in"}, {"origin", "https://api.tavlin.ai"}, {"which", "kept"}}));
        EXPECT_EQ(b.app->limits.at(0), 3s);
    }
}

TEST(StandingViaApp, OnlyForTheAskedSignIn) {
    const std::string id(32, 'b');
    struct Case {
        Json answer;
        credentials::Standing standing;
    };
    // The ask is about 32 times b, so an active standing given for 32 times c says nothing of it
    // and reads as unknown.
    const Case cases[] = {
        {{{"ok", true}, {"sign_in", id}, {"standing", "active"}}, credentials::Standing::allowed},
        {{{"ok", true}, {"sign_in", id}, {"standing", "ended"}}, credentials::Standing::no_token},
        {{{"ok", true}, {"sign_in", id}, {"standing", "blocked"}}, credentials::Standing::not_allowed},
        {{{"ok", true}, {"sign_in", std::string(32, 'c')}, {"standing", "active"}},
         credentials::Standing::unknown},
        {{{"ok", true}, {"sign_in", id}, {"standing", "other"}}, credentials::Standing::unknown},
    };
    for (const auto& c : cases) {
        Bridge b;
        b.app->reply("confirm", c.answer);
        EXPECT_EQ(standing_via_app(*b.context, id), c.standing) << c.answer;
        EXPECT_EQ(b.app->asks.at(0),
                  Json({{"op", "confirm"}, {"origin", "https://api.tavlin.ai"}, {"sign_in", id}}));
        EXPECT_EQ(b.app->limits.at(0), 7s);
    }
}

// ---- the agent browser -------------------------------------------------------------------------

TEST(AskAppStartAgentBrowser, TheAddressOrWhatToDo) {
    // The proof of what was released; its six values reappear under evidence in the ask checked
    // below.
    const Released released{"fill", "item-1", "example.com", "ap-1", "rc-1", 1'700'000'000};
    const Failure not_started{
        "agent_browser_not_started",
        "Tavlin's own agent browser isn't running on this computer, so nothing was asked or typed. Ask the "
        "person to "
        "press Start in Tavlin Zuzid: Settings → Security → Agent tools → Agent browser, then call again."};
    struct Case {
        std::optional<Json> answer;
        Result<std::string> result;
    };
    // No answer at all and an application that does not know this ask both lead to the same advice
    // to press Start. Other refusals pass through with their own code and message, and an ok
    // without an address is a failure of its own, since the caller would have nowhere to connect.
    const Case cases[] = {
        {std::nullopt, std::unexpected(not_started)},
        {Json{{"ok", false}, {"code", "unknown_ask"}, {"message", "?"}}, std::unexpected(not_started)},
        {Json{{"ok", false}, {"code", "vault_locked"}, {"message", "Locked."}},
         std::unexpected(Failure{"vault_locked", "Locked."})},
        {Json{{"ok", true}}, std::unexpected(Failure{"agent_browser_did_not_start",
                                                     "Tavlin Zuzid didn't say where its agent browser is."})},
        {Json{{"ok", true}, {"address", "http://127.0.0.1:9333"}}, std::string("http://127.0.0.1:9333")},
    };
    for (const auto& c : cases) {
        Bridge b;
        // For the empty case nothing is scripted, which the fake treats as no application; the ask
        // is still recorded and checked.
        if (c.answer) b.app->reply("agent_browser_start", *c.answer);
        EXPECT_EQ(ask_app_start_agent_browser(*b.context, "example.com", released), c.result);
        EXPECT_EQ(b.app->limits.at(0), 45s);
        EXPECT_EQ(b.app->asks.at(0), Json({{"evidence",
                                            {{"approval_id", "ap-1"},
                                             {"host", "example.com"},
                                             {"item_id", "item-1"},
                                             {"operation", "fill"},
                                             {"receipt", "rc-1"},
                                             {"released_at", 1'700'000'000}}},
                                           {"host", "example.com"},
                                           {"op", "agent_browser_start"},
                                           {"origin", "https://api.tavlin.ai"}}));
    }
}

TEST(NewRunContext, HoldsWhatItIsGiven) {
    auto bridge = std::make_shared<BridgeContext>();
    // The run shares the bridge context itself, not a copy of it; server and progress start out
    // null.
    const auto run = new_run_context(bridge);
    EXPECT_EQ(run->bridge, bridge);
    EXPECT_EQ(run->server, nullptr);
    EXPECT_EQ(run->progress, nullptr);
}

}  // namespace
}  // namespace tavlin::bridge

namespace tavlin::bridge {
namespace {

TEST(WhereToOpenTheApp, OneTextInEverySentenceThatNamesIt) {
    EXPECT_EQ(texts::where_to_open_app, "from your applications menu or its tray icon");
    // The searched text ends in a comma and a space, so each sentence must go on after the phrase.
    // Changing the phrase in one text alone breaks this test.
    for (const std::string_view text :
         {texts::connect_tool_description, texts::sign_in_required_template, texts::app_took_sign_in}) {
        EXPECT_NE(text.find("Tavlin Zuzid from your applications menu or its tray icon, "),
                  std::string_view::npos)
            << text;
    }
    EXPECT_EQ(
        texts::app_took_sign_in,
        "Tavlin Zuzid opened its approval window on this computer. Ask the person to open Tavlin Zuzid from "
        "your applications menu or its tray icon, to choose there what you may use and for how long, then to "
        "approve it on their phone; the vault's tools appear when it completes.");
}

// ---- the command modes' credential client ------------------------------------------------------

std::shared_ptr<BridgeContext> cli_context() {
    // No application channel is set, so nothing in these tests is asked of an application.
    auto made = std::make_shared<BridgeContext>();
    made->server_origin = "https://api.tavlin.ai";
    made->client_name = "Tavlin Zuzid on test";
    return made;
}

TEST(CliRun, TheCommandLineClientPinsTheMarkItReadOnce) {
    // A temporary home keeps the mark on the developer's own machine out of the test.
    test_support::TempHome home("tvz-cli-run");
    auto client = cli_credential_client(cli_context());
    ASSERT_TRUE(client);
    const credentials::ClientHooks hooks = client->hooks();
    ASSERT_TRUE(hooks.pinned_mark.has_value());
    // The mark is read again here and its id compared with the pinned one, which holds because
    // nothing in the test changes the mark in between.
    EXPECT_EQ(hooks.pinned_mark->id, credentials::pinned_mark_id(credentials::read_sign_in_mark()));
    ASSERT_TRUE(hooks.mark_source);
    EXPECT_TRUE(hooks.sign_in_pin);
    // A command line's call is no agent's: its login key agent need not be the only signer.
    EXPECT_FALSE(hooks.call_control);
    // The hooks carry over into the calls made for ssh: no call control leaves login_key_only
    // false, and the mark source is still reported.
    EXPECT_FALSE(ssh::credential_calls_for(client)->hooks().login_key_only);
    EXPECT_TRUE(ssh::credential_calls_for(client)->hooks().has_mark_source);
}

TEST(CliRun, TheSignerAsksForTheSignInFirst) {
    test_support::TempHome home("tvz-cli-run");
    int asked = 0;
    // The maker returns a callable, and the call at the end of the statement runs it. The sign-in
    // step passed in runs first; when it fails, its error comes back unchanged and no client is
    // made.
    auto refused = signer_client_maker(cli_context(), [&]() -> Result<void> {
        ++asked;
        return std::unexpected(failure("sign_in_required", "sign in first"));
    })();
    EXPECT_EQ(asked, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), failure("sign_in_required", "sign in first"));

    // A second maker whose sign-in step succeeds: the step runs once more, which brings the count
    // to 2, and a client that is not null comes back.
    auto made = signer_client_maker(cli_context(), [&]() -> Result<void> {
        ++asked;
        return {};
    })();
    EXPECT_EQ(asked, 2);
    ASSERT_TRUE(made);
    EXPECT_TRUE(*made);
}

}  // namespace
}  // namespace tavlin::bridge
