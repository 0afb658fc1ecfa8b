// The bridge's request signer over a scripted door: what it asks the application, which answers
// give headers, and when this process's own device key signs instead.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "bridge/borrow.hpp"
#include "bridge/modes.hpp"
#include "core/encoding.hpp"
#include "credentials/credential_client.hpp"
#include "credentials/credential_client_fakes.hpp"
#include "credentials/tool_rpc.hpp"
#include "device_key/device_key.hpp"
#include "support/temp_home.hpp"

namespace tavlin::bridge {
namespace {

using namespace std::chrono_literals;
using credentials::Pairs;
using credentials::client_fakes::ClientRig;
namespace texts = credentials::texts;

// Used in the request URLs and in the saved device record alike, so the fallback signs for the
// origin it is paired with.
const std::string origin = "https://api.tavlin.ai";

// The application's end of the door: each ask is kept, and answered with `answer` (none: the
// application did not answer).
class ScriptedDoor final : public AppChannel {
public:
    explicit ScriptedDoor(std::optional<Json> answer) : answer_(std::move(answer)) {}

    // Gives the same answer however often it is asked. The tests read `asks` and `limits` without
    // the lock, which holds because the signing call has returned by then.
    std::optional<Json> app_channel_ask(const Json& ask, std::chrono::seconds limit) override {
        std::lock_guard lock(mutex_);
        asks.push_back(ask);
        limits.push_back(limit);
        return answer_;
    }

    std::vector<Json> asks;
    std::vector<std::chrono::seconds> limits;

private:
    std::mutex mutex_;
    std::optional<Json> answer_;
};

// Built with Json::array because plain braces around name and value pairs make an object, as they
// do for the door's answers below.
Json pair(std::string_view name, std::string_view value) {
    return Json::array({name, value});
}

Json app_headers() {
    return Json::array({pair("X-Tavlin-Device", "dev-app"), pair("X-Tavlin-Time", "1700000000"),
                        pair("X-Tavlin-Signature", "c2ln")});
}

// The same three headers as app_headers() in the form the signer returns; the two have to change
// together.
const Pairs app_pairs = {
    {"X-Tavlin-Device", "dev-app"}, {"X-Tavlin-Time", "1700000000"}, {"X-Tavlin-Signature", "c2ln"}};

// A home whose state.json pairs this computer as "dev-own", with its device key in the process's
// memory key store: the signer's own fallback can sign here.
class SignRequestViaAppOwnKey : public ::testing::Test {
protected:
    void SetUp() override {
        home_.set_env("TAVLIN_KEY_STORE", "memory");
        const device_key::DeviceKeyEnv env = device_key::this_computer();
        // Leaves the new key in the saved state as pending, so the state is read only after this.
        auto made = device_key::create_device_key(env);
        ASSERT_TRUE(made) << made.error().text();
        const auto path = app_base::state_file_path();
        ASSERT_TRUE(path);
        app_base::Stored stored = app_base::stored_or_default(*path);
        // Makes the pending key the active one and empties the pending place in the same step, as
        // a finished pairing would.
        stored.active_key = std::exchange(stored.pending_key, std::nullopt);
        // The id differs from the door's "dev-app", so the device header alone tells which side
        // signed.
        stored.device = app_base::DeviceState{"personal", origin, "dev-own", "Laptop", "secret_service"};
        ASSERT_TRUE(app_base::save_stored(*path, stored));
    }

    // No value for missing headers and for headers without a device alike.
    static std::optional<std::string> device_of(const std::optional<Pairs>& headers) {
        if (!headers) return std::nullopt;
        for (const auto& [name, value] : *headers)
            if (name == texts::device_header) return value;
        return std::nullopt;
    }

