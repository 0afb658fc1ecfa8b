// Checking that the person at the computer is its owner: whether a fingerprint check is set up,
// and asking the person to confirm themselves (by fingerprint or by their password, whichever the
// system offers). Nothing is unlocked by it; the page uses it to keep its window covered.
//
// On Linux: fprintd answers whether a fingerprint reader with enrolled fingers is there, and
// polkit asks the person through the desktop's authentication agent, for an action of ours whose
// defaults demand the person's own authentication every time (data/ai.tavlin.vault.policy).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tavlin::platform {

// The polkit action the check is made for; installed with the application.
inline constexpr std::string_view kOwnerCheckAction = "ai.tavlin.vault.confirm-owner";

// Why the fingerprint check cannot be used, in the system's words; empty when it gave none.
struct OwnerCheckUnavailable {
    std::string description;
};

class OwnerCheck {
public:
    virtual ~OwnerCheck() = default;
    // Whether a fingerprint check can be made here.
    virtual std::expected<void, OwnerCheckUnavailable> available() = 0;
    // Asks the person to confirm that they are the owner, and waits for their answer. True only
    // when they were confirmed; a refusal, a cancellation or any failure is false.
    virtual bool verify(std::string_view reason) = 0;
};

// fprintd and polkit on the system bus. In builds with test hooks, TAVLIN_OWNER_CHECK_BUS names
// the address of another bus to find them on. The calls are made by the GLib module
// (platform/glib_module.hpp), loaded on the first; without it the check is unavailable, saying
// what could not be loaded, and no one is confirmed.
class SystemOwnerCheck final : public OwnerCheck {
public:
    std::expected<void, OwnerCheckUnavailable> available() override;
    // polkit shows the message of our action: only privileged callers may give a text of their
    // own, so `reason` is not passed on.
    bool verify(std::string_view reason) override;
};

std::unique_ptr<OwnerCheck> make_owner_check();

}  // namespace tavlin::platform
