/*
 * Pins down what the page in the window may ask of the program and how its calls travel. The first
 * tests hand plain text to the rules for addresses, clicks, messages and dropped files. The
 * BridgeScript tests run the injected script in a JavaScript engine and look at what it posts.
 * Both sides meet in the message text: the bridge writes key, cmd and args in that order, and
 * read_page_message answers only a text that starts with the right key. A change to that form has
 * to be made on both sides.
 */
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/page_rules.hpp"

namespace tavlin::platform::gtk {
namespace {

TEST(PageUri, OnlyOurOriginIsOurs) {
    const std::pair<const char*, bool> cases[] = {
        {"tavlin://app", true},
        {"tavlin://app/", true},
        {"tavlin://app/index.html", true},
        {"tavlin://app/assets/index-1.js?x=1#y", true},
        {"tavlin://app?x", true},
        {"tavlin://app.example/", false},
        {"tavlin://apps/", false},
        {"tavlin://app:8080/", false},
        {"tavlin://app@evil/", false},
        {"tavlin://other/index.html", false},
        {"https://app/index.html", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& [uri, ours] : cases) EXPECT_EQ(is_page_uri(uri), ours) << uri;
}

// An address may end at its host or with a slash; both forms must reach the same page, while a
// longer path passes through unchanged.
TEST(AssetPath, TheBareOriginIsTheStartPage) {
    EXPECT_EQ(asset_path(""), "/index.html");
    EXPECT_EQ(asset_path("/"), "/index.html");
    EXPECT_EQ(asset_path("/assets/index-8k.js"), "/assets/index-8k.js");
}

// A click leaves the window when it is made with button 1, asks for a new window or holds control
// or shift, holds neither alt nor super, and leads to an http, https, mailto or tel address. Each
// refused row breaks just one of these, so a failure points at the condition that was lost.
TEST(LinkRule, OnlyAPersonsClickOutOfTheWindowLeavesIt) {
    struct Case {
        const char* name;
        LinkClick click;
        bool outside;
    };
    // Members left out of an initializer keep the defaults of LinkClick, so a row names only what
    // matters to it.
    const Case cases[] = {
        {"blank target", {.button = 1, .new_window = true, .uri = "https://example.com/"}, true},
        {"control held", {.button = 1, .control = true, .uri = "http://example.com/"}, true},
        {"shift held", {.button = 1, .shift = true, .uri = "mailto:ada@example.com"}, true},
        {"telephone", {.button = 1, .new_window = true, .uri = "tel:+441234"}, true},
        {"plain click stays", {.button = 1, .uri = "https://example.com/"}, false},
        {"alt held", {.button = 1, .alt = true, .new_window = true, .uri = "https://example.com/"}, false},
        {"super held", {.button = 1, .control = true, .super = true, .uri = "https://example.com/"}, false},
        {"middle button", {.button = 2, .new_window = true, .uri = "https://example.com/"}, false},
        {"a script's click", {.button = 0, .new_window = true, .uri = "https://example.com/"}, false},
        {"file address", {.button = 1, .new_window = true, .uri = "file:///etc/passwd"}, false},
        {"our own page", {.button = 1, .new_window = true, .uri = "tavlin://app/index.html"}, false},
        {"javascript", {.button = 1, .control = true, .uri = "javascript:alert(1)"}, false},
        {"prefix must lead", {.button = 1, .new_window = true, .uri = "xhttps://example.com/"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(opens_outside(c.click), c.outside) << c.name;
}

TEST(PageMessage, TakesOnlyCallsCarryingTheWindowsKey) {
    const std::string key = "6b6579";
    // A call (its command and arguments), a message of the page's answered with a failure (its
    // text), or nothing: no answer at all.
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> command = std::nullopt;
        // Null is the expected value both when the arguments are left out and when they are given
        // as null; a command cannot tell the two apart. Rows with a refusal never compare it.
        nlohmann::json args = nullptr;
        std::optional<std::string> refused = std::nullopt;
    };
    // Inside a message these 127 arrays come under two objects, the message and its args, which
    // makes 129 levels, one more than is read. The accepted row uses 126 arrays and so lands on
    // 128 exactly.
    const std::string deep = std::string(127, '[') + std::string(127, ']');
    // The first key decides whether there is an answer at all. Given twice with a wrong one first,
    // the message is dropped in silence; with ours first it is answered with a failure, because
    // the repeated name is then an error of the page's own message.
    const Case cases[] = {
        {"a call",
         R"({"key":"6b6579","cmd":"platform_target","args":{"a":[1,2]}})",
         "platform_target",
         {{"a", {1, 2}}}},
        {"no arguments", R"({"key":"6b6579","cmd":"state_get"})", "state_get"},
        {"null arguments", R"({"key":"6b6579","cmd":"state_get","args":null})", "state_get"},
        {"nested 128 deep, the message itself the first",
         R"({"key":"6b6579","cmd":"x","args":{"a":)" + std::string(126, '[') + std::string(126, ']') + "}}",
         "x",
         {{"a", nlohmann::json::parse(std::string(126, '[') + std::string(126, ']'))}}},
        {"no key", R"({"cmd":"state_get"})"},
        {"another key", R"({"key":"6b657a","cmd":"state_get"})"},
        {"a longer key", R"({"key":"6b65790","cmd":"state_get"})"},
        {"key not a text", R"({"key":6,"cmd":"state_get"})"},
        {"key given twice", R"({"key":"x","key":"6b6579","cmd":"state_get"})"},
        // The bridge writes the key first, as it is; any other form is no message of the page's.
        {"key after the command", R"({"cmd":"state_get","key":"6b6579"})"},
        {"a blank before the key", R"({ "key":"6b6579","cmd":"state_get"})"},
        {"the key escaped", R"({"key":"\u0036b6579","cmd":"state_get"})"},
        {"not an object", R"(["6b6579","x"])"},
        {"not JSON", "platform_target"},
        // A message of the page's that does not read as a call is answered, naming its command.
        {"arguments as a list", R"({"key":"6b6579","cmd":"x","args":[1]})", std::nullopt, nullptr,
         "command x not read: its arguments are an array, not an object"},
        {"arguments as a text", R"({"key":"6b6579","cmd":"x","args":"a"})", std::nullopt, nullptr,
         "command x not read: its arguments are a string, not an object"},
        {"arguments too deep", R"({"key":"6b6579","cmd":"x","args":{"a":)" + deep + "}}", std::nullopt,
         nullptr, "command x not read: invalid_json: nesting deeper than 128 levels"},
        {"a lone surrogate", R"({"key":"6b6579","cmd":"diag_log","args":{"line":"\ud800"}})", std::nullopt,
         nullptr, "command diag_log not read: invalid_json: "},
        {"key given twice, ours first", R"({"key":"6b6579","key":"x","cmd":"state_get"})", std::nullopt,
         nullptr, "command state_get not read: invalid_json: "},
        {"text after the value", R"({"key":"6b6579","cmd":"x"} {})", std::nullopt, nullptr,
         "command x not read: invalid_json: "},
        {"the command a lone surrogate", R"({"key":"6b6579","cmd":"\udc00"})", std::nullopt, nullptr,
         "a page call not read: invalid_json: "},
        {"no command", R"({"key":"6b6579"})", std::nullopt, nullptr,
         "a page call not read: it names no command"},
        {"empty command", R"({"key":"6b6579","cmd":""})", std::nullopt, nullptr,
         "a page call not read: it names no command"},
        {"command not a text", R"({"key":"6b6579","cmd":7})", std::nullopt, nullptr,
         "a page call not read: it names no command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = read_page_message(c.text, key);
        // The outer level of the result says whether the message is answered, the inner one
        // whether it was read as a call. A row with neither a command nor a refusal expects
        // silence, and the loop must move on before it looks inside an empty result.
        ASSERT_EQ(message.has_value(), c.command.has_value() || c.refused.has_value());
        if (!message) continue;
        if (c.refused) {
            ASSERT_FALSE(message->has_value());
            // The reader's own description follows "invalid_json: " (nlohmann's, for a surrogate).
            EXPECT_TRUE(message->error().starts_with(*c.refused)) << message->error();
            continue;
        }
        ASSERT_TRUE(message->has_value()) << message->error();
        EXPECT_EQ((*message)->command, *c.command);
        EXPECT_EQ((*message)->args, c.args);
    }
    // A window without a key answers nobody.
    EXPECT_FALSE(read_page_message(R"({"key":"","cmd":"x"})", ""));
}

// The largest argument a command takes, a 50 MiB file's content in base64, fits in a message
// with room to spare.
static_assert(max_page_message_bytes > 69'905'068 + 1'000'000);

// The longest message is read whole; one byte more is refused unread, answered when it carries the
// key and dropped when it does not, however it is made.
TEST(PageMessage, LongMessagesAreRefusedUnread) {
    const std::string key = "6b6579";
    const std::string head = R"({"key":"6b6579","cmd":"local_open_bytes","args":{"name":"a","content":")";
    for (const std::size_t limit : {std::size_t{4096}, std::size_t{1} << 20}) {
        // The closing quote and two braces take 3 bytes, so this many letters bring the text to
        // the limit exactly.
        std::string longest = head + std::string(limit - head.size() - 3, 'A') + "\"}}";
        ASSERT_EQ(longest.size(), limit);
        auto message = read_page_message(longest, key, limit);
        ASSERT_TRUE(message && *message) << limit;
        // Taking the content by reference measures it without copying a text that may be a
        // megabyte long.
        EXPECT_EQ((*message)->args["content"].get_ref<const std::string&>().size(), limit - head.size() - 3);
        // One more letter inside the content keeps the JSON valid, so only the length can be the
        // ground for the refusal.
        longest.insert(head.size(), "A");
        message = read_page_message(longest, key, limit);
        ASSERT_TRUE(message && !*message) << limit;
        EXPECT_EQ(message->error(),
                  "command local_open_bytes not read: it is longer than " + std::to_string(limit) + " bytes");
        EXPECT_FALSE(read_page_message(longest.substr(1), key, limit)) << limit;
    }
    // Taking off 2 where the closing needs 3 bytes makes this text one byte longer than the
    // default limit. The expected answer writes that limit out as a number, 72 MiB, so a change to
    // the constant shows up here as well.
    const auto longest =
        read_page_message(head + std::string(max_page_message_bytes - head.size() - 2, 'A') + "\"}}", key);
    ASSERT_TRUE(longest && !*longest);
    EXPECT_EQ(longest->error(), "command local_open_bytes not read: it is longer than 75497472 bytes");

    // The key stands after the command and all the members, where it does not count. Even the
    // larger text is under a megabyte, far below the default limit, so it is dropped for how it
    // starts and not for its length.
    for (const std::size_t members : {42'500, 85'000}) {
        std::string keyless = R"({"cmd":"x","args":{)";
        for (std::size_t i = 0; i < members; ++i)
            keyless += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":0";
        EXPECT_FALSE(read_page_message(keyless + R"(},"key":"6b6579"})", key)) << members;
    }
}

// A message too long to be copied out of the page is judged by its start: answered, with its
// command, when the start carries the key.
TEST(PageMessage, AMessageTooLongToCopyIsJudgedByItsStart) {
    const std::string key = "6b6579";
    // The text is cut off inside the content and would not parse as JSON, so the key and the
    // command must be found without reading the whole.
    EXPECT_EQ(
        refuse_long_page_message(R"({"key":"6b6579","cmd":"local_open_bytes","args":{"content":"AAAA)", key),
        "command local_open_bytes not read: it is longer than 75497472 bytes");
    // A start cut off inside the command's name names none.
    EXPECT_EQ(refuse_long_page_message(R"({"key":"6b6579","cmd":"local_op)", key),
              "a page call not read: it is longer than 75497472 bytes");
    // This start is only 25 bytes long and is still called longer than 4096: the function takes
    // the length as already judged by its caller and uses the limit for the wording alone.
    EXPECT_EQ(refuse_long_page_message(R"({"key":"6b6579","cmd":"x")", key, 4096),
              "command x not read: it is longer than 4096 bytes");
    // No answer is given when the key is not first, when the start ends after five of its six
    // characters, or when the window has no key.
    EXPECT_EQ(refuse_long_page_message(R"({"cmd":"x","key":"6b6579"})", key), std::nullopt);
    EXPECT_EQ(refuse_long_page_message(R"({"key":"6b657)", key), std::nullopt);
    EXPECT_EQ(refuse_long_page_message(R"({"key":"6b6579","cmd":"x"})", ""), std::nullopt);
}

// The list is in the text/uri-list form, with lines ending in CR LF and comments starting with a
// hash sign. An empty host and localhost both mean this machine, and other hosts are passed over.
// Percent escapes become raw bytes, so %FF gives a path that is not valid UTF-8 and is still
// taken, as file names on Linux are bytes.
TEST(DroppedFiles, TakesLocalFilesOfTheList) {
    EXPECT_EQ(dropped_file_paths("# from the file manager\r\n"
                                 "file:///home/ada/a%20b.txt\r\n"
                                 "file://localhost/tmp/c\r\n"
                                 "https://example.com/d\r\n"
                                 "file://otherhost/e\r\n"
                                 "file:///tmp/%FF\r\n"),
              (std::vector<std::string>{"/home/ada/a b.txt", "/tmp/c", "/tmp/\xff"}));
    EXPECT_TRUE(dropped_file_paths("").empty());
}

// The bridge script runs in a JavaScript engine against a stand-in message handler whose
// promises the test settles, as WebKit would when the core answers.
class BridgeScript : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = jsc_context_new();
        // A bare engine has no window, so the global object is given that name before the lines
        // that use it. Each post adds one entry to posted and one to pending, so pending[i]
        // settles the call whose text is posted[i]. The outcome helper turns a promise into a
        // plain object that the tests can read as JSON while it waits and after it settles.
        run(R"(
            globalThis.window = globalThis;
            globalThis.console = { error() {} };
            globalThis.posted = [];
            globalThis.pending = [];
            window.webkit = { messageHandlers: { tavlin: { postMessage(text) {
              posted.push(text);
              return new Promise((ok, fail) => pending.push({ ok, fail }));
            } } } };
            globalThis.outcome = (promise) => {
              const o = { state: "waiting" };
              promise.then(v => { o.state = "value"; o.value = v; }, e => { o.state = "error"; o.value = e; });
              return o;
            };)");
        run(bridge_script("6b6579"));
    }

    void TearDown() override { g_object_unref(context_); }

    // Runs the code and gives its value as JSON text; pending promise jobs run before this returns.
    std::string run(const std::string& code) {
        JSCValue* value = jsc_context_evaluate(context_, code.c_str(), static_cast<gssize>(code.size()));
        // The exception belongs to the context and stays there until it is cleared. Its message is
        // read before that, and without the clearing each later run would report the same failure
        // again.
        if (JSCException* e = jsc_context_get_exception(context_)) {
            ADD_FAILURE() << jsc_exception_get_message(e) << " in: " << code;
            jsc_context_clear_exception(context_);
        }
        // The value comes back as JSON, so a string keeps its quotes and the expectations write
        // them too. A null result must not reach std::string, hence the fallback text.
        gchar* json = jsc_value_to_json(value, 0);
        std::string text = json ? json : "undefined";
        g_free(json);
        g_object_unref(value);
        return text;
    }

    // Owned by the fixture from SetUp to TearDown. Each test gets a context of its own, so globals
    // that one test replaces cannot reach the next.
    JSCContext* context_ = nullptr;
};

TEST_F(BridgeScript, InvokeSendsJsonTextWithTheKeyAndReadsTheAnswer) {
    run("globalThis.a = outcome(tavlinShell.invoke('platform_target', {b: 1}));"
        "globalThis.b = outcome(tavlinShell.invoke('state_get'));");
    // The exact text matters, since the reading side takes the key only at the very start.
    // Arguments left out are sent as null.
    EXPECT_EQ(run("posted"), R"(["{\"key\":\"6b6579\",\"cmd\":\"platform_target\",\"args\":{\"b\":1}}",)"
                             R"("{\"key\":\"6b6579\",\"cmd\":\"state_get\",\"args\":null}"])");
    // Answered out of order, each call gets its own answer.
    run(R"(pending[1].ok('{"on":true}'); pending[0].ok('{"target":"linux-x86_64-deb"}');)");
    // The answers arrive as JSON text and the bridge parses them, so the page gets an object here
    // and not a string.
    EXPECT_EQ(run("a"), R"({"state":"value","value":{"target":"linux-x86_64-deb"}})");
    EXPECT_EQ(run("b"), R"({"state":"value","value":{"on":true}})");
}

TEST_F(BridgeScript, FailuresRejectWithTheirText) {
    // A BigInt such as 1n has no JSON form, so serialising it throws. The call must turn that into
    // a rejected promise, and since nothing was posted for it, only two texts are counted at the
    // end.
    run("globalThis.failed = outcome(tavlinShell.invoke('x'));"
        "globalThis.dropped = outcome(tavlinShell.invoke('y'));"
        "globalThis.unsendable = outcome(tavlinShell.invoke('z', {n: 1n}));");
    // Of the Error only its message is handed on, and an answer of undefined counts as a failure
    // rather than as an empty value.
    run("pending[0].fail(new Error('vault_locked: Your vault is locked.')); pending[1].ok(undefined);");
    EXPECT_EQ(run("failed"), R"({"state":"error","value":"vault_locked: Your vault is locked."})");
    EXPECT_EQ(run("dropped"), R"({"state":"error","value":"The app gave no answer."})");
    EXPECT_EQ(run("unsendable.state"), R"("error")");
    EXPECT_EQ(run("posted.length"), "2");
}

TEST_F(BridgeScript, EventsReachTheirListenersUntilTheyStop) {
    // The function that ends listening comes through a promise. Its job runs before this run
    // returns, so stop is set by the time a later run calls it.
    run("globalThis.got = []; globalThis.stop = null;"
        "tavlinShell.listen('vault-lock', e => got.push(e.payload)).then(s => { stop = s; });"
        "tavlinShell.listen('window-visibility', e => got.push('other'));");
    // The payload is JSON text, so '"manual"' reaches the listener as manual. An event that nobody
    // listens to must pass without an exception, which run would report, and the listener of the
    // other name must stay silent.
    run(R"(__tavlinDispatch.event('vault-lock', '"manual"'); __tavlinDispatch.event('unheard', '1');)");
    run("stop();");
    run(R"(__tavlinDispatch.event('vault-lock', '"quit"');)");
    EXPECT_EQ(run("got"), R"(["manual"])");
}

TEST_F(BridgeScript, ChannelsTravelAsTheirNumberAndReceiveMessages) {
    run("globalThis.got = []; globalThis.ch = new tavlinShell.Channel(); ch.onmessage = m => got.push(m);");
    // Serialising a channel inside the arguments has to leave just its number, which is what the
    // core later uses to address it.
    EXPECT_EQ(run("JSON.stringify({onEvent: ch}) === '{\"onEvent\":' + ch.id + '}'"), "true");
    EXPECT_EQ(run(R"(__tavlinDispatch.channel(ch.id, '{"data":"x"}'))"), "true");
    // Only one channel was made in this context, so a number 1000 higher belongs to none; the
    // false result tells the caller that nobody took the message.
    EXPECT_EQ(run(R"(__tavlinDispatch.channel(ch.id + 1000, '{}'))"), "false");
    EXPECT_EQ(run("got"), R"([{"data":"x"}])");
}

TEST_F(BridgeScript, ThePageCannotReplaceTheBridgeOrItsKey) {
    // The assignment must have no effect and must not throw either, because run turns an exception
    // into a test failure.
    run("window.tavlinShell = { invoke() { return 'fake'; } };");
    EXPECT_EQ(run("typeof tavlinShell.listen"), R"("function")");
    // A second injection (another document start in the same world) keeps the first bridge.
    run(bridge_script("0ther"));
    run("tavlinShell.invoke('x');");
    // The call came after the second injection brought another key, so finding the first key here
    // shows that the earlier bridge sent it.
    EXPECT_EQ(run("JSON.parse(posted[0]).key"), R"("6b6579")");
    EXPECT_EQ(run("JSON.stringify(Object.keys(window)).includes('6b6579')"), "false");
}

// Page code that replaces what serialising uses, before or after the bridge came, sees the
// calls it makes itself but never the key; nor does the source of the bridge's functions show it.
TEST_F(BridgeScript, ReplacedSerialisingNeverSeesTheKey) {
    // The replacements record what passes through them: the values given to JSON.stringify and
    // String, and the members of objects that reach the inherited toJSON. A bridge that put the
    // key into an object and serialised it would be caught this way. The originals are put back at
    // the end because the checks below serialise values themselves.
    run(R"(
        globalThis.seen = [];
        const stringify = JSON.stringify;
        const text = String;
        JSON.stringify = function (v, ...rest) { seen.push(v, stringify(v)); return stringify(v, ...rest); };
        Object.prototype.toJSON = function () {
          seen.push(Object.entries(this).map(([k, v]) => k + "=" + (typeof v === "string" ? v : typeof v)).join());
          return this;
        };
        globalThis.String = function (v) { seen.push(v); return "" + v; };
        tavlinShell.invoke('platform_target', {n: [1]});
        seen.push(tavlinShell.invoke.toString(), tavlinShell.listen.toString(), __tavlinDispatch.event.toString());
        delete Object.prototype.toJSON;
        JSON.stringify = stringify;
        globalThis.String = text;)");
    EXPECT_EQ(run("JSON.parse(posted[0]).key"), R"("6b6579")");
    EXPECT_EQ(run("JSON.parse(posted[0]).args"), R"({"n":[1]})");
    // An empty list would let the next check pass without having looked at anything.
    EXPECT_EQ(run("seen.length > 0"), "true");
    // JSON.stringify gives undefined for a function or for undefined itself, so the empty text
    // stands in to keep includes from throwing.
    EXPECT_EQ(run("seen.some(v => (typeof v === 'string' ? v : JSON.stringify(v) || '').includes('6b6579'))"),
              "false");
}

}  // namespace
}  // namespace tavlin::platform::gtk