    test_support::TempHome home_{"tavlin-sign-via-app-"};
};

TEST_F(SignRequestViaAppOwnKey, TheAskNamesTheExactRequestAndNoOrigin) {
    auto door = std::make_shared<ScriptedDoor>(Json{{"ok", true}, {"headers", app_headers()}});
    const auto signer = sign_request_via_app(door);
    // These 7 bytes make 12 base64 characters ending in two padding signs, the `body` expected in
    // the ask.
    const std::string body = "{\"a\":1}";
    const auto headers =
        signer->sign_device_request("POST", origin + "/mcp/credentials/release", byte_view(body));
    EXPECT_EQ(headers, app_pairs);
    ASSERT_EQ(door->asks.size(), 1u);
    // Compares the whole object, so one member too many, such as an origin, would fail as well.
    EXPECT_EQ(door->asks[0], (Json{{"body", "eyJhIjoxfQ=="},
                                   {"method", "POST"},
                                   {"op", "sign"},
                                   {"url", origin + "/mcp/credentials/release"}}));
    // The wait allowed for the application's answer, handed on to the channel.
    EXPECT_EQ(door->limits[0], 40s);
}

TEST_F(SignRequestViaAppOwnKey, OnlyExactlyThreeHeaderPairsAreTakenAndAnAnswerNeverFallsBack) {
    // One well-formed pair too many spoils the whole answer; the signer does not take the first
    // three.
    Json four = app_headers();
    four.push_back(pair("X-Extra", "x"));
    // Six entries, three of them usable: the first gives its first two elements, while the 7, the
    // array of one and the pair whose name is a number are skipped. That leaves exactly three, so
    // the answer is taken.
    Json padded = Json::array({Json::array({"X-Tavlin-Device", "dev-app", "ignored"}), 7,
                               Json::array({"only"}), Json::array({1, "x"}),
                               pair("X-Tavlin-Time", "1700000000"), pair("X-Tavlin-Signature", "c2ln")});
    struct Case {
        const char* what;
        Json answer;
        std::optional<Pairs> headers;
    };
    const Case cases[] = {
        {"three pairs", {{"ok", true}, {"headers", app_headers()}}, app_pairs},
        {"further elements ignored, others skipped", {{"ok", true}, {"headers", padded}}, app_pairs},
        {"four pairs", {{"ok", true}, {"headers", four}}, std::nullopt},
        {"no device paired there", {{"ok", true}, {"headers", nullptr}}, std::nullopt},
        {"not signed here",
         {{"ok", false},
          {"code", "not_signed_here"},
          {"message", "Tavlin Zuzid signs only this computer's own SSH describe and release."}},
         std::nullopt},
        {"agent tools off", {{"ok", false}, {"code", "agent_tools_off"}, {"message", "off"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto signer = sign_request_via_app(std::make_shared<ScriptedDoor>(c.answer));
        // This process could sign for itself, but an application that answered has the last word.
        EXPECT_EQ(signer->sign_device_request("POST", origin + "/mcp/credentials/release", {}), c.headers);
    }
}

// Falling back needs silence: a door that gives no answer, or no door at all. A refusal counts as
// an answer and ends the matter, as the cases above show.
TEST_F(SignRequestViaAppOwnKey, WithNoAnswerOrNoDoorThisProcessSignsWithItsOwnKey) {
    auto silent = std::make_shared<ScriptedDoor>(std::nullopt);
    const auto via_silent = sign_request_via_app(silent);
    EXPECT_EQ(device_of(via_silent->sign_device_request("POST", origin + "/mcp/credentials/release", {})),
              "dev-own");
    // The door was asked once and not tried again before the fallback.
    EXPECT_EQ(silent->asks.size(), 1u);
    // A null channel is allowed and leads straight to this process's own key.
    const auto without_door = sign_request_via_app(nullptr);
    EXPECT_EQ(device_of(without_door->sign_device_request("POST", origin + "/mcp/credentials/release", {})),
              "dev-own");
}

TEST(SignRequestViaApp, WithNoAnswerAndNoDeviceNothingIsSigned) {
    // A fresh home holds neither a state file nor a key, so the fallback has nothing to sign with.
    // It also keeps the test away from the home of whoever runs it.
    test_support::TempHome home("tavlin-sign-via-app-");
    home.set_env("TAVLIN_KEY_STORE", "memory");
    const auto signer = sign_request_via_app(std::make_shared<ScriptedDoor>(std::nullopt));
    EXPECT_EQ(signer->sign_device_request("POST", origin + "/mcp/credentials/release", {}), std::nullopt);
}

TEST(DeviceIdForExecute, IsTheDeviceTheApplicationSignsAnEmptyExecuteFor) {
    ClientRig rig;
    auto door = std::make_shared<ScriptedDoor>(Json{{"ok", true}, {"headers", app_headers()}});
    rig.client->signer = sign_request_via_app(door);
    EXPECT_EQ(credentials::device_id_for_execute(*rig.client), "dev-app");
    ASSERT_EQ(door->asks.size(), 1u);
    // The client asks for a signature over an execute with an empty body, only to read the device
    // from the headers that come back.
    EXPECT_EQ(door->asks[0]["url"], origin + "/mcp/credentials/execute");
    EXPECT_EQ(door->asks[0]["body"], "");

    // An execute sent without a device id in its route carries that one in its body.
    (void)rig.client->execute_route_default("srv-1", "uptime", std::nullopt, std::nullopt);
    ASSERT_EQ(rig.http->sent.size(), 1u);
    EXPECT_EQ(rig.http->sent[0].body["device_id"], "dev-app");
    // The headers signed for the lookup are not reused: the execute carries the id in its body and
    // no device header.
    EXPECT_EQ(rig.http->sent[0].header(texts::device_header), std::nullopt);
}

TEST(DeviceIdForExecute, NoneWhenNothingIsSignedOrTheHeaderIsMissing) {
    ClientRig rig;
    EXPECT_EQ(credentials::device_id_for_execute(*rig.client), std::nullopt);  // no signer
    rig.client->signer = sign_request_via_app(
        std::make_shared<ScriptedDoor>(Json{{"ok", false}, {"code", "not_signed_here"}, {"message", "no"}}));
    EXPECT_EQ(credentials::device_id_for_execute(*rig.client), std::nullopt);
    // Three well-formed pairs, so the signer accepts the answer; what is missing is the device
    // header, and without it there is no id.
    const Json no_device =
        Json::array({pair("X-Tavlin-Time", "1"), pair("X-Tavlin-Signature", "c2ln"), pair("X-Other", "d")});
    rig.client->signer =
        sign_request_via_app(std::make_shared<ScriptedDoor>(Json{{"ok", true}, {"headers", no_device}}));
    EXPECT_EQ(credentials::device_id_for_execute(*rig.client), std::nullopt);
}

}  // namespace
}  // namespace tavlin::bridge
