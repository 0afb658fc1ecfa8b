// Every sentence and code the agent access store, the release judge, the released values and the
// grant commands answer, byte for byte. The page shows the sentences as they are; the bridges read
// the codes.
#pragma once

#include <string_view>

namespace tavlin::agent_channel::texts {

// ---- the sealed store ----------------------------------------------------------------------
inline constexpr std::string_view store_key_missing =
    "this computer's key for its agent access is missing, so it cannot be opened";
// The two store sentences start in lower case and end without a full stop, unlike the judge's
// sentences below, so either one can stand inside a longer sentence. Each constant views a string
// literal, which lives as long as the program, so the view can be kept without copying the text.
inline constexpr std::string_view store_not_opened = "this computer's agent access could not be opened";

// ---- the release judge ---------------------------------------------------------------------
inline constexpr std::string_view code_operation_invalid = "operation_invalid";
// Each code of this group has a sentence below under the same name without the code_ prefix, in
// the same order: code_no_such_item goes with no_such_item. A new reason needs both halves.
inline constexpr std::string_view code_no_such_item = "no_such_item";
inline constexpr std::string_view code_item_type_not_usable = "item_type_not_usable";
inline constexpr std::string_view code_protocol_not_released = "protocol_not_released";
inline constexpr std::string_view code_secret_expired = "secret_expired";
inline constexpr std::string_view code_url_invalid = "url_invalid";
inline constexpr std::string_view code_host_invalid = "host_invalid";
inline constexpr std::string_view code_field_not_released = "field_not_released";
inline constexpr std::string_view code_host_not_allowed = "host_not_allowed";
inline constexpr std::string_view code_no_grant = "no_grant";
// The last three codes are bare nouns for a limit of the grant itself: the computer, the network
// or the country. They are separate from no_grant, so a reader of the code can tell a grant that
// doesn't reach this far from having none.
inline constexpr std::string_view code_device = "device";
inline constexpr std::string_view code_network = "network";
inline constexpr std::string_view code_country = "country";

// "The operation is one of {kinds}."
inline constexpr std::string_view operation_invalid = "The operation is one of {}.";
inline constexpr std::string_view no_such_item = "No item with that id is kept on this computer.";
// "A {operation} uses a {kinds} item."
inline constexpr std::string_view item_type_not_usable = "A {} uses a {} item.";
// The protocols are written into the sentence, while operation_invalid takes its list through a
// slot. A change in which protocols are released therefore means editing this text by hand.
inline constexpr std::string_view protocol_not_released =
    "Only a postgres or mysql server's password is released for a command. An SSH or RDP password never is.";
// "This secret expired on {expires_on}. Its owner renews it in their vault."
inline constexpr std::string_view secret_expired =
    "This secret expired on {}. Its owner renews it in their vault.";
// Three conditions in one sentence: the https scheme, a host, and nothing before an @ in front of
// that host. It doesn't say which one failed.
inline constexpr std::string_view url_invalid =
    "The page is an https:// address with a host and no user part.";
inline constexpr std::string_view host_invalid =
    "The host is a host name or address, with an optional :port.";
// "A {item_type}'s fields released for a run are {fields}."
inline constexpr std::string_view field_not_released = "A {}'s fields released for a run are {}.";
inline constexpr std::string_view host_not_allowed = "That host is not one this item may be used for.";
// One answer covers a mismatch of agent, credential, operation or host, and the text doesn't tell
// which of them was wrong.
inline constexpr std::string_view no_grant =
    "No live grant lets this agent use this credential for that operation and host.";
inline constexpr std::string_view device = "This grant is not for this computer.";
// Adjacent literals are joined with nothing between them, so the space after "this" is what keeps
// "Add this network" from becoming "Add thisnetwork". The quoted words name a choice in the
// approval and have to stay the same as the label shown there.
inline constexpr std::string_view network =
    "This grant doesn't cover your current network. Ask the person again: the approval offers 'Add this "
    "network'.";
// Speaks of a computer that cannot tell its country, not of one known to be outside the allowed
// countries. The spaces that end the first two pieces keep the words apart once the literals are
// joined.
inline constexpr std::string_view country =
    "This grant is limited to countries, and this computer cannot tell which country it is in, so it does "
    "not use "
    "this computer's own items. Ask the person to approve it without a country limit.";

// ---- released values and usable items -------------------------------------------------------
inline constexpr std::string_view code_field_not_set = "field_not_set";
inline constexpr std::string_view code_totp_unreadable = "totp_unreadable";
inline constexpr std::string_view code_unavailable = "unavailable";
// "This item holds no {field}."
inline constexpr std::string_view field_not_set = "This item holds no {}.";
// A noun phrase rather than a sentence, with no article or full stop, so that it fits the slot of
// field_not_set: "This item holds no authenticator key."
inline constexpr std::string_view authenticator_key = "authenticator key";
// For a key that is present but unreadable, as opposed to field_not_set, which says that nothing
// is held.
inline constexpr std::string_view totp_unreadable = "This login's authenticator key cannot be read.";
inline constexpr std::string_view unavailable = "Tavlin Zuzid could not read its agent access.";

// ---- refusals and the unlock window ---------------------------------------------------------
inline constexpr std::string_view code_locked = "locked";
inline constexpr std::string_view code_vault_locked = "vault_locked";
inline constexpr std::string_view vault_locked =
    "Your vault was locked (or its unlocked time ended) before this was sent. Unlock it, then send again.";
// Event names use hyphens where the codes use underscores. A listener has to subscribe with
// exactly this string, or the event passes it by.
inline constexpr std::string_view agent_channel_changed_event = "agent-channel-changed";
inline constexpr std::string_view agent_tap_event = "agent-tap";

// ---- activity --------------------------------------------------------------------------------
inline constexpr std::string_view outcome_refused = "refused";
inline constexpr std::string_view outcome_revoked = "revoked";
inline constexpr std::string_view outcome_unpaired = "unpaired";

// ---- grant input -----------------------------------------------------------------------------
inline constexpr std::string_view no_request = "The grant names no request.";
inline constexpr std::string_view no_agent = "The grant names no agent.";
inline constexpr std::string_view no_item = "The grant names no item.";
inline constexpr std::string_view duration = "The duration is 7, 30 or 90 days, or until stopped.";
inline constexpr std::string_view chosen_networks =
    "The chosen networks are addresses or ranges like 192.168.1.0/24.";
inline constexpr std::string_view network_mode = "The network is this one, chosen ones, or any.";
inline constexpr std::string_view country_code = "A country is a two-letter code.";
inline constexpr std::string_view devices = "The devices are this computer, or any.";
inline constexpr std::string_view item_not_kept = "An item chosen is not kept on this computer.";
inline constexpr std::string_view permission_unknown =
    "A permission chosen is not one this computer's items can be given.";
inline constexpr std::string_view no_permission = "Each item needs at least one permission.";
inline constexpr std::string_view channel_unfit = "A channel chosen does not fit this kind of item.";
// Two separate refusals: this one is for text that is no host at all, the next for a well-formed
// host that doesn't belong to the item.
inline constexpr std::string_view host_not_a_host = "A host chosen is not a host.";
inline constexpr std::string_view host_not_own = "A host chosen is not one of the item's own.";
inline constexpr std::string_view default_agent_name = "An agent";

// ---- grant commands --------------------------------------------------------------------------
inline constexpr std::string_view no_items_yet = "This computer keeps no items of its own yet.";
// Speaks of the computer as a whole having no items, whereas item_not_kept is about one chosen
// item that is absent.
inline constexpr std::string_view too_many_grants =
    "This computer holds as many agent grants as it can. Revoke some first.";
inline constexpr std::string_view no_such_grant = "No such grant.";
inline constexpr std::string_view no_such_bridge = "No such bridge.";

}  // namespace tavlin::agent_channel::texts
