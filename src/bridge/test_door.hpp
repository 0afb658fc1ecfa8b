// test_door: a desktop tool of test-hook builds only. It runs one operation of the credential
// client, by name, with the arguments given and the approval id of the call, on the client made
// for that tool call, so that whole-program tests reach the doors, the kept request keys and the
// approval polling through a real mcp process.
#pragma once

#include <string_view>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/credential_client.hpp"

namespace tavlin::bridge {

namespace texts {
inline constexpr std::string_view test_door_name = "test_door";
inline constexpr std::string_view test_door_description =
    "Test builds only: runs one operation of Tavlin Zuzid's credential client, named by op, with args.";
inline constexpr std::string_view test_door_unknown_op = "test_door knows no such op";
inline constexpr std::string_view test_door_variable = "TAVLIN_TEST_DOOR";
}  // namespace texts

// Whether this process lists and serves test_door: only in a build with the test hooks, and only
// when the tests ask for it (TAVLIN_TEST_DOOR=1), so that a trial of such a build offers an agent
// the tools a person's build has.
bool test_door_served();

// {"description", "inputSchema": {"op", "args", "approval_id"?}, "name": "test_door"}.
Json test_door_entry();

// Runs {"op", "args", "approval_id"?} on the client.
Result<Json> run_test_door(credentials::CredentialClient& client, const Json& arguments);

}  // namespace tavlin::bridge
