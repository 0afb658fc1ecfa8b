// The process-wide tables of the approvals SSH runs keep for their next identical call; how a
// kept approval is used again is credentials/kept_approvals.hpp.
#pragma once

#include <string_view>

#include "credentials/credential_client.hpp"
#include "credentials/kept_approvals.hpp"

namespace tavlin::ssh_run {

namespace texts {
inline constexpr std::string_view use_not_asked = credentials::texts::use_not_asked_code;
inline constexpr std::string_view use_not_asked_message = credentials::texts::use_not_asked_message;
}  // namespace texts

using credentials::kept_approval_check;
using credentials::KeptApprovals;
using credentials::ReuseAnswer;

// The runs' name for the credential client's test of a step Corvane never answered.
using credentials::server_not_reached;

// The process-wide table of the approvals kept by SSH runs' execute step.
KeptApprovals& kept_run_approvals();
// The process-wide table of the approvals kept by the releases of a login's password or one-time
// code when ssh asks.
KeptApprovals& kept_release_approvals();

}  // namespace tavlin::ssh_run
