/*
 * Checks how an agent's grant request travels from JSON to a stored grant: a reader decides
 * whether the shape decodes, then a conversion checks the values and either builds the grant or
 * returns one sentence of refusal. The builders at the top give a valid input and a fixed set of
 * items, and the tests change parts of that input. The tables also pin the order of the checks,
 * because an input with two faults must give the sentence of the earlier one. Entries of an older
 * form go through their own reader and converter at the end, where an unfit entry gives no grant
 * and an undecodable one already fails in the reader.
 */
#include "agent_channel/grants.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_channel/texts.hpp"

namespace tavlin::agent_channel {
namespace {

using local_vault::LocalItem;
using Texts = std::vector<std::string>;

// In seconds since 1970. The legacy times further down are in milliseconds, which is why this
// value is multiplied by 1000 there.
constexpr std::uint64_t kNow = 1'700'000'000;

// The title is derived from the id, so an expected grant shows that its title was taken from the
// stored item; choice() carries no title that could have supplied it. The id is read from the item
// and not from the parameter, which has been moved from by then.
LocalItem item(std::string id, std::string type, Json fields = Json::object()) {
    LocalItem it;
    it.id = std::move(id);
    it.item_type = std::move(type);
    it.title = "Title of " + it.id;
    it.fields = std::move(fields);
    return it;
}

// Each entry serves a branch of the choice checks: a login with a default and an explicit port, a
// postgres server that names no port, an API secret with and without a host, and a note. remote-1
// really is in this list, so its refusal comes from an id without the local prefix and not from a
// failed lookup.
std::vector<LocalItem> items() {
    return {
        item("local-login", "login", {{"urls", {"https://h.example/", "https://h.example:8443/"}}}),
        item("local-pg", "server",
             {{"addresses", {{{"host", "db.example"}}}}, {"services", {{{"protocol", "postgres"}}}}}),
        item("local-api", "api_secret", {{"allowed_hosts", {"api.example"}}}),
        item("local-api-nohost", "api_secret"),
        item("local-note", "secure_note"),
        item("remote-1", "login", {{"urls", {"https://h.example/"}}}),
    };
}

// The defaults fit local-login. No "hosts" member is set, which makes the conversion take every
// host of the item; tests that narrow the hosts add the member themselves.
Json choice(std::string item_id = "local-login", Texts permissions = {"use"}, Texts channels = {"browser"}) {
    return {{"item_id", std::move(item_id)},
            {"permissions", std::move(permissions)},
            {"channels", std::move(channels)}};
}

// Without changes this input passes both stages, so a refusal in a table comes from what the row
// changed.
Json input(Json changes = Json::object()) {
    Json in = {
        {"request_id", "req-1"},
        {"client_id", "client-1"},
        {"agent", "Claude"},
        {"items", {choice()}},
        {"conditions",
         {{"networks", {{"mode", "any"}}}, {"devices", "this_computer"}, {"approve_every_use", false}}}};
    // A merge patch goes into objects member by member: changing conditions.duration_days leaves
    // networks and devices as they were, while a list such as items is replaced whole. A null in a
    // patch removes the member, so tests that need a real null assign it after this call.
    in.merge_patch(changes);
    return in;
}

// The grant made of an input, or the sentence of its refusal.
std::expected<LocalGrant, std::string> made(const Json& given, Texts networks = {"192.168.1.0/24"}) {
    // Runs both stages. A decoding failure gets the prefix "unreadable: ", so a row that expects a
    // bare sentence also proves that its input passed the reader and was refused by the
    // conversion.
    auto read = read_grant_input(given);
    if (!read) return std::unexpected("unreadable: " + read.error().message);
    auto grant = local_grant_from_input(*read, items(), "lg-new", kNow, networks);
    if (!grant) return std::unexpected(std::string(grant.error()));
    return std::move(*grant);
}

// Folds both outcomes into one string, which lets a single table hold accepted and refused inputs.
std::string refusal(const Json& given) {
    const auto grant = made(given);
    return grant ? "accepted" : grant.error();
}

TEST(GrantInput, ReaderRefusesWhatDoesNotDecode) {
    // These fail on shape or kind alone, before any item is looked up. A duration of -1 or 7.5 is
    // no unsigned whole number, and 4294967296 is 2^32, one more than 32 bits hold. A duration of
    // 14 would decode here and be refused only by the conversion.
    const std::vector<std::pair<std::string, Json>> refused{
        {"request id of another kind", input({{"request_id", 1}})},
        {"no client id",
         [] {
             // Done in a lambda called on the spot, because the table needs a value and erase()
             // does not return the changed object.
             Json j = input();
             j.erase("client_id");
             return j;
         }()},
        {"no agent",
         [] {
             Json j = input();
             j.erase("agent");
             return j;
         }()},
        {"items not a list", input({{"items", choice()}})},
        {"choice without permissions",
         input({{"items", {{{"item_id", "local-login"}, {"channels", Json::array()}}}}})},
        {"hosts null",
         [] {
             // Leaving hosts out is accepted and means all of them. A null list is not taken as
             // left out, unlike a null phone or duration_days.
             Json c = choice();
             c["hosts"] = nullptr;
             return input({{"items", {c}}});
         }()},
        {"duration of -1", input({{"conditions", {{"duration_days", -1}}}})},
        {"duration of 7.5", input({{"conditions", {{"duration_days", 7.5}}}})},
        {"duration past 32 bits", input({{"conditions", {{"duration_days", 4294967296}}}})},
        {"countries null",
         [] {
             Json j = input();
             j["conditions"]["countries"] = nullptr;
             return j;
         }()},
        {"cidrs null",
         [] {
             Json j = input();
             j["conditions"]["networks"]["cidrs"] = nullptr;
             return j;
         }()},
        {"no networks",
         [] {
             Json j = input();
             j["conditions"].erase("networks");
             return j;
         }()},
        {"approval as text", input({{"conditions", {{"approve_every_use", "yes"}}}})},
        {"phone as a number", input({{"phone", 1}})},
        {"an array", Json::array({"req-1", "client-1"})},
    };
    // EXPECT and not ASSERT, so one wrong row does not hide the rows after it; the name tells
    // which row failed.
    for (const auto& [name, given] : refused) EXPECT_FALSE(read_grant_input(given)) << name;
    // Optional members may be null; unknown ones are ignored.
    Json with_null_phone = input({{"extra", {1, 2}}});
    // Assigned after the call: inside the patch, the null would leave phone absent and test
    // something else.
    with_null_phone["phone"] = nullptr;
    EXPECT_TRUE(read_grant_input(with_null_phone));
    Json with_null_duration = input();
    with_null_duration["conditions"]["duration_days"] = nullptr;
    EXPECT_TRUE(read_grant_input(with_null_duration));
}

// Rows with two faults fix the order of the checks. An empty request_id beside an empty client_id
// gives the request's sentence, an unknown item with 14 days gives the item's, and 14 days with
// unknown devices gives the duration's. Moving a check changes the sentence and fails such a row.
TEST(GrantInput, EachCheckInOrderWithItsSentence) {
    // 200 characters is the longest request id accepted; the row that adds one more is refused. A
    // blank, a letter outside ASCII and the byte 0x7F are refused too.
    const std::string long_id(200, 'r');
    // Repeats one choice n times. 500 pass and 501 get the same sentence as an empty list. The
    // passing row also shows that the same item may be chosen more than once.
    const auto items_of = [](std::size_t n) { return Json(std::vector<Json>(n, choice())); };
    const auto chosen = [](Json cidrs) {
        Json j = input();
        // Replaces networks whole, so the row's list stands beside the mode "chosen", the mode in
        // which the list is checked and used.
        j["conditions"]["networks"] = {{"mode", "chosen"}, {"cidrs", std::move(cidrs)}};
        return j;
    };
    // One above the limit. The next row holds the same address 50 times and passes, so the count
    // is the only fault here.
    std::vector<Json> fifty_one(51, "10.0.0.1");
    const std::vector<std::pair<Json, std::string>> cases{
        {input({{"request_id", long_id}}), "accepted"},
        {input({{"request_id", long_id + "r"}}), "The grant names no request."},
        {input({{"request_id", ""}}), "The grant names no request."},
        {input({{"request_id", "req 1"}}), "The grant names no request."},
        {input({{"request_id", "r\xC3\xA9q"}}), "The grant names no request."},
        {input({{"request_id", "r\x7Fq"}}), "The grant names no request."},
        {input({{"client_id", ""}, {"agent", "Someone"}}), "The grant names no agent."},
        {input({{"request_id", ""}, {"client_id", ""}}), "The grant names no request."},
        {input({{"items", Json::array()}}), "The grant names no item."},
        {input({{"items", items_of(500)}}), "accepted"},
        {input({{"items", items_of(501)}}), "The grant names no item."},
        {input({{"items", {choice("local-none")}}, {"conditions", {{"duration_days", 14}}}}),
         "An item chosen is not kept on this computer."},
        {input({{"conditions", {{"duration_days", 0}}}}),
         "The duration is 7, 30 or 90 days, or until stopped."},
        {input({{"conditions", {{"duration_days", 14}, {"devices", "nowhere"}}}}),
         "The duration is 7, 30 or 90 days, or until stopped."},
        {input({{"conditions", {{"duration_days", 90}}}}), "accepted"},
        {chosen({" 10.0.0.0/8 ", ""}), "accepted"},
        {chosen(Json::array()), "The chosen networks are addresses or ranges like 192.168.1.0/24."},
        {chosen({"", " \t "}), "The chosen networks are addresses or ranges like 192.168.1.0/24."},
        {chosen(fifty_one), "The chosen networks are addresses or ranges like 192.168.1.0/24."},
        {chosen(std::vector<Json>(50, "10.0.0.1")), "accepted"},
        {chosen({"192.168.1.1", "fe80::1/64", "10.0.0.0/40", "10.0.0.0/+8", "::/0"}), "accepted"},
        {chosen({"10.0.0.0/256"}), "The chosen networks are addresses or ranges like 192.168.1.0/24."},
        {chosen({"10.0.0.0/-1"}), "The chosen networks are addresses or ranges like 192.168.1.0/24."},
        {chosen({"192.168.1.0/24/1"}), "The chosen networks are addresses or ranges like 192.168.1.0/24."},
        {chosen({"10.0.0.0/"}), "The chosen networks are addresses or ranges like 192.168.1.0/24."},
        {chosen({"db.example"}), "The chosen networks are addresses or ranges like 192.168.1.0/24."},
        {chosen({"[::1]"}), "The chosen networks are addresses or ranges like 192.168.1.0/24."},
        {chosen({"fe80::1%eth0"}), "The chosen networks are addresses or ranges like 192.168.1.0/24."},
        {input({{"conditions", {{"networks", {{"mode", "This"}}}}}}),
         "The network is this one, chosen ones, or any."},
        {input({{"conditions", {{"countries", {"us", " de", "US"}}}}}), "accepted"},
        {input({{"conditions", {{"countries", {"usa"}}}}}), "A country is a two-letter code."},
        {input({{"conditions", {{"countries", {"u1"}}}}}), "A country is a two-letter code."},
        {input({{"conditions", {{"countries", {""}}}}}), "A country is a two-letter code."},
        {input({{"conditions", {{"devices", "This_Computer"}}}}), "The devices are this computer, or any."},
        {input({{"conditions", {{"devices", "any"}}}}), "accepted"},
    };
    // The input is cut to 200 bytes in the message, since the row with 501 items would otherwise
    // flood the output.
    for (const auto& [given, expected] : cases)
        EXPECT_EQ(refusal(given), expected) << given.dump().substr(0, 200);
}

// Compares the whole grant at once, so a value that is normalised wrongly or lands in the wrong
// member shows up. The agent name tests both cleaning steps: its tab is removed and the blanks
// around it shrink to one.
TEST(GrantInput, AcceptedInputBecomesTheStoredGrant) {
    Json given = input({{"agent", "  Claude \t  Code  "}, {"phone", "yes_no"}});
    given["conditions"]["duration_days"] = 30;
    given["conditions"]["countries"] = {"us", " de", "US"};
    // Mode "this" ignores the cidrs sent along. The expected grant holds the networks passed as
    // made()'s second argument, in local, and its cidrs stay empty.
    given["conditions"]["networks"] = {{"mode", "this"}, {"cidrs", {"10.0.0.0/8"}}};
    given["conditions"]["approve_every_use"] = true;
    const auto grant = made(given, {"192.168.77.0/24", "2001:db8:1:2::/64"});
    ASSERT_TRUE(grant) << grant.error();
    const LocalGrant expected{
        .id = "lg-new",
        .request_id = "req-1",
        .client_id = "client-1",
        .agent = "Claude Code",
        .created_at = kNow,
        .expires_at = kNow + 2'592'000,
        .items = {GrantItem{"local-login",
                            "Title of local-login",
                            "login",
                            {"use"},
                            {"browser"},
                            {"h.example", "h.example:8443"}}},
        .conditions = {.networks = {.mode = "this", .local = {"192.168.77.0/24", "2001:db8:1:2::/64"}},
                       .countries = {"US", "DE"},
                       .devices = "this_computer",
                       .approve_every_use = true},
        .phone = "yes_no",
    };
    EXPECT_EQ(*grant, expected);

    // "any" keeps no networks either; no duration, no end.
    Json any = input();
    any["conditions"]["networks"]["cidrs"] = {"10.0.0.0/8"};
    const auto any_grant = made(any);
    ASSERT_TRUE(any_grant);
    EXPECT_EQ(any_grant->conditions.networks, (Networks{.mode = "any"}));
    EXPECT_EQ(any_grant->expires_at, std::nullopt);
    // "this" with no address found keeps an empty list.
    Json here = input();
    here["conditions"]["networks"] = {{"mode", "this"}};
    // The empty list is passed explicitly, because made() would otherwise supply its default
    // network. The judge refuses a grant kept this way for its network.
    EXPECT_EQ(made(here, {})->conditions.networks, (Networks{.mode = "this"}));

    // The exact text "yes_no" is kept. Capitals, an empty text, null and a missing member fall
    // back to "number" without refusing the grant; a phone that is not text already fails in the
    // reader.
    for (const auto& [phone, word] : std::vector<std::pair<Json, std::string>>{
             {"yes_no", "yes_no"}, {"YES_NO", "number"}, {"", "number"}, {nullptr, "number"}}) {
        Json given = input();
        given["phone"] = phone;
        EXPECT_EQ(made(given)->phone, word) << phone.dump();
    }
    Json absent = input();
    absent.erase("phone");
    EXPECT_EQ(made(absent)->phone, "number");
}

// Control characters vanish without leaving a blank, so a tab between two words joins them, while
// a run of blanks shrinks to one. U+0085 (bytes C2 85) counts as a control character and U+2003
// (E2 80 83) as a blank.
TEST(GrantInput, AgentNamesAreCleaned) {
    const std::string long_name(300, 'x');
    // The cut to 120 comes after the trimming: 119 x, a blank and two letters end as 119 x and the
    // blank, which stays. The U+0085 literal is split before "Code" because C is a hex digit and
    // would be read as part of the escape.
    for (const auto& [given, cleaned] : std::vector<std::pair<std::string, std::string>>{
             {"  Claude    Code  ", "Claude Code"},
             {"Claude\tCode", "ClaudeCode"},
             {"Claude\nCode", "ClaudeCode"},
             {"Claude\xC2\x85"
              "Code",
              "ClaudeCode"},
             {"Claude\xE2\x80\x83 Code", "Claude Code"},
             {"\x01\x02 \x7F ", ""},
             {long_name, std::string(120, 'x')},
             {std::string(119, 'x') + " \xC3\xA9\xC3\xA9", std::string(119, 'x') + " "},
         })
        EXPECT_EQ(clean_agent_name(given), cleaned) << given;
    // A name with nothing left after cleaning does not refuse the grant; it is replaced by a
    // general one.
    EXPECT_EQ(made(input({{"agent", "\x01 \x02"}}))->agent, "An agent");
}

// Calls the conversion of a single choice directly, so the checks on conditions play no part. A
// channel has to fit the kind of item, and http also needs a host: local-api passes with it,
// local-api-nohost does not.
TEST(GrantInput, ChoicesAreCheckedAgainstTheItem) {
    // The permissions and channels are compared only for an accepted choice, so refusal rows leave
    // them empty.
    struct Case {
        std::string name;
        Json choice;
        std::string outcome;  // refusal sentence, or the hosts taken joined by " "
        Texts permissions = {};
        Texts channels = {};
    };
    // A hosts list narrows the choice to those of the item's hosts that it names.
    const auto with_hosts = [](Json c, Texts hosts) {
        c["hosts"] = std::move(hosts);
        return c;
    };
    // Hosts are compared in normalised form. For the login, H.example becomes h.example and
    // h.example:443 equals h.example, so three names given leave two, in the order first named.
    // For the postgres server db.example becomes db.example:5432, while db.example:5433 is a port
    // the item does not have.
    const std::vector<Case> cases{
        {"id without the prefix", choice("remote-1"), "An item chosen is not kept on this computer."},
        {"unknown id", choice("local-gone"), "An item chosen is not kept on this computer."},
        {"permissions kept once in order",
         choice("local-login", {"use", "use", "see"}),
         "h.example h.example:8443",
         {"use", "see"},
         {"browser"}},
        {"sign", choice("local-login", {"sign"}),
         "A permission chosen is not one this computer's items can be given."},
        {"unknown permission", choice("local-login", {"use", "read"}),
         "A permission chosen is not one this computer's items can be given."},
        {"no permission", choice("local-login", {}), "Each item needs at least one permission."},
        {"no channel", choice("local-login", {"see"}, {}), "h.example h.example:8443", {"see"}, {}},
        {"api secret in a shell",
         choice("local-api", {"use"}, {"shell", "shell"}),
         "api.example",
         {"use"},
         {"shell"}},
        {"api secret in a browser", choice("local-api", {"use"}, {"browser"}),
         "A channel chosen does not fit this kind of item."},
        {"api secret over http", choice("local-api", {"use"}, {"http"}), "api.example", {"use"}, {"http"}},
        {"api secret over http without a host", choice("local-api-nohost", {"use"}, {"http"}),
         "A channel chosen does not fit this kind of item."},
        {"server over ssh and db",
         choice("local-pg", {"use"}, {"ssh", "db", "shell"}),
         "db.example:5432",
         {"use"},
         {"ssh", "db", "shell"}},
        {"note in a shell", choice("local-note", {"see"}, {"shell"}),
         "A channel chosen does not fit this kind of item."},
        {"unknown channel", choice("local-login", {"use"}, {"carrier pigeon"}),
         "A channel chosen does not fit this kind of item."},
        {"host without its port", with_hosts(choice(), {"H.example"}), "h.example", {"use"}, {"browser"}},
        {"host with its port",
         with_hosts(choice(), {"h.example:8443"}),
         "h.example:8443",
         {"use"},
         {"browser"}},
        {"both, repeated",
         with_hosts(choice(), {"h.example:8443", "h.example", "h.example:443"}),
         "h.example:8443 h.example",
         {"use"},
         {"browser"}},
        {"another host", with_hosts(choice(), {"other.example"}),
         "A host chosen is not one of the item's own."},
        {"not a host", with_hosts(choice(), {"h.example/x"}), "A host chosen is not a host."},
        {"server host without its port",
         with_hosts(choice("local-pg", {"use"}, {"db"}), {"db.example"}),
         "db.example:5432",
         {"use"},
         {"db"}},
        {"server host with another port",
         with_hosts(choice("local-pg", {"use"}, {"db"}), {"db.example:5433"}),
         "A host chosen is not one of the item's own."},
    };
    const auto stored = items();
    for (const Case& c : cases) {
        auto read = read_grant_input(input({{"items", {c.choice}}}));
        ASSERT_TRUE(read) << c.name;
        const auto got = grant_item_from_choice(read->items[0], stored);
        // A row that expects a refusal but is accepted still fails: its joined hosts are then
        // compared with the sentence in outcome.
        if (!got) {
            EXPECT_EQ(got.error(), c.outcome) << c.name;
            continue;
        }
        std::string hosts;
        for (const std::string& h : got->hosts) hosts += (hosts.empty() ? "" : " ") + h;
        EXPECT_EQ(hosts, c.outcome) << c.name;
        EXPECT_EQ(got->permissions, c.permissions) << c.name;
        EXPECT_EQ(got->channels, c.channels) << c.name;
    }
}

// The older entries carry no conditions, so a converted grant gets fixed ones: this computer,
// approval of every use, and mode "this" with no network kept. It ends 30 days after its creation.
// A choice that no longer fits is dropped, and the entry gives a grant as long as one choice
// remains.
TEST(LegacyGrants, CarriedOverWithTheirTimesOrSkipped) {
    const auto legacy = [](Json changes) {
        Json j = {{"request_id", "old-1"}, {"items", {choice()}}};
        j.merge_patch(changes);
        auto read = read_legacy_grant(j);
        EXPECT_TRUE(read) << j.dump();
        // ASSERT cannot be used in a lambda that returns a value, so a failed read returns an
        // empty entry after the EXPECT has reported it.
        return read ? *read : LegacyGrant{};
    };
    // The list kept holds request ids that already have a grant; an entry with one of them is not
    // carried over again.
    const auto convert = [](const LegacyGrant& entry, Texts kept = {}) {
        return local_grant_from_legacy(entry, items(), kept, kNow, "lg-old");
    };
    // The time is in milliseconds and is cut to whole seconds: 1'600'000'000'999 gives
    // 1'600'000'000 and 1000 gives 1. 999 would give 0 and falls back to kNow, as do negative and
    // future times. 1e300 must be caught before it is converted, since turning a floating value
    // that does not fit into an integer is undefined.
    struct Time {
        Json at;
        std::uint64_t created_at;
    };
    for (const Time& t : std::vector<Time>{
             {1'600'000'000'999, 1'600'000'000},
             {1'600'000'000'999.9, 1'600'000'000},
             {1000, 1},
             {999, kNow},
             {-5000, kNow},
             {-0.5, kNow},
             {(kNow + 1) * 1000, kNow},
             {1e300, kNow},
             {18446744073709551615ull, kNow},
             {nullptr, kNow},
         }) {
        // In the null row the merge patch leaves the member out, so that row covers an entry
        // without a time.
        const auto grant = convert(legacy({{"at", t.at}}));
        ASSERT_TRUE(grant) << t.at.dump();
        EXPECT_EQ(grant->created_at, t.created_at) << t.at.dump();
        EXPECT_EQ(grant->expires_at, t.created_at + 2'592'000) << t.at.dump();
    }

    // local-gone is not among the items and drops out; the second choice alone carries the grant.
    const auto grant =
        convert(legacy({{"agent", " Old \t agent "}, {"items", {choice("local-gone"), choice()}}}));
    ASSERT_TRUE(grant);
    EXPECT_EQ(*grant, (LocalGrant{.id = "lg-old",
                                  .request_id = "old-1",
                                  .client_id = "",
                                  .agent = "Old agent",
                                  .created_at = kNow,
                                  .expires_at = kNow + 2'592'000,
                                  .items = {GrantItem{"local-login",
                                                      "Title of local-login",
                                                      "login",
                                                      {"use"},
                                                      {"browser"},
                                                      {"h.example", "h.example:8443"}}},
                                  .conditions = {.networks = {.mode = "this"},
                                                 .devices = "this_computer",
                                                 .approve_every_use = true},
                                  .phone = "number",
                                  .legacy = true}));
    EXPECT_EQ(convert(legacy({{"agent", ""}}))->agent, "An agent");

    EXPECT_FALSE(convert(legacy({{"request_id", "has blank"}})));
    EXPECT_FALSE(convert(legacy(Json::object()), {"old-1"}));
    // One item is gone and the other asks for a permission that cannot be given, so no choice is
    // left.
    EXPECT_FALSE(convert(legacy({{"items", {choice("local-gone"), choice("local-login", {"sign"})}}})));
    EXPECT_FALSE(convert(legacy({{"items", Json::array()}})));
    // Built by hand, because legacy() would put an items list in.
    Json no_items = {{"request_id", "old-1"}};
    EXPECT_FALSE(convert(*read_legacy_grant(no_items)));

    // Entries that do not decode refuse the whole call.
    for (const Json& bad : std::vector<Json>{
             {{"items", {choice()}}},
             {{"request_id", "r"}, {"agent", nullptr}},
             {{"request_id", "r"}, {"at", "yesterday"}},
             {{"request_id", "r"}, {"items", {{{"item_id", "local-login"}, {"channels", Json::array()}}}}},
             {{"request_id", "r"}, {"items", nullptr}},
         })
        EXPECT_FALSE(read_legacy_grant(bad)) << bad.dump();
}

}  // namespace
}  // namespace tavlin::agent_channel
