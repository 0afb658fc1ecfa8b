// read_bridge_state: what the command modes read of state.json.
#include <gtest/gtest.h>

#include <string>

#include "app_base/state_files.hpp"
#include "bridge/settings.hpp"

namespace tavlin::bridge {
namespace {

using app_base::testing_state::TempHome;
using app_base::testing_state::write_text;

// The first literal leaves api_origin's string open and the second closes it together with the
// device object. `rest` lands after that, still inside the outer object, so it must be empty or
// begin with a comma.
std::string state_text(std::string_view origin, std::string_view rest) {
    return R"({"device":{"tier":"personal","api_origin":")" + std::string(origin) +
           R"(","device_id":"dev-1","name":"Ana's laptop","key_storage":"secret_service"})" +
           std::string(rest) + "}";
}

// Begins with a comma because state_text puts it straight after the device object. The id has 32
// hexadecimal characters; the shorter id "x" used below counts as invalid.
constexpr std::string_view live =
    R"(,"agent_tools":true,"agent_tools_mark":{"id":"0123456789abcdef0123456789abcdef","first":false})";

TEST(ReadBridgeState, ReadsOriginNameAndSwitch) {
    struct Case {
        const char* what;
        std::string file;  // "" for no file
        BridgeState expected;
    };
    // Taken from the allow list itself, so the accepted origin in the cases follows whatever that
    // list holds.
    const std::string allowed = app_base::api_origin_allow_list().front();
    // Each field is judged by itself: a refused origin becomes nullopt while the name and the
    // switch are still read. The switch is live without a device or a mark, but a mark that is
    // present and invalid turns it off.
    const Case cases[] = {
        {"no file", "", {}},
        {"not JSON", "{", {}},
        {"no device, agent tools on", R"({"agent_tools":true})", {std::nullopt, std::nullopt, true}},
        {"paired, agent tools off", state_text(allowed, ""), {allowed, "Ana's laptop", false}},
        {"paired, agent tools live", state_text(allowed, live), {allowed, "Ana's laptop", true}},
        {"an origin that is not allowed keeps the name",
         state_text("https://evil.example", live),
         {std::nullopt, "Ana's laptop", true}},
        {"an origin with a trailing slash is not allowed",
         state_text(allowed + "/", ""),
         {std::nullopt, "Ana's laptop", false}},
        {"an invalid mark is not live",
         state_text(allowed, R"(,"agent_tools":true,"agent_tools_mark":{"id":"x"})"),
         {allowed, "Ana's laptop", false}},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so the "no file" case finds nothing left by another one.
        TempHome home;
        if (!c.file.empty()) write_text(home.state_file(), c.file);
        EXPECT_EQ(read_bridge_state(), c.expected) << c.what;
        // The short query must agree with the full read on the same file, also when it is absent
        // or not JSON.
        EXPECT_EQ(agent_tools_on(), c.expected.agent_tools_live) << c.what;
    }
}

}  // namespace
}  // namespace tavlin::bridge
