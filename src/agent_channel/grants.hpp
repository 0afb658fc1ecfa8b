// The grants the person gave agents over this computer's own items, and the pairings of
// credential bridges, as the page manages them: the input records the page hands over, every
// check made on a new grant with its sentence, the carrying over of grants older page versions
// kept, and the five page commands over the sealed store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_channel/store.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "local_vault/store.hpp"

namespace tavlin::agent_channel {

inline constexpr std::size_t kMaxGrantItems = 500;
inline constexpr std::size_t kMaxChosenNetworks = 50;
inline constexpr std::size_t kMaxRequestTextChars = 200;
inline constexpr std::size_t kMaxAgentNameChars = 120;
inline constexpr std::uint64_t kLegacyGrantSeconds = 2'592'000;  // 30 days

// ---- input records -------------------------------------------------------------------------------

struct ChoiceInput {
    std::string item_id{};
    std::vector<std::string> permissions{};
    std::vector<std::string> channels{};
    std::vector<std::string> hosts{};  // empty: all of the item's own hosts
};

struct NetworksInput {
    std::string mode{};
    std::vector<std::string> cidrs{};
};

struct ConditionsInput {
    std::optional<std::uint32_t> duration_days{};
    NetworksInput networks{};
    std::vector<std::string> countries{};
    std::string devices{};
    bool approve_every_use = false;
};

struct GrantInput {
    std::string request_id{};
    std::string client_id{};
    std::string agent{};
    std::vector<ChoiceInput> items{};
    ConditionsInput conditions{};
    std::optional<std::string> phone{};
};

// A grant as older page versions kept it in the page's own storage.
struct LegacyGrant {
    std::string request_id{};
    std::string agent{};
    std::optional<Json> at{};  // a JSON number of milliseconds since the epoch; fractions allowed
    std::vector<ChoiceInput> items{};
};

// Strict readers: a JSON object of known members in any order (others ignored), each of its own
// kind; a missing required member, or null where a member has a default, refuses the record.
Result<GrantInput> read_grant_input(const Json& value);
Result<LegacyGrant> read_legacy_grant(const Json& value);

// ---- building a grant --------------------------------------------------------------------------------

// 1 to 200 characters, each printable ASCII other than the blank.
bool is_request_text(std::string_view text);
// An IPv4 or IPv6 address, optionally "/" and a decimal prefix from 0 to 255 (not compared with the
// address's family).
bool is_chosen_network(std::string_view text);

// Control characters removed, white space collapsed to single blanks and trimmed, cut to 120
// characters.
std::string clean_agent_name(std::string_view name);

// One chosen item as a grant item, or the sentence of its first failed check.
std::expected<GrantItem, std::string_view> grant_item_from_choice(
    const ChoiceInput& choice, const std::vector<local_vault::LocalItem>& items);

// The new grant, or the sentence of its first failed check. `id` is the new grant id, `networks`
// the labels of this computer's current networks.
std::expected<LocalGrant, std::string_view> local_grant_from_input(
    const GrantInput& input, const std::vector<local_vault::LocalItem>& items, std::string id,
    std::uint64_t now, const std::vector<std::string>& networks);

// A carried-over grant, or none when the entry is skipped (its request id is no request text or
// already among `kept_request_ids`, or none of its choices passes). Never a message.
std::optional<LocalGrant> local_grant_from_legacy(const LegacyGrant& entry,
                                                  const std::vector<local_vault::LocalItem>& items,
                                                  const std::vector<std::string>& kept_request_ids,
                                                  std::uint64_t now, std::string id);

// ---- page commands ----------------------------------------------------------------------------------

// {"grants","pairings" (never their secrets),"activity","migrated"}.
CommandResult<OrderedJson> agent_access_list();
// The new grant, as the store writes it.
CommandResult<OrderedJson> agent_grant_add(Json grant);
CommandResult<void> agent_grant_revoke(std::string id);
// The number of grants carried over.
CommandResult<std::uint64_t> agent_grants_migrate(std::vector<Json> grants);
CommandResult<void> agent_pairing_forget(std::string id);

}  // namespace tavlin::agent_channel
