// What a paired bridge may have of this computer's own items: the release judge, the released
// values, the list of usable items, the record of a refusal, and the unlock check of the lend flow.
//
// The judge and the values are pure functions of their inputs; the caller loads the store and the
// device items under agent_access_lock() and probes the network beforehand.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_channel/store.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "local_vault/store.hpp"
#include "platform/key_store.hpp"
#include "platform/shell.hpp"

namespace tavlin::agent_channel {

// The operation kinds, in their order.
inline constexpr std::array<std::string_view, 3> kOperations{"browser_sign_in", "run_with_secret",
                                                             "db_query"};

// What a bridge asks to have released.
struct Ask {
    std::string item_id{};
    std::string operation{};
    std::optional<std::string> url{};
    std::optional<std::string> host{};
    std::optional<std::string> field{};
};

// A refusal: a snake_case code for the bridge and a sentence for the person.
struct Refusal {
    std::string code;
    std::string message;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

struct Judgement {
    std::string grant_id;
    std::string agent;
    std::string item_id;
    std::string title;
    std::string operation;
    std::string host;                  // the judged host text
    std::optional<std::string> field;  // for run_with_secret only
    bool approve_every_use = false;
    bool phone = false;  // what the use prompt shows; always approve_every_use
    friend bool operator==(const Judgement&, const Judgement&) = default;
};

// The fields an operation may release from a kind of item; empty when the pair does not fit.
std::span<const std::string_view> operation_fields(std::string_view operation, std::string_view item_type);

// The permission and the channel a grant item must hold for an operation.
struct PermissionChannel {
    std::string_view permission;
    std::string_view channel;
};
std::optional<PermissionChannel> operation_channel(std::string_view operation);

// The proleptic Gregorian date (UTC) of a Unix time.
struct CivilDate {
    std::int64_t year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    friend auto operator<=>(const CivilDate&, const CivilDate&) = default;
};
CivilDate civil_date(std::uint64_t unix_seconds);

// Decides whether the bridge of `client_id` may have what it asks: the one grant that allows it,
// or the first refusal. `local` is what local_address_probe() found.
std::expected<Judgement, Refusal> judge_release(const std::vector<LocalGrant>& grants,
                                                const std::vector<local_vault::LocalItem>& items,
                                                const Ask& ask, std::string_view client_id, std::uint64_t now,
                                                const std::vector<std::string>& local);

// ---- released values -----------------------------------------------------------------------------

struct TotpCode {
    std::string code;             // six digits
    std::uint32_t valid_for = 0;  // seconds, 1 to 30
};

// The time-based one-time code (RFC 6238: HMAC-SHA1, 30-second steps, six digits) of a base32
// key; letters of either case, white space, "-" and "=" skipped. Failure: "totp_unreadable".
Result<TotpCode> totp_code(std::string_view key, std::uint64_t now);

// The release body of a judged ask, compact JSON with its members in byte order, kept in memory
// that is wiped when it is dropped (once sent). `item` is the judgement's item.
std::expected<SecretBytes, Refusal> release_payload(const local_vault::LocalItem& item,
                                                    const Judgement& judgement, std::uint64_t now);

// The operation kinds a grant item allows, in their order.
std::vector<std::string> usable_operations(const GrantItem& item);

// An HTTP status and its JSON body.
struct StatusBody {
    std::uint16_t status = 200;
    std::string body;
    friend bool operator==(const StatusBody&, const StatusBody&) = default;
};

// {"code":...,"message":...}
std::string channel_error_body(std::string_view code, std::string_view message);

// The items body of "/v1/items" for the pairing's client: 200 and {"items":[...]} with one entry
// per item of each live grant, or 409 "unavailable" when the store cannot be read.
StatusBody list_usable_items(platform::KeyStore& keys, const std::filesystem::path& dir,
                             const Pairing& pairing, std::uint64_t now);
StatusBody list_usable_items(const Pairing& pairing);

// ---- refusals and the unlock window -------------------------------------------------------------

// The history entry of a refused release.
Activity refusal_activity(const AgentStore& store, const std::vector<local_vault::LocalItem>& items,
                          const Pairing& pairing, const Ask& ask, std::string_view code, std::uint64_t now);

// Records the refusal in the history (best effort), emits "agent-channel-changed", and gives the
// answer: 423 for "locked", else 403, with the error body.
StatusBody record_refusal(platform::App& app, platform::KeyStore& keys, const Pairing& pairing,
                          const Ask& ask, std::string_view code, std::string_view message);
StatusBody record_refusal(platform::App& app, const Pairing& pairing, const Ask& ask, std::string_view code,
                          std::string_view message);

// Nothing while the vault is unlocked for the agent channel; else "vault_locked".
Result<void> require_unlocked(const platform::App& app);

// The "agent-tap" notices shown while a use waits on the person's phone: each notice raises the
// count; a notice's end hides it (emits "agent-tap" with null) only when no newer one was shown.
// The lend flow's notice ask starts the delayed end.
class AgentTapNotices {
public:
    std::uint64_t shown();
    void end(const platform::App& app, std::uint64_t notice);

private:
    std::mutex mutex_;
    std::uint64_t count_ = 0;
};

}  // namespace tavlin::agent_channel
