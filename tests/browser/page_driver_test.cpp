/*
 * Checks the page driver against a tab whose answers are scripted, so no browser is started. The
 * helpers come first: comparing page identities, reading a frame tree, filtering and stamping a
 * step's answer, and reading a navigation error. The later tests build a Driver, whose page owns
 * the scripted tab while the log of sent commands stays with the Driver; a test sets the tab's
 * frame and page handler, runs an operation, then reads both the answer and the log. Editing the
 * frame between calls plays a navigation. Field steps work on what a tagging detect found, so
 * tests that expect one to reach the page call detect(true) first.
 */
#include "browser/page_driver.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "browser/devtools_pipe.hpp"

namespace tavlin::browser {
namespace {

PageAt at(std::string frame, std::string loader, std::string url, std::optional<std::string> origin) {
    return PageAt{std::move(frame), std::move(loader), std::move(url), std::move(origin)};
}

// The same page means frame, loader, url and origin all agree; the same document leaves out the
// url alone. A lost or different origin makes another document even when frame and loader match.
TEST(PageAtComparison, SamePageAndSameDocumentDiffer) {
    const PageAt base = at("F", "L", "http://a.test/x", "http://a.test");
    struct Case {
        PageAt other;
        bool page;
        bool document;
    };
    const Case cases[] = {
        {base, true, true},
        {at("F", "L", "http://a.test/y", "http://a.test"), false, true},  // pushState: same document
        {at("F", "L2", "http://a.test/x", "http://a.test"), false, false},
        {at("G", "L", "http://a.test/x", "http://a.test"), false, false},
        {at("F", "L", "http://a.test/x", std::nullopt), false, false},
        {at("F", "L", "http://a.test/x", "http://b.test"), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_page(base, c.other), c.page) << c.other.url;
        EXPECT_EQ(same_document(base, c.other), c.document) << c.other.url;
    }
    // Two absent origins count as equal, whereas an absent one against a present one does not, so
    // a page without an origin still matches itself.
    const PageAt bare = at("F", "L", "about:blank", std::nullopt);
    EXPECT_TRUE(same_page(bare, bare));
}

// Takes the frame as it is, without checking it, so tests can also wrap an array where a frame
// belongs.
Json frame_tree(Json frame) {
    return Json{{"frameTree", Json{{"frame", std::move(frame)}}}};
}

// A page comes out in one of three ways: with an origin when url and securityOrigin agree, without
// one when they do not, or as an error when its identity is malformed.
TEST(PageAtFromFrameTree, OriginOnlyWhenTheBrowserConfirmsIt) {
    const Json good{{"id", "F"},
                    {"loaderId", "L"},
                    {"url", "http://127.0.0.1:8000/login"},
                    {"securityOrigin", "http://127.0.0.1:8000"}};
    struct Case {
        std::string name;
        Json patch;  // merged into `good`
        std::optional<std::string> origin;
    };
    const Case cases[] = {
        {"plain", Json::object(), "http://127.0.0.1:8000"},
        {"null parent", Json{{"parentId", nullptr}}, "http://127.0.0.1:8000"},
        {"null unreachable", Json{{"unreachableUrl", nullptr}}, "http://127.0.0.1:8000"},
        {"error page", Json{{"unreachableUrl", "http://127.0.0.1:1/"}}, std::nullopt},
        {"default port", Json{{"url", "https://a.test:443/p"}, {"securityOrigin", "https://a.test"}},
         "https://a.test"},
        {"other origin", Json{{"securityOrigin", "http://127.0.0.1:8001"}}, std::nullopt},
        {"about blank", Json{{"url", "about:blank"}, {"securityOrigin", "://"}}, std::nullopt},
        {"chrome error", Json{{"url", "chrome-error://chromewebdata/"}, {"securityOrigin", "://"}},
         std::nullopt},
        {"data url", Json{{"url", "data:text/html,hi"}, {"securityOrigin", "null"}}, std::nullopt},
        {"custom scheme", Json{{"url", "tavlin-test://x/y"}, {"securityOrigin", "tavlin-test://x"}},
         std::nullopt},
        {"ws scheme", Json{{"url", "ws://127.0.0.1:8000/"}, {"securityOrigin", "ws://127.0.0.1:8000"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        Json frame = good;
        frame.merge_patch(c.patch);
        const auto page = page_at_from_frame_tree(frame_tree(frame));
        // An unconfirmed origin is no failure: the page is still returned, so its frame, loader
        // and url can be compared later.
        ASSERT_TRUE(page) << c.name;
        EXPECT_EQ(page->origin, c.origin) << c.name;
        // The url is passed on as reported: the default port case keeps its :443 although its
        // origin has none.
        EXPECT_EQ(page->url, frame["url"]) << c.name;
    }

    const Json refused[] = {
        Json::object(), Json{{"frameTree", Json::array()}}, frame_tree(Json::array()),
        frame_tree(Json{{"id", "F"}, {"loaderId", "L"}, {"url", "http://a.test/"}}),  // no securityOrigin
    };
    for (const auto& r : refused) {
        const auto page = page_at_from_frame_tree(r);
        ASSERT_FALSE(page) << r.dump();
        // Each of these shapes gives the same code and message, so a caller cannot learn from the
        // error which part was lacking.
        EXPECT_EQ(page.error(),
                  failure(page_driver_texts::code_not_confirmed, page_driver_texts::not_confirmed));
    }
    // Each patch spoils one thing in an otherwise good frame. A parentId means it is not the top
    // frame. A securityOrigin of the wrong type refuses the page, unlike a text that merely
    // disagrees, which only costs it the origin.
    for (const Json& patch :
         {Json{{"parentId", "P"}}, Json{{"url", ""}}, Json{{"url", 5}}, Json{{"url", "no url"}},
          Json{{"id", ""}}, Json{{"loaderId", nullptr}}, Json{{"securityOrigin", 1}}}) {
        Json frame = good;
        // The keys are assigned one by one because merge_patch deletes a key whose patch value is
        // null; here loaderId has to stay in the frame as null.
        for (const auto& [k, v] : patch.items()) frame[k] = v;
        EXPECT_FALSE(page_at_from_frame_tree(frame_tree(frame))) << patch.dump();
    }
}

TEST(StepAnswer, OnlyKnownKeysWithBooleansTextsAndWholeNumbersPass) {
    // Of these keys ready, username and cleared survive. Password (1.5), otp (-1), username_strong
    // (an array), otp_editable (an object) and type (null) fall out for their values, so a number
    // must be whole and not negative. The page's own url is dropped too; the address is stamped on
    // later from the frame tree.
    const Json page = Json::parse(
        R"({"ready":"complete","username":true,"password":1.5,"otp":-1,"username_strong":[true],)"
        R"("otp_editable":{"a":1},"cleared":3,"value":"canary","url":"http://elsewhere/","extra":true,"type":null})");
    EXPECT_EQ(filter_step_answer(page).dump(), R"({"cleared":3,"ready":"complete","username":true})");
    // An answer that is no object filters to an empty one instead of failing; refusing such an
    // answer is left to the step runner.
    EXPECT_EQ(filter_step_answer(Json::array()).dump(), "{}");
    // Zero is a real count and must not be taken for a missing value.
    EXPECT_EQ(filter_step_answer(Json::parse(R"({"cleared":0})")).dump(), R"({"cleared":0})");
}

TEST(StepAnswer, StampingAndTheMovedAnswer) {
    const PageAt page = at("F", "L", "http://a.test/x", "http://a.test");
    EXPECT_EQ(
        moved_answer(page).dump(),
        R"({"moved":true,"url":"http://a.test/x","at":{"frame":"F","loader":"L","url":"http://a.test/x","origin":"http://a.test"}})");
    // OrderedJson keeps the order of insertion, so the dump below also pins that url and at are
    // appended after the step's own keys.
    OrderedJson answer = OrderedJson::parse(R"({"own":false})");
    stamp_answer(answer, page, std::nullopt);
    EXPECT_EQ(
        answer.dump(),
        R"({"own":false,"url":"http://a.test/x","at":{"frame":"F","loader":"L","url":"http://a.test/x","origin":null}})");
}

// An absent or empty errorText means the navigation went through, so no failure is made from it.
TEST(Navigate, ErrorTextIsCutTo120CodePoints) {
    EXPECT_FALSE(navigation_failure(Json{{"frameId", "F"}}));
    EXPECT_FALSE(navigation_failure(Json{{"errorText", ""}}));
    const auto refused = navigation_failure(Json{{"errorText", "net::ERR_CONNECTION_REFUSED"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, "navigation_failed");
    EXPECT_EQ(refused->message, "the browser could not open the page (net::ERR_CONNECTION_REFUSED)");
    // The 130 characters take 260 bytes. The cut keeps 120 of them, which is 240 bytes; counting
    // bytes instead would keep only 60 characters, and an odd byte limit would split one. Nothing
    // is added to mark the cut.
    std::string long_text;
    for (int i = 0; i < 130; ++i) long_text += "\xC3\xA9";  // é, two bytes each
    const auto cut = navigation_failure(Json{{"errorText", long_text}});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->message, "the browser could not open the page (" + long_text.substr(0, 240) + ")");
}

// A browser tab played by the test: the top frame it reports and a handler per page function.
class ScriptedTab : public TabCommands {
public:
    struct Sent {
        std::string method;
        Json params;
    };
    // Tests edit this to play what happens in the tab: a new loaderId is another document, while a
    // new url alone is a history entry in the same document.
    Json frame{{"id", "F"},
               {"loaderId", "L1"},
               {"url", "http://127.0.0.1:8000/login"},
               {"securityOrigin", "http://127.0.0.1:8000"}};
    // Answers a Runtime.callFunctionOn of the page function named in its leading comment.
    std::function<Json(const std::string& step, const Json& params)> page;
    // Not owned: the log belongs to the Driver and has to outlive the tab.
    std::vector<Sent>* sent;
    // Counts the worlds made and also serves as the next context id, so a test can tell a reused
    // world (count unchanged) from a rebuilt one.
    int worlds = 0;
    int closes = 0;
    std::function<void(const std::string&)> before;  // runs before each answer
    // The node the marked fields are; the spots the driver is told a field has (with no scroll),
    // and which of them something else is drawn over, that `see_through` or not.
    std::int64_t field_node = 7;
    // The centre comes first, then left, right, top and bottom. The indices in drawn_over and
    // outside refer to this order, so 0 is the centre.
    Json spots = Json::parse("[[10,10],[5,10],[15,10],[10,5],[10,15]]");
    std::set<std::size_t> drawn_over;
    std::optional<std::int64_t> only_over;  // drawn over is only this node, not any field
    bool see_through = false;
    // Spots the browser finds out of the viewport, and whether it refuses its hit test outright.
    std::set<std::size_t> outside;
    bool refuses_hit_test = false;

    // Turns the asked point back into its index in spots. A covered spot answers node 99, an
    // uncovered one the field itself, and a point that is not in the list answers node 1.
    Json hit_at(const Json& params) const {
        for (std::size_t i = 0; i < spots.size(); ++i)
            if (spots[i][0] == params["x"] && spots[i][1] == params["y"]) {
                // With only_over set to 7 and field_node moved on to 8, the cover no longer
                // applies and the same point answers 8.
                const bool over = drawn_over.contains(i) && (!only_over || *only_over == field_node);
                return Json{{"backendNodeId", over ? 99 : field_node}, {"frameId", "F"}};
            }
        return Json{{"backendNodeId", 1}, {"frameId", "F"}};
    }

    explicit ScriptedTab(std::vector<Sent>* log) : sent(log) {}

    Result<Json> call(std::string_view method, const Json& params) override {
        // Logged before anything is decided, so commands the tab then refuses are in the log as
        // well.
        sent->push_back({std::string(method), params});
        // Runs ahead of the answer, so a frame changed in the hook already shows in the answer to
        // the same command.
        if (before) before(std::string(method));
        if (method == "Page.getFrameTree") return frame_tree(frame);
        if (method == "Page.createIsolatedWorld") return Json{{"executionContextId", ++worlds}};
        if (method == "Runtime.evaluate")
            return Json{{"result", {{"type", "object"}, {"objectId", "doc-" + std::to_string(worlds)}}}};
        // The prefix of the object id tells what is described: doc- is the document, whose
        // documentURL follows the frame, and any other id is taken for the current field.
        if (method == "DOM.describeNode") {
            const std::string id = params["objectId"];
            if (id.starts_with("doc-"))
                return Json{{"node", {{"nodeName", "#document"}, {"documentURL", frame["url"]}}}};
            return Json{{"node", {{"nodeName", "INPUT"}, {"backendNodeId", field_node}}}};
        }
        // There are two kinds of refusal, and the tests expect different outcomes: one for a
        // single spot counts against that spot only, while an outright refusal fails the whole
        // detect. The outright one is checked first and wins.
        if (method == "DOM.getNodeForLocation") {
            if (refuses_hit_test)
                return std::unexpected(failure("cdp_error", "the browser refused it (code -32601)"));
            for (const std::size_t i : outside)
                if (spots[i][0] == params["x"] && spots[i][1] == params["y"])
                    return std::unexpected(
                        failure("cdp_error", "the browser refused DOM.getNodeForLocation (code -32000)"));
            return hit_at(params);
        }
        if (method == "DOM.resolveNode")
            return Json{{"object", {{"objectId", "hit-" + params["backendNodeId"].dump()}}}};
        if (method == "Runtime.callFunctionOn") {
            const std::string text = params["functionDeclaration"];
            const auto end = text.find("*/");
            const std::string step = text.substr(16, end - 16);
            // The steps field, spots, shows and covered are answered here and never reach the page
            // handler, so handlers see only the steps a test is about. The object id repeats the
            // selector asked for, which lets a test read it back.
            if (step == "field")
                return Json{{"result",
                             {{"objectId", "field-" + params["arguments"][0]["value"].get<std::string>()}}}};
            if (step == "spots")
                return Json{
                    {"result", {{"type", "object"}, {"value", {{"spots", spots}, {"x", 0}, {"y", 0}}}}}};
            if (step == "shows") return Json{{"result", {{"type", "boolean"}, {"value", see_through}}}};
            if (step == "covered") return Json{{"result", {{"type", "boolean"}, {"value", true}}}};
            return page(step, params);
        }
        // A command without a case above succeeds with an empty answer. For a navigation that
        // means no errorText, and so no failure.
        return Json::object();
    }
    void close() override { ++closes; }
};

// Wraps a value as the answer to a call by value. The value may be of any type, so a test can also
// send an array where an object is wanted.
Json value_answer(Json value) {
    return Json{{"result", {{"type", "object"}, {"value", std::move(value)}}}};
}

struct Driver {
    // Declared before page and therefore destroyed after it, so the tab's pointer to the log holds
    // for as long as the tab can be called.
    std::vector<ScriptedTab::Sent> sent;
    ScriptedTab* tab = nullptr;
    std::unique_ptr<CdpPage> page;
    Driver() {
        auto owned = std::make_unique<ScriptedTab>(&sent);
        // The raw pointer is taken before ownership moves into the page; it is valid only while
        // the page keeps the tab.
        tab = owned.get();
        page = make_cdp_page(std::move(owned)).value();
    }
    // Counts from the start of the Driver, so a test interested in one operation notes the count
    // before it and compares afterwards.
    std::size_t count(std::string_view method) const {
        return static_cast<std::size_t>(
            std::ranges::count_if(sent, [&](const ScriptedTab::Sent& s) { return s.method == method; }));
    }
    // Asks the tab and so adds a Page.getFrameTree to the log. The result is a snapshot: later
    // edits of the frame do not reach it, which is how tests hold on to an outdated page.
    PageAt now() { return page->frame_tree().value(); }
};

TEST(PageRunner, WorldNameAndMarkerAreFreshHex) {
    Driver a, b;
    EXPECT_EQ(a.page->world_name().size(), 32u);
    // The five characters of "data-" and 32 more. The marker is used as an attribute name in a
    // selector, as the tagging detect test shows.
    EXPECT_EQ(a.page->marker().size(), 37u);
    EXPECT_TRUE(a.page->marker().starts_with("data-"));
    EXPECT_NE(a.page->world_name(), b.page->world_name());
    EXPECT_NE(a.page->marker(), b.page->marker());
}

// Each runner gets a step that belongs to the other one. The name is checked before the page is
// compared, so the empty PageAt leads to an error and not to a moved answer.
TEST(PageRunner, UnknownStepsSendNothing) {
    Driver d;
    const auto doc = d.page->run_document_step("set_value", Json::object());
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().code, "invalid_arguments");
    const auto field = d.page->run_field_step("detect", "password", Json::object(), PageAt{}, false);
    ASSERT_FALSE(field);
    EXPECT_EQ(field.error().code, "invalid_arguments");
    // This also shows that building the page sends nothing by itself.
    EXPECT_TRUE(d.sent.empty());
}

TEST(PageRunner, TaggingDetectFiltersStampsAndKeepsTheFields) {
    Driver d;
    d.tab->page = [](const std::string& step, const Json& params) {
        EXPECT_EQ(step, "detect");
        EXPECT_EQ(params["arguments"][0]["value"],
                  (Json{{"tag", true}, {"origin", "http://127.0.0.1:8000"}}));
        EXPECT_EQ(params["returnByValue"], true);
        EXPECT_EQ(params["userGesture"], false);
        // The page's url, the negative username_strong and the unknown extra are there to be
        // dropped; the expected answer below has the frame's url in place of the page's.
        return value_answer(Json::parse(
            R"({"url":"http://page-says/","ready":"complete","username":true,"password":true,"otp":false,)"
            R"("username_strong":-1,"extra":"x","own":true})"));
    };
    const auto answer = d.page->detect(true);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(
        answer->dump(),
        R"({"otp":false,"own":true,"password":true,"ready":"complete","username":true,)"
        R"("url":"http://127.0.0.1:8000/login","at":{"frame":"F","loader":"L1","url":"http://127.0.0.1:8000/login",)"
        R"("origin":"http://127.0.0.1:8000"}})");
    ASSERT_TRUE(d.page->world());
    // Only fields answered as true are kept: username and password are, otp is false and is left
    // out.
    EXPECT_EQ(d.page->world()->fields.size(), 2u);
    EXPECT_EQ(d.page->world()->fields.at("password"), "field-[" + d.page->marker() + "=\"password\"]");
    const auto world =
        std::ranges::find_if(d.sent, [](const auto& s) { return s.method == "Page.createIsolatedWorld"; });
    ASSERT_NE(world, d.sent.end());
    // The spelling grantUniveralAccess is the DevTools protocol's own. Corrected, it would no
    // longer be the parameter the browser knows.
    EXPECT_EQ(world->params,
              (Json{{"frameId", "F"}, {"worldName", d.page->world_name()}, {"grantUniveralAccess", false}}));
}

// What the browser draws over a field that the page's own hit test cannot see (an element that
// lets clicks through): a field drawn over at its centre or at three of its five spots is passed
// over and the detect runs again for the next one in line; one that lets the field show through
// counts; after four runs a field still drawn over is not found.
TEST(PageRunner, AFieldTheBrowserDrawsOverIsPassedOver) {
    struct Case {
        const char* name;
        std::set<std::size_t> drawn_over;
        bool see_through;
        bool found;
        std::size_t detects;
        std::set<std::size_t> outside = {};
    };
    // A spot out of sight counts like one drawn over: with 2, 3 and 4 outside, two of five remain
    // and the field is passed over although its centre is clear. Two covered spots leave three,
    // which is enough.
    const Case cases[] = {
        {"nothing over it", {}, false, true, 1},
        {"a banner over the centre", {0}, false, false, 4},
        {"a banner over three spots", {1, 2, 3}, false, false, 4},
        {"an icon over two spots", {1, 2}, false, true, 1},
        {"a frame drawn around it, over every spot", {0, 1, 2, 3, 4}, true, true, 1},
        {"three spots scrolled out of sight", {}, false, false, 4, {2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Driver d;
        d.tab->drawn_over = c.drawn_over;
        d.tab->see_through = c.see_through;
        d.tab->outside = c.outside;
        std::vector<Json> detects;
        d.tab->page = [&](const std::string& step, const Json& params) {
            EXPECT_EQ(step, "detect");
            detects.push_back(params["arguments"][0]["value"]);
            return value_answer(Json{{"password", true}, {"own", true}});
        };
        const auto answer = d.page->detect(true);
        ASSERT_TRUE(answer) << failure_text(answer.error());
        // A field that is passed over to the end is answered as false in a successful answer; it
        // does not turn into an error.
        EXPECT_EQ((*answer)["password"], c.found);
        ASSERT_EQ(detects.size(), c.detects);
        // Starts at the second run, since only the repeated ones carry `again`, which asks the
        // page for the next field in line.
        for (std::size_t i = 1; i < detects.size(); ++i)
            EXPECT_EQ(detects[i],
                      (Json{{"tag", true}, {"again", true}, {"origin", "http://127.0.0.1:8000"}}));
        // The browser is asked with the pointer-events of the page ignored.
        const auto asked =
            std::ranges::find_if(d.sent, [](const auto& s) { return s.method == "DOM.getNodeForLocation"; });
        ASSERT_NE(asked, d.sent.end());
        // This is the first hit test in the log, so it also pins that the centre is asked about
        // before the other spots.
        EXPECT_EQ(asked->params, (Json{{"x", 10},
                                       {"y", 10},
                                       {"includeUserAgentShadowDOM", false},
                                       {"ignorePointerEventsNone", true}}));
    }

    // The first fields found are under a banner, the next ones in line are not: those count.
    Driver d;
    d.tab->drawn_over = {0};
    d.tab->only_over = 7;
    int runs = 0;
    d.tab->page = [&](const std::string&, const Json&) {
        // The second run finds node 8. The cover applies to node 7 only, so this field passes and
        // no third run follows.
        if (++runs == 2) d.tab->field_node = 8;
        return value_answer(
            Json{{"password", true}, {"username", true}, {"username_editable", true}, {"own", true}});
    };
    const auto next = d.page->detect(true);
    ASSERT_TRUE(next) << failure_text(next.error());
    EXPECT_EQ(runs, 2);
    EXPECT_EQ((*next)["password"], true);
    EXPECT_EQ((*next)["username_editable"], true);
    // The world must hold the node of the run that counted. Were it still 7, later steps would
    // work on the field under the banner.
    EXPECT_EQ(d.page->world()->nodes.at("password"), 8);
    // Counts the calls that carry the marker. Both username and password stood on node 7 in the
    // first run, and each is passed over once, which makes two.
    const auto passed_over = std::ranges::count_if(d.sent, [&](const auto& s) {
        return s.method == "Runtime.callFunctionOn" &&
               s.params["functionDeclaration"].template get<std::string>().starts_with(
                   "/*tavlin-bridge:covered*/") &&
               s.params["arguments"] == Json::array({Json{{"value", d.page->marker()}}});
    });
    EXPECT_EQ(passed_over, 2);
}

// A browser (or a relay before it) that will not answer the hit test fails the detect: the fields
// are not taken as drawn over.
TEST(PageRunner, AHitTestTheBrowserRefusesFailsTheDetect) {
    Driver d;
    d.tab->refuses_hit_test = true;
    d.tab->page = [](const std::string&, const Json&) {
        return value_answer(Json{{"password", true}, {"own", true}});
    };
    const auto answer = d.page->detect(true);
    ASSERT_FALSE(answer);
    // The browser's error comes back unchanged, so a caller can tell a check that failed from a
    // page without a field.
    EXPECT_EQ(answer.error(), failure("cdp_error", "the browser refused it (code -32601)"));
}

// Just before a value goes in, the browser is asked again: a field drawn over since the detect gets
// nothing, and the answer says the page changed where it stands.
TEST(PageRunner, AFieldDrawnOverAfterTheDetectGetsNoValue) {
    Driver d;
    d.tab->page = [](const std::string& step, const Json&) {
        if (step == "detect") return value_answer(Json{{"password", true}, {"own", true}});
        return value_answer(Json{{"set", true}});
    };
    ASSERT_TRUE(d.page->detect(true));
    const PageAt page = d.now();
    d.tab->drawn_over = {0};
    const auto put = d.page->insert_text("password", "canary", page);
    // The refusal to fill is a successful call with a moved answer, so callers have to look for
    // moved and not only for an error.
    ASSERT_TRUE(put);
    ASSERT_TRUE(put->contains("moved")) << put->dump();
    EXPECT_EQ((*put)["moved"], true);
    // The loader is still the old one: moved does not always mean that the tab went elsewhere.
    EXPECT_EQ((*put)["at"]["loader"], page.loader);
    // Looks through the whole log for the function that would carry the value, recognised by its
    // leading comment.
    for (const auto& sent : d.sent) {
        if (sent.method != "Runtime.callFunctionOn") continue;
        EXPECT_FALSE(
            sent.params["functionDeclaration"].get<std::string>().starts_with("/*tavlin-bridge:set_value*/"));
    }
    d.tab->drawn_over = {};
    // With the cover gone the same field takes the value without another detect, so the refusal
    // above did not cost the world or its fields.
    EXPECT_EQ((*d.page->insert_text("password", "canary", page))["set"], true);
}

TEST(PageRunner, AThrowingStepDropsTheWorldAndTheNextBuildsAnew) {
    Driver d;
    d.tab->page = [](const std::string&, const Json&) {
        // The exception decides, even though a result stands beside it. The error names the step
        // and leaves out the page's own text.
        return Json{{"result", {{"type", "object"}}}, {"exceptionDetails", {{"text", "Uncaught"}}}};
    };
    const auto refused = d.page->detect(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), failure("page_script_failed", "the page refused the desktop's detect step"));
    EXPECT_FALSE(d.page->world());
    d.tab->page = [](const std::string&, const Json&) { return value_answer(Json{{"ready", "complete"}}); };
    ASSERT_TRUE(d.page->location());
    // One world was made for the detect that threw and a second for location, since the first was
    // dropped.
    EXPECT_EQ(d.tab->worlds, 2);
    // An array is no answer for a step. An empty object would be, as the navigation test relies
    // on.
    d.tab->page = [](const std::string&, const Json&) { return value_answer(Json::array()); };
    const auto nothing = d.page->location();
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message, "the page answered nothing to the desktop's location step");
}

TEST(PageRunner, FieldStepsAnswerMovedUnlessPageWorldAndFieldAgree) {
    Driver d;
    d.tab->page = [](const std::string& step, const Json&) {
        if (step == "detect") return value_answer(Json{{"password", true}, {"own", true}});
        return value_answer(Json{{"focused", true}, {"type", "password"}});
    };
    const PageAt before = d.now();
    // No world yet: moved, and nothing but the identity is read.
    const auto early = d.page->focus("password", false, before);
    ASSERT_TRUE(early);
    EXPECT_EQ((*early)["moved"], true);
    EXPECT_EQ(d.count("Runtime.callFunctionOn"), 0u);

    ASSERT_TRUE(d.page->detect(true));
    const auto focused = d.page->focus("password", true, before);
    ASSERT_TRUE(focused);
    EXPECT_EQ((*focused)["focused"], true);
    // The focus call is the last command sent. The role and the confirmed origin travel with the
    // step's own clear argument.
    EXPECT_EQ(d.sent.back().params["arguments"][0]["value"],
              (Json{{"clear", true}, {"role", "password"}, {"origin", "http://127.0.0.1:8000"}}));
    // A role no tagging detect found.
    EXPECT_EQ((*d.page->held("username", before))["moved"], true);

    // The page pushed a history entry: the world survives, the step answers moved.
    d.tab->frame["url"] = "http://127.0.0.1:8000/next";
    // The count is noted so that the check after the submit proves no page function ran: the frame
    // tree alone was enough to answer moved.
    const std::size_t calls = d.count("Runtime.callFunctionOn");
    const auto pushed = d.page->submit("password", before);
    ASSERT_TRUE(pushed);
    EXPECT_EQ((*pushed)["moved"], true);
    EXPECT_EQ((*pushed)["url"], "http://127.0.0.1:8000/next");
    EXPECT_EQ(d.count("Runtime.callFunctionOn"), calls);
    ASSERT_TRUE(d.page->location());
    // The url changed but the loader did not, so the document step reuses the first world.
    EXPECT_EQ(d.tab->worlds, 1);

    // Another document: a new world on the next document step.
    d.tab->frame["loaderId"] = "L2";
    // The page passed in is up to date, but the world still belongs to the old document, and that
    // alone is enough for moved.
    EXPECT_EQ((*d.page->look("password", d.now()))["moved"], true);
    ASSERT_TRUE(d.page->location());
    EXPECT_EQ(d.tab->worlds, 2);
}

TEST(PageRunner, AFailedFieldStepOnAChangedPageIsAMove) {
    Driver d;
    d.tab->page = [&](const std::string& step, const Json&) {
        if (step == "detect") return value_answer(Json{{"password", true}, {"own", true}});
        // The loader changes after the step has been let through and before its failure is
        // returned, as when a submit replaces the page under the call. The identity read after the
        // failure turns the error into a move.
        d.tab->frame["loaderId"] = "L2";
        return Json{{"exceptionDetails", {{"text", "gone"}}}};
    };
    ASSERT_TRUE(d.page->detect(true));
    const auto answer = d.page->submit("password", d.now());
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["moved"], true);
    EXPECT_EQ((*answer)["at"]["loader"], "L2");
}

TEST(PageDriverOps, OriginIsFalseWithoutAConfirmedOrigin) {
    Driver d;
    d.tab->page = [](const std::string&, const Json&) { return value_answer(Json{{"own", true}}); };
    EXPECT_TRUE(d.page->origin(d.now()).value());
    // This marks the browser's own error page. Its url and securityOrigin still agree, yet the
    // origin is withheld.
    d.tab->frame["unreachableUrl"] = "http://127.0.0.1:8000/login";
    const PageAt error_page = d.now();
    EXPECT_FALSE(error_page.origin);
    const std::size_t calls = d.count("Runtime.callFunctionOn");
    EXPECT_FALSE(d.page->origin(error_page).value());
    // Without a confirmed origin the answer is false straight away, and the page is not asked,
    // although its handler would say own.
    EXPECT_EQ(d.count("Runtime.callFunctionOn"), calls);
}

TEST(PageDriverOps, PressEnterReleasesTheKeyOnlyOnTheSamePage) {
    Driver d;
    const PageAt before = d.now();
    ASSERT_TRUE(d.page->press_enter(before));
    EXPECT_EQ(d.count("Input.dispatchKeyEvent"), 2u);
    EXPECT_EQ(d.sent.back().params["type"], "keyUp");
    EXPECT_FALSE(d.sent.back().params.contains("text"));
    // The hook replaces the document while the first key event is being answered, as when Enter
    // submits a form.
    d.tab->before = [&](const std::string& method) {
        if (method == "Input.dispatchKeyEvent") d.tab->frame["loaderId"] = "L9";
    };
    ASSERT_TRUE(d.page->press_enter(before));
    // Two events from the first press and one from the second: the page had changed, so the
    // release was not sent into the new document, and the call still succeeds.
    EXPECT_EQ(d.count("Input.dispatchKeyEvent"), 3u);
    EXPECT_EQ(d.sent.back().method, "Page.getFrameTree");
}

TEST(PageDriverOps, ClearTriesTwiceThenAnswersZeroOffTheDocument) {
    Driver d;
    int attempts = 0;
    d.tab->page = [&](const std::string&, const Json& params) {
        ++attempts;
        EXPECT_EQ(params["arguments"][0]["value"]["roles"], Json::array({"password"}));
        // The first attempt fails while the document stays the same, so a second is made, and the
        // count comes from that one.
        if (attempts == 1) return Json{{"exceptionDetails", {{"text", "replaced"}}}};
        return value_answer(Json{{"cleared", 1}, {"own", true}});
    };
    EXPECT_EQ(d.page->clear({"password"}, d.now()).value(), 1u);
    EXPECT_EQ(attempts, 2);

    attempts = 0;
    const PageAt before = d.now();
    d.tab->page = [&](const std::string&, const Json&) {
        ++attempts;
        // Here the document is replaced during the failure. There is nothing left to clear in it,
        // so the result is zero after a single attempt.
        d.tab->frame["loaderId"] = "L3";
        return Json{{"exceptionDetails", {{"text", "replaced"}}}};
    };
    EXPECT_EQ(d.page->clear({"password"}, before).value(), 0u);
    EXPECT_EQ(attempts, 1);
}

TEST(PageDriverOps, CleanupOnANewDocumentSendsNothingToThePage) {
    Driver d;
    d.tab->page = [](const std::string&, const Json&) { return value_answer(Json{{"ok", true}}); };
    ASSERT_TRUE(d.page->cleanup());
    // No world has been built yet, so there is nothing to clean up and the page is not called.
    EXPECT_EQ(d.count("Runtime.callFunctionOn"), 0u);
    ASSERT_TRUE(d.page->location());
    ASSERT_TRUE(d.page->cleanup());
    // One call for location and one for cleanup. With the new loader below the number stays at
    // two.
    EXPECT_EQ(d.count("Runtime.callFunctionOn"), 2u);
    d.tab->frame["loaderId"] = "L2";
    ASSERT_TRUE(d.page->cleanup());
    EXPECT_EQ(d.count("Runtime.callFunctionOn"), 2u);
}

TEST(PageDriverOps, NavigateDropsTheWorldAndReportsTheError) {
    Driver d;
    d.tab->page = [](const std::string&, const Json&) { return value_answer(Json::object()); };
    ASSERT_TRUE(d.page->location());
    ASSERT_TRUE(d.page->world());
    ASSERT_TRUE(d.page->navigate("http://127.0.0.1:8000/other"));
    // The world goes as soon as the navigation is sent, without waiting for a new loader: the
    // scripted frame still reports the old one.
    EXPECT_FALSE(d.page->world());
    EXPECT_EQ(d.sent.back().params, (Json{{"url", "http://127.0.0.1:8000/other"}}));
    d.page->close();
    EXPECT_EQ(d.tab->closes, 1);
}

// The own browser's relay lets a tab's session carry only what the driver sends: every operation's
// commands are on its list, and nothing is on it that no operation sends.
TEST(PageDriverOps, EveryCommandTheOperationsSendIsOneTheRelayCarries) {
    Driver d;
    d.tab->page = [](const std::string&, const Json&) {
        // One answer serves every step, with the flags true so that no operation stops early and
        // leaves out a command.
        return value_answer(Json{{"own", true}, {"password", true}, {"focused", true}, {"set", true}});
    };
    const PageAt now = d.now();
    ASSERT_TRUE(d.page->origin(now));
    ASSERT_TRUE(d.page->location());
    // Has to come before the field steps, which would otherwise answer moved without sending what
    // they normally send.
    ASSERT_TRUE(d.page->detect(true));
    ASSERT_TRUE(d.page->probe());
    ASSERT_TRUE(d.page->focus("password", true, now));
    ASSERT_TRUE(d.page->look("password", now));
    ASSERT_TRUE(d.page->insert_text("password", "value", now));
    ASSERT_TRUE(d.page->held("password", now));
    ASSERT_TRUE(d.page->submit("password", now));
    ASSERT_TRUE(d.page->press_enter(now));
    ASSERT_TRUE(d.page->clear({"password"}, now));
    ASSERT_TRUE(d.page->factor());
    ASSERT_TRUE(d.page->cleanup());
    ASSERT_TRUE(d.page->navigate("http://127.0.0.1:8000/other"));
    // A frame drawn over the field (see-through): the driver also asks what that is.
    d.tab->drawn_over = {0};
    d.tab->see_through = true;
    // Repeated because the navigation dropped the world, and because the first detect met no
    // cover.
    ASSERT_TRUE(d.page->detect(true));
    std::set<std::string> sent;
    for (const auto& s : d.sent) sent.insert(s.method);
    const auto carried = relay_tab_methods();
    // Compares the names as sets, so order and repeats do not matter. A command added to the
    // driver has to be added to the relay's list as well, and the operation that sends it must be
    // called above.
    EXPECT_EQ(sent, std::set<std::string>(carried.begin(), carried.end()));
}

}  // namespace
}  // namespace tavlin::browser
