/*
 * Checks what happens when an agent asks to use a kept item: whether a grant lets it, what the
 * released body holds, which operations a grant offers and how a refusal is recorded. The judge is
 * called with plain values, the time and the computer's addresses included, so its results depend
 * on neither clock nor network. The value tests hand a ready Judgement to the payload builder and
 * compare the body as text. The fixture further down saves the stores under one data key and reads
 * the shell's events to see what was announced.
 */
#include "agent_channel/judge.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent_channel/channel.hpp"
#include "agent_channel/texts.hpp"
#include "app_base/state.hpp"
#include "core/files.hpp"
#include "local_vault/envelope.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_home.hpp"

namespace tavlin::agent_channel {
namespace {

namespace fs = std::filesystem;
using local_vault::LocalItem;
using platform::headless::HeadlessShell;
using platform::headless::Op;

constexpr std::string_view kTotpKey = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr std::uint64_t kLeapDay = 1709164800;  // 2024-02-29 00:00:00 UTC
constexpr std::uint64_t kDay = 86400;

// The title follows the id, which tells it apart from the "T" that covers() puts into a grant's
// own copy of the item.
LocalItem item(std::string id, std::string type, Json fields, Json secrets = Json::object()) {
    LocalItem it;
    it.id = std::move(id);
    it.item_type = std::move(type);
    it.title = "Title of " + it.id;
    it.fields = std::move(fields);
    it.secrets = secret_json(std::move(secrets));
    return it;
}

Json one_host(std::string host) {
    return Json::array({{{"host", std::move(host)}}});
}

// local-pg offers ssh and postgres while local-ssh offers ssh alone, which separates a server
// whose password may be released from one whose may not. local-api expires on the leap day, and
// local-api-word holds a date that does not read. Tests pick entries 0, 1 and 3 by position, so
// add new ones at the end.
std::vector<LocalItem> items() {
    return {
        item("local-login", "login", {{"username", "ana"}, {"urls", {"https://mail.example.com/login"}}},
             {{"password", "pw"}, {"totp", kTotpKey}}),
        item("local-pg", "server",
             {{"username", "app"},
              {"addresses", one_host("db.example.com")},
              {"services", {{{"protocol", "ssh"}, {"port", 22}}, {{"protocol", "postgres"}}}}},
             {{"password", "dbpw"}}),
        item(
            "local-ssh", "server",
            {{"addresses", one_host("ssh.example.com")}, {"services", {{{"protocol", "ssh"}, {"port", 22}}}}},
            {{"password", "sshpw"}}),
        item("local-api", "api_secret",
             {{"allowed_hosts", {"api.example.com"}}, {"expires_on", "2024-02-29"}}, {{"value", "s3cr3t"}}),
        item("local-api-word", "api_secret",
             {{"allowed_hosts", {"api.example.com"}}, {"expires_on", "someday"}}, {{"value", "v"}}),
        item("local-note", "secure_note", Json::object()),
        item("remote-login", "login", {{"urls", {"https://mail.example.com/"}}}, {{"password", "pw"}}),
    };
}

// The type is "login" even for a server or an API secret. The judge goes by the type of the stored
// item, so a query on local-pg is still allowed with such a grant.
GrantItem covers(std::string item_id, std::vector<std::string> channels, std::vector<std::string> hosts) {
    return GrantItem{std::move(item_id), "T", "login", {"see", "use"}, std::move(channels), std::move(hosts)};
}

// As built, the grant has no end, no countries and holds on any network, so a test that wants a
// condition to decide sets just that one.
LocalGrant grant(std::string id, std::vector<GrantItem> covered, Networks networks = {.mode = "any"}) {
    LocalGrant g;
    g.id = std::move(id);
    g.request_id = "req-" + g.id;
    g.client_id = "bridge";
    g.agent = "Agent " + g.id;
    g.created_at = 1;
    g.items = std::move(covered);
    g.conditions.networks = std::move(networks);
    g.conditions.devices = "this_computer";
    g.phone = "number";
    return g;
}

// Grants that cover every item of items() for every operation on its own host.
std::vector<LocalGrant> all_covered() {
    // A server's hosts carry their port, those of a login or an API secret leave the default one
    // out. With grants this wide, the refusals of the next test come from the ask or the item and
    // not from a lack of a grant.
    return {grant("g1", {covers("local-login", {"browser", "shell"}, {"mail.example.com"}),
                         covers("local-pg", {"db", "shell"}, {"db.example.com:5432"}),
                         covers("local-ssh", {"db", "shell"}, {"ssh.example.com:22"}),
                         covers("local-api", {"shell"}, {"api.example.com"}),
                         covers("local-api-word", {"shell"}, {"api.example.com"})})};
}

// An Ask holds, in order, the item id, operation, page address, host and field. A sign-in is
// judged by the page and leaves the host empty.
Ask sign_in(std::string url) {
    return Ask{"local-login", "browser_sign_in", std::move(url), {}, {}};
}
// A run is judged by its host and releases one named field, so both are given and the page stays
// empty.
Ask run(std::string item_id, std::string field, std::string host) {
    return Ask{std::move(item_id), "run_with_secret", {}, std::move(host), std::move(field)};
}
// No field is named, since a query releases everything its connection needs in one body.
Ask query(std::string item_id, std::string host) {
    return Ask{std::move(item_id), "db_query", {}, std::move(host), {}};
}

// Some asks have more than one fault, and the earlier check must answer. The unknown operation
// also lacks a page, and the sign-in with a server names a page that is not the server's; both get
// the sentence about the operation or the item type.
TEST(ReleaseJudge, EachRefusalWithItsSentence) {
    struct Case {
        std::string name;
        Ask ask;
        std::string code;
        std::string message;
        // The leap day is the last day on which local-api is valid, so only the row about expiry
        // needs a later time.
        std::uint64_t now = kLeapDay;
    };
    // A host does not stand in for a missing page, nor a page for a missing host. db.example.com
    // without its port is well formed but is not the item's db.example.com:5432, so it is refused
    // as not allowed and not as invalid. The grant conversion completes a server's host with the
    // port; the judge does not.
    const std::vector<Case> cases{
        {"unknown operation",
         {"local-login", "sign", {}, {}, {}},
         "operation_invalid",
         "The operation is one of browser_sign_in, run_with_secret, db_query."},
        {"operation in capitals",
         {"local-login", "DB_QUERY", {}, {}, {}},
         "operation_invalid",
         "The operation is one of browser_sign_in, run_with_secret, db_query."},
        {"no such item", sign_in("https://mail.example.com/"), "no_such_item",
         "No item with that id is kept on this computer."},
        {"an id without the local prefix",
         {"remote-login", "browser_sign_in", "https://mail.example.com/", {}, {}},
         "no_such_item",
         "No item with that id is kept on this computer."},
        {"sign-in with a server",
         {"local-pg", "browser_sign_in", "https://mail.example.com/", {}, {}},
         "item_type_not_usable",
         "A browser_sign_in uses a login item."},
        {"query with a login", query("local-login", "mail.example.com"), "item_type_not_usable",
         "A db_query uses a server item."},
        {"run with a note", run("local-note", "value", "x.example"), "item_type_not_usable",
         "A run_with_secret uses a api_secret or login or server item."},
        {"ssh password for a run", run("local-ssh", "password", "ssh.example.com:22"),
         "protocol_not_released",
         "Only a postgres or mysql server's password is released for a command. An SSH or RDP password never "
         "is."},
        {"ssh server for a query", query("local-ssh", "ssh.example.com:22"), "protocol_not_released",
         "Only a postgres or mysql server's password is released for a command. An SSH or RDP password never "
         "is."},
        {"expired the day before", run("local-api", "value", "api.example.com"), "secret_expired",
         "This secret expired on 2024-02-29. Its owner renews it in their vault.", kLeapDay + kDay},
        {"plain http page", sign_in("http://mail.example.com/"), "url_invalid",
         "The page is an https:// address with a host and no user part."},
        {"page with a user", sign_in("https://ana@mail.example.com/"), "url_invalid",
         "The page is an https:// address with a host and no user part."},
        {"no page",
         {"local-login", "browser_sign_in", {}, "mail.example.com", {}},
         "url_invalid",
         "The page is an https:// address with a host and no user part."},
        {"IPv6 without brackets", query("local-pg", "2001:db8::5"), "host_invalid",
         "The host is a host name or address, with an optional :port."},
        {"no host",
         {"local-pg", "db_query", "https://db.example.com/", {}, {}},
         "host_invalid",
         "The host is a host name or address, with an optional :port."},
        {"port 0", query("local-pg", "db.example.com:0"), "host_invalid",
         "The host is a host name or address, with an optional :port."},
        {"username of a login for a run", run("local-login", "username", "mail.example.com"),
         "field_not_released", "A login's fields released for a run are password, totp."},
        {"no field for a run",
         {"local-api", "run_with_secret", {}, "api.example.com", {}},
         "field_not_released",
         "A api_secret's fields released for a run are value."},
        {"run without a host",
         {"local-api", "run_with_secret", {}, {}, "value"},
         "host_invalid",
         "The host is a host name or address, with an optional :port."},
        {"database host without its port", query("local-pg", "db.example.com"), "host_not_allowed",
         "That host is not one this item may be used for."},
        {"another page", sign_in("https://evil.example/"), "host_not_allowed",
         "That host is not one this item may be used for."},
    };
    const auto stored = items();
    for (Case c : cases) {
        // sign_in() names local-login, so the id is put in here. This is why the loop takes each
        // case by copy.
        if (c.name == "no such item") c.ask.item_id = "local-none";
        const auto judged = judge_release(all_covered(), stored, c.ask, "bridge", c.now, {});
        // ASSERT, because error() may not be read from a result that holds a value.
        ASSERT_FALSE(judged) << c.name;
        EXPECT_EQ(judged.error(), (Refusal{c.code, c.message})) << c.name;
    }
}

// The secret stays valid through the whole of its last day in UTC: at kLeapDay + kDay - 1, which
// is 23:59:59 on 29 February, it is released, and one second later it is refused.
TEST(ReleaseJudge, ExpiryCountsTheDayItselfAsValid) {
    const auto stored = items();
    const auto grants = all_covered();
    const Ask api = run("local-api", "value", "api.example.com");
    EXPECT_TRUE(judge_release(grants, stored, api, "bridge", kLeapDay + kDay - 1, {}));
    EXPECT_FALSE(judge_release(grants, stored, api, "bridge", kLeapDay + kDay, {}));
    // A date that does not read is no expiry.
    EXPECT_TRUE(judge_release(grants, stored, run("local-api-word", "value", "api.example.com"), "bridge",
                              4'000'000'000, {}));
    // All rows are judged at the start of 1 March. A missing zero, a leading plus or text after
    // the day still reads as 28 February and refuses. Month 13, a missing day, slashes, an empty
    // text and a leading minus do not read, so the secret counts as having no expiry.
    for (const auto& [date, refused] : std::vector<std::pair<std::string, bool>>{{"2024-2-28", true},
                                                                                 {"+2024-02-28", true},
                                                                                 {"2024-02-28-extra", true},
                                                                                 {"2024-13-40", false},
                                                                                 {"2024-02", false},
                                                                                 {"2024/02/28", false},
                                                                                 {"", false},
                                                                                 {"-2024-02-28", false}}) {
        auto changed = stored;
        // Entry 3 is local-api. The change goes to a copy, so no row sees the date of the row
        // before.
        changed[3].fields["expires_on"] = date;
        EXPECT_EQ(!judge_release(grants, changed, api, "bridge", kLeapDay + kDay, {}).has_value(), refused)
            << date;
    }
}

// Judging takes two steps. A grant covers the ask when client, item, channel and host match and it
// has not ended; the first one that does is then held to its conditions, and no later grant is
// tried. So g1, meant for a phone, refuses although g2 would allow it.
TEST(ReleaseJudge, FirstCoveringGrantDecidesAndItsConditionsApply) {
    const auto stored = items();
    // The capitals, the dot after the host and the path all fall away before the comparison, which
    // leaves the mail.example.com that the grants name.
    const Ask ask = sign_in("https://MAIL.example.com./x");
    const auto login = [](std::vector<std::string> channels = {"browser"},
                          std::vector<std::string> hosts = {"mail.example.com"}) {
        return std::vector<GrantItem>{covers("local-login", std::move(channels), std::move(hosts))};
    };
    // The local member holds the computer's own addresses as the judge receives them; an empty
    // list stands for a computer with loopback only.
    struct Case {
        std::string name;
        std::vector<LocalGrant> grants;
        std::vector<std::string> local;
        std::string code;  // empty: allowed
    };
    LocalGrant other_client = grant("g", login());
    other_client.client_id = "other";
    LocalGrant ended = grant("g", login());
    // A grant whose end equals the time of judging is over; the next one ends a second later and
    // still counts.
    ended.expires_at = kLeapDay;
    LocalGrant ends_later = grant("g", login());
    ends_later.expires_at = kLeapDay + 1;
    LocalGrant phone_only = grant("g1", login());
    phone_only.conditions.devices = "phone";
    LocalGrant countries = grant("g", login());
    countries.conditions.countries = {"DE"};
    // A mode the judge does not know must refuse and not pass as "any".
    LocalGrant unknown_mode = grant("g", login(), {.mode = "somewhere"});
    const std::vector<Case> cases{
        {"no grant at all", {}, {}, "no_grant"},
        {"another client's grant", {other_client}, {}, "no_grant"},
        {"a grant that ends now", {ended}, {}, "no_grant"},
        {"a grant that ends a second later", {ends_later}, {}, ""},
        {"without the channel", {grant("g", login({"shell"}))}, {}, "no_grant"},
        {"without the host", {grant("g", login({"browser"}, {"mail.example.com:8443"}))}, {}, "no_grant"},
        {"the first grant's devices refuse though the second would do",
         {phone_only, grant("g2", login())},
         {},
         "device"},
        {"this network",
         {grant("g", login(), {.mode = "this", .local = {"192.168.1.0/24"}})},
         {"192.168.1.57"},
         ""},
        {"another network",
         {grant("g", login(), {.mode = "this", .local = {"192.168.1.0/24"}})},
         {"192.168.2.57"},
         "network"},
        {"this network kept empty", {grant("g", login(), {.mode = "this"})}, {"192.168.1.57"}, "network"},
        {"this network, loopback only",
         {grant("g", login(), {.mode = "this", .local = {"127.0.0.0/24"}})},
         {},
         "network"},
        {"IPv6 network",
         {grant("g", login(), {.mode = "this", .local = {"2001:db8:1:2::/64"}})},
         {"192.168.1.57", "2001:db8:1:2::5"},
         ""},
        {"chosen network",
         {grant("g", login(), {.mode = "chosen", .cidrs = {"10.0.0.0/8"}})},
         {"10.20.30.40"},
         ""},
        {"chosen network, loopback only",
         {grant("g", login(), {.mode = "chosen", .cidrs = {"0.0.0.0/0"}})},
         {},
         "network"},
        {"unknown network mode", {unknown_mode}, {"10.20.30.40"}, "network"},
        {"countries", {countries}, {}, "country"},
    };
    for (const Case& c : cases) {
        const auto judged = judge_release(c.grants, stored, ask, "bridge", kLeapDay, c.local);
        if (c.code.empty()) {
            EXPECT_TRUE(judged) << c.name << ": " << (judged ? "" : judged.error().code);
        } else {
            ASSERT_FALSE(judged) << c.name;
            EXPECT_EQ(judged.error().code, c.code) << c.name;
        }
    }
    // The table compares codes only; the sentences of its refusals are checked from here on.
    EXPECT_EQ(judge_release({countries}, stored, ask, "bridge", kLeapDay, {}).error().message,
              "This grant is limited to countries, and this computer cannot tell which country it is in, so "
              "it does "
              "not use this computer's own items. Ask the person to approve it without a country limit.");
    EXPECT_EQ(judge_release({phone_only}, stored, ask, "bridge", kLeapDay, {}).error().message,
              "This grant is not for this computer.");
    EXPECT_EQ(judge_release({}, stored, ask, "bridge", kLeapDay, {}).error().message,
              "No live grant lets this agent use this credential for that operation and host.");
    EXPECT_EQ(
        judge_release({unknown_mode}, stored, ask, "bridge", kLeapDay, {}).error().message,
        "This grant doesn't cover your current network. Ask the person again: the approval offers 'Add this "
        "network'.");
}

// The judgement takes the title from the stored item, not the "T" of the grant's copy, and gives
// the host in the normalised form that was compared.
TEST(ReleaseJudge, JudgementNamesTheGrantAndTheJudgedHost) {
    const auto stored = items();
    LocalGrant g = grant("g1", {covers("local-login", {"browser", "shell"}, {"mail.example.com"}),
                                covers("local-pg", {"db", "shell"}, {"db.example.com:5432"})});
    g.conditions.approve_every_use = true;
    // Port 443 is the default for https and drops out together with the capitals and the final
    // dot.
    const auto signed_in =
        judge_release({g}, stored, sign_in("https://MAIL.example.com.:443/x"), "bridge", 1, {});
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(*signed_in, (Judgement{"g1", "Agent g1", "local-login", "Title of local-login",
                                     "browser_sign_in", "mail.example.com", std::nullopt, true, true}));
    // Blanks and capitals go, but the port stays, because a server's host is kept and compared
    // with it.
    const auto ran =
        judge_release({g}, stored, run("local-pg", "password", " DB.example.com:5432 "), "bridge", 1, {});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->host, "db.example.com:5432");
    EXPECT_EQ(ran->field, "password");
    const auto queried =
        judge_release({g}, stored, query("local-pg", "db.example.com:5432"), "bridge", 1, {});
    ASSERT_TRUE(queried);
    EXPECT_EQ(queried->field, std::nullopt);
}

// Covers second 0, both sides of the midnights around a leap day, and the last second of 9999. The
// year 2000 is a leap year despite being a century, because 400 divides it.
TEST(ReleaseJudge, CivilDates) {
    EXPECT_EQ(civil_date(0), (CivilDate{1970, 1, 1}));
    EXPECT_EQ(civil_date(kLeapDay), (CivilDate{2024, 2, 29}));
    EXPECT_EQ(civil_date(kLeapDay - 1), (CivilDate{2024, 2, 28}));
    EXPECT_EQ(civil_date(kLeapDay + kDay), (CivilDate{2024, 3, 1}));
    EXPECT_EQ(civil_date(951782400), (CivilDate{2000, 2, 29}));
    EXPECT_EQ(civil_date(253402300799), (CivilDate{9999, 12, 31}));
}

// ---- one-time codes and released values ---------------------------------------------------------

std::string oathtool_code(std::string_view key, std::uint64_t at) {
    // The key is set between single quotes in a shell command, so pass only keys that contain no
    // quote, such as the fixed Base32 ones used here.
    const std::string command = "oathtool --totp -b '" + std::string(key) + "' -N @" + std::to_string(at);
    // The pointer's deleter closes the pipe on each way out of the function and is not called when
    // popen gave null.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return {};
    char line[64] = {};
    // No output, as when the program is not installed, gives an empty string, which the first
    // comparison in the test reports with a hint.
    if (!std::fgets(line, sizeof line, pipe.get())) return {};
    std::string out(line);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// 59 and 60 lie on both sides of a 30-second step: 59 is in step 1 with one second left, 60 opens
// step 2 with all 30 left. That explains both the change of code and the two values of valid_for.
TEST(OneTimeCodes, MatchAnIndependentGenerator) {
    const auto at59 = totp_code(kTotpKey, 59);
    ASSERT_TRUE(at59);
    EXPECT_EQ(at59->code, "287082");
    EXPECT_EQ(at59->valid_for, 1u);
    const auto at60 = totp_code(kTotpKey, 60);
    ASSERT_TRUE(at60);
    EXPECT_EQ(at60->code, "359152");
    EXPECT_EQ(at60->valid_for, 30u);

    // Asked once with a code already known, and with ASSERT, so a missing tool stops the test with
    // one clear message and not with 18 mismatches from the loop of three keys and six times.
    ASSERT_EQ(oathtool_code(kTotpKey, 59), "287082") << "oathtool is missing: scripts/setup installs it";
    // MZXW6 has a length that is no multiple of eight and comes without padding. The last time,
    // 20000000000, does not fit into 32 bits, so a counter of seconds kept too narrow would show.
    for (const std::string_view key :
         {kTotpKey, std::string_view("JBSWY3DPEHPK3PXP"), std::string_view("MZXW6")})
        for (const std::uint64_t at :
             {59ull, 60ull, 1111111109ull, 1234567890ull, 2000000000ull, 20000000000ull})
            EXPECT_EQ(totp_code(key, at)->code, oathtool_code(key, at)) << key << " @" << at;
}

// Small letters, blanks, dashes, a tab, U+2003 and padding at the end must not change the code,
// since people paste keys the way a site displays them in groups.
TEST(OneTimeCodes, KeysAreReadLeniently) {
    const std::string expected = totp_code(kTotpKey, 1234567890)->code;
    for (const std::string_view key :
         {"gezd gnbv gy3t qojq gezd gnbv gy3t qojq==", "GEZD-GNBV-GY3T-QOJQ\tGEZDGNBVGY3TQOJQ",
          "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\xE2\x80\x83"})
        EXPECT_EQ(totp_code(key, 1234567890)->code, expected) << key;
    // Base32 uses A to Z and 2 to 7, so 1 and 8 refuse. So does a key with nothing left once
    // padding is dropped, and "A", whose five bits do not fill one byte.
    for (const std::string_view key :
         {"GEZDGNBVGY3TQOJ1", "GEZDGNBVGY3TQOJ8", "", "====", "A", "GEZD!", "GEZD\xFF"}) {
        const auto code = totp_code(key, 59);
        ASSERT_FALSE(code) << key;
        EXPECT_EQ(code.error(), failure("totp_unreadable", "This login's authenticator key cannot be read."))
            << key;
    }
}

// Gives the body or the refusal as one string. The word "refused" in front cannot be mistaken for
// a body, which starts with a brace.
std::string body_of(const LocalItem& it, const Judgement& j, std::uint64_t now) {
    auto body = release_payload(it, j, now);
    if (!body) return "refused " + body.error().code + ": " + body.error().message;
    return std::string(text_view(body->view()));
}

// The host is fixed at "h", yet the db_query body below is expected to hold db.example.com: the
// payload takes its host from the stored item and not from the judgement.
Judgement judged(std::string item_id, std::string operation, std::optional<std::string> field = {}) {
    return Judgement{"g",   "A",  std::move(item_id), "T", std::move(operation), "h", std::move(field),
                     false, false};
}

// Whole texts are compared, so the order of members and the absence of blanks are part of what is
// checked.
TEST(ReleasedValues, BodiesAreCompactWithMembersInByteOrder) {
    const auto stored = items();
    const LocalItem& login = stored[0];
    const LocalItem& pg = stored[1];
    const LocalItem& api = stored[3];
    EXPECT_EQ(body_of(api, judged("local-api", "run_with_secret", "value"), 59),
              R"({"field":"value","operation":"run_with_secret","value":"s3cr3t"})");
    // At second 59 the code has one second left, and the body says so, which lets the receiver
    // tell a code about to lapse from a fresh one.
    EXPECT_EQ(
        body_of(login, judged("local-login", "browser_sign_in"), 59),
        R"({"operation":"browser_sign_in","otp":"287082","otp_valid_for_seconds":1,"password":"pw","username":"ana"})");
    EXPECT_EQ(body_of(login, judged("local-login", "run_with_secret", "totp"), 60),
              R"({"field":"totp","operation":"run_with_secret","value":"359152"})");
    // The ssh service comes first in the item, but postgres is the one released. Its port is not
    // stored; 5432 is the default for postgres.
    EXPECT_EQ(
        body_of(pg, judged("local-pg", "db_query"), 59),
        R"({"host":"db.example.com","operation":"db_query","password":"dbpw","port":5432,"protocol":"postgres","username":"app"})");

    // Username from the secrets when the fields hold none; no authenticator key, no code.
    const LocalItem plain = item("local-x", "login", Json::object(), {{"password", "p"}, {"username", "u"}});
    EXPECT_EQ(body_of(plain, judged("local-x", "browser_sign_in"), 59),
              R"({"operation":"browser_sign_in","password":"p","username":"u"})");
    // An empty username counts as none, and the member is left out of the body.
    const LocalItem nameless = item("local-x", "login", {{"username", ""}}, {{"password", "p"}});
    EXPECT_EQ(body_of(nameless, judged("local-x", "browser_sign_in"), 59),
              R"({"operation":"browser_sign_in","password":"p"})");
}

TEST(ReleasedValues, EscapedAsTheJsonWriterEscapes) {
    // Holds a quote, a backslash, a slash, the characters with short escapes, two control bytes
    // without one, 0x7F, and characters of two and four bytes. The body has to equal the JSON
    // writer's output byte for byte.
    const std::string password = "q\"\\/\n\t\b\f\r\x01\x1f\x7f \xC3\xA9\xF0\x9F\x94\x91";
    const LocalItem it = item("local-x", "api_secret", Json::object(), {{"value", password}});
    Json expected = {{"operation", "run_with_secret"}, {"field", "value"}, {"value", password}};
    EXPECT_EQ(body_of(it, judged("local-x", "run_with_secret", "value"), 1), expected.dump());
}

// The payload can still refuse after the judge has allowed. An empty text or a number counts as
// not set. A login without an authenticator key simply gets no code, but a key that is present and
// cannot be read refuses the whole sign-in.
TEST(ReleasedValues, MissingOrUnreadableSecretsRefuse) {
    struct Case {
        std::string name;
        LocalItem it;
        Judgement j;
        Refusal refusal;
    };
    const std::vector<Case> cases{
        {"empty password",
         item("local-x", "login", Json::object(), {{"password", ""}}),
         judged("local-x", "browser_sign_in"),
         {"field_not_set", "This item holds no password."}},
        {"password of another kind",
         item("local-x", "server", Json::object(), {{"password", 5}}),
         judged("local-x", "db_query"),
         {"field_not_set", "This item holds no password."}},
        {"no value",
         item("local-x", "api_secret", Json::object(), Json::object()),
         judged("local-x", "run_with_secret", "value"),
         {"field_not_set", "This item holds no value."}},
        {"no authenticator key",
         item("local-x", "login", Json::object(), {{"password", "p"}}),
         judged("local-x", "run_with_secret", "totp"),
         {"field_not_set", "This item holds no authenticator key."}},
        {"unreadable key for a run",
         item("local-x", "login", Json::object(), {{"totp", "AB1"}}),
         judged("local-x", "run_with_secret", "totp"),
         {"totp_unreadable", "This login's authenticator key cannot be read."}},
        {"unreadable key for a sign-in",
         item("local-x", "login", Json::object(), {{"password", "p"}, {"totp", "8"}}),
         judged("local-x", "browser_sign_in"),
         {"totp_unreadable", "This login's authenticator key cannot be read."}},
    };
    for (const Case& c : cases) {
        const auto body = release_payload(c.it, c.j, 59);
        ASSERT_FALSE(body) << c.name;
        EXPECT_EQ(body.error(), c.refusal) << c.name;
    }
}

// An operation needs the permission "use", its channel and a fitting item type: browser for a
// sign-in, shell for a run, db for a query. An API secret with all three channels thus offers only
// the run. The order of the result is fixed: channels db, shell, ssh still list the run before the
// query.
TEST(ReleasedValues, UsableOperationsFollowPermissionChannelAndKind) {
    struct Case {
        std::string item_type;
        std::vector<std::string> permissions;
        std::vector<std::string> channels;
        std::vector<std::string> operations;
    };
    for (const Case& c : std::vector<Case>{
             {"login", {"use"}, {"browser", "shell"}, {"browser_sign_in", "run_with_secret"}},
             {"login", {"see"}, {"browser", "shell"}, {}},
             {"server", {"use", "see"}, {"db", "shell", "ssh"}, {"run_with_secret", "db_query"}},
             {"api_secret", {"use"}, {"shell", "browser", "db"}, {"run_with_secret"}},
             {"secure_note", {"use"}, {"shell"}, {}},
             {"login", {"use"}, {"http"}, {}},
         }) {
        const GrantItem g{"local-1", "T", c.item_type, c.permissions, c.channels, {}};
        EXPECT_EQ(usable_operations(g), c.operations) << c.item_type;
    }
}

// ---- the store behind the items list and the refusal record ---------------------------------------

class AgentStoreCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto data = app_base::app_dir();
        ASSERT_TRUE(data);
        dir_ = *data;
        // Commands such as require_unlocked take only the app, so the channel has to be handed to
        // it. The test keeps its own pointer to set the lock state.
        app_.manage(channel_);
    }

    // The data key is made at the first save and used again afterwards, so both files can be read
    // with the one key that keys_ holds.
    void save(const AgentStore& store) {
        if (!key_) {
            auto made = local_vault::create_data_key(keys_);
            ASSERT_TRUE(made);
            key_ = std::move(*made);
        }
        ASSERT_TRUE(save_agent_store(dir_, key_->view(), store));
        ASSERT_TRUE(local_vault::save_device_store(dir_, key_->view(), device_));
    }

    AgentStore load() {
        auto loaded = load_agent_store(keys_, dir_, false);
        EXPECT_TRUE(loaded);
        // After a failed load the caller gets an empty store, and its own checks fail without
        // reading a value that is not there.
        return loaded ? loaded->store : AgentStore{};
    }

    // Joins the name and the payload of each event in the order sent; an event without a payload
    // reads like "agent-tap null".
    std::vector<std::string> emitted() const {
        std::vector<std::string> out;
        for (const auto& r : shell_->records_of(Op::emit)) out.push_back(r.target + " " + r.detail.dump());
        return out;
    }

    // Declared first, so it is in place before the other members are built and before SetUp asks
    // for the app directory, and it is destroyed after them.
    test_support::TempHome home_{"tavlin-agent-judge-"};
    fs::path dir_;
    platform::MemoryKeyStore keys_;
    std::optional<SecretBytes> key_;
    local_vault::Store device_{.items = items()};
    std::shared_ptr<HeadlessShell> shell_ = std::make_shared<HeadlessShell>();
    platform::App app_{shell_};
    std::shared_ptr<Channel> channel_ = std::make_shared<Channel>();
    // Its client id "bridge" is the one grant() sets, which is what ties grants to this pairing.
    const Pairing pairing_{"pr-1", "bridge", "Bridge name", std::string(64, 'a'), 1, std::nullopt};
};

// An item covered by two live grants appears twice, each time with that grant's end and approval
// rule. local-gone is no longer kept, yet it is listed from the grant's own copy; it offers no
// operations because it has only the permission "see".
TEST_F(AgentStoreCommands, ItemsListNamesEveryItemOfEachLiveGrant) {
    LocalGrant first = grant("g1", {covers("local-login", {"browser", "shell"}, {"mail.example.com"}),
                                    GrantItem{"local-gone", "Gone", "login", {"see"}, {}, {"x.example"}}});
    first.expires_at = 5000;
    first.conditions.approve_every_use = true;
    const LocalGrant second = grant("g2", {covers("local-login", {"browser"}, {"mail.example.com"})});
    LocalGrant ended = grant("g3", {covers("local-login", {"browser"}, {"mail.example.com"})});
    // Ends exactly at the time the list is asked for, so it is left out. The next grant is left
    // out because it belongs to another client.
    ended.expires_at = 4000;
    LocalGrant other = grant("g4", {covers("local-login", {"browser"}, {"mail.example.com"})});
    other.client_id = "other";
    save(AgentStore{.grants = {first, second, ended, other}});

    const StatusBody answer = list_usable_items(keys_, dir_, pairing_, 4000);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(
        answer.body,
        R"({"items":[)"
        R"({"approve_every_use":true,"ends_at":5000,"hosts":["mail.example.com"],"item_id":"local-login",)"
        R"("item_type":"login","operations":["browser_sign_in","run_with_secret"],"title":"T"},)"
        R"({"approve_every_use":true,"ends_at":5000,"hosts":["x.example"],"item_id":"local-gone",)"
        R"("item_type":"login","operations":[],"title":"Gone"},)"
        R"({"approve_every_use":false,"ends_at":null,"hosts":["mail.example.com"],"item_id":"local-login",)"
        R"("item_type":"login","operations":["browser_sign_in"],"title":"T"}]})");

    // An unreadable store must be told apart from one without grants, so the answer is a 409 and
    // not an empty list.
    test_support::write_bytes(dir_ / local_vault::kAgentAccessVault.name, "damaged");
    EXPECT_EQ(
        list_usable_items(keys_, dir_, pairing_, 4000),
        (StatusBody{409,
                    R"({"code":"unavailable","message":"Tavlin Zuzid could not read its agent access."})"}));
}

// The agent's name and the grant id come from a grant of the pairing's own client: the first grant
// belongs to someone else and is passed over for g2.
TEST(RefusalRecord, EntryNamesWhatWasAsked) {
    const auto stored = items();
    const Pairing pairing{"pr-1", "bridge", "Bridge name", "", 1, std::nullopt};
    AgentStore store{.grants = {grant("g1", {})}};
    store.grants[0].client_id = "someone else";
    store.grants.push_back(grant("g2", {}));

    // A query is recorded with its host, in small letters, and the page given beside it is
    // ignored. The sign-in after it works the other way round and takes mail.example.com:8443 from
    // the page.
    Activity a = refusal_activity(store, stored, pairing,
                                  Ask{"local-pg", "db_query", "http://x.example/", "DB.example.com:5432", {}},
                                  "host_not_allowed", 77);
    EXPECT_EQ(a, (Activity{77, "refused", "Agent g2", "bridge", "g2", "local-pg", "Title of local-pg",
                           "db_query", "db.example.com:5432", "host_not_allowed"}));
    a = refusal_activity(
        store, stored, pairing,
        Ask{"local-login", "browser_sign_in", "https://mail.example.com:8443/", "db.example.com", {}},
        "locked", 77);
    EXPECT_EQ(a.host, "mail.example.com:8443");
    // No grant for the bridge: its own name and no grant id; an unknown operation and an empty
    // item id are not recorded.
    a = refusal_activity(AgentStore{}, stored, pairing, Ask{"", "fly", {}, "bad host", {}},
                         "operation_invalid", 77);
    EXPECT_EQ(a, (Activity{77, "refused", "Bridge name", "bridge", std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt, "operation_invalid"}));
    a = refusal_activity(AgentStore{}, stored, pairing, Ask{"local-none", "db_query", {}, {}, {}},
                         "no_such_item", 77);
    // An id that matches no item is still recorded, since it tells what was asked for; only the
    // title is missing.
    EXPECT_EQ(a.item_id, "local-none");
    EXPECT_EQ(a.title, std::nullopt);
}

TEST_F(AgentStoreCommands, RefusalIsRecordedAnsweredAndAnnounced) {
    AgentStore store;
    // Fills the log to its limit, so that each new entry has to push one out. The size is later
    // still kMaxActivity, with the two refusals in front, newest first.
    for (std::uint64_t i = 0; i < kMaxActivity; ++i)
        store.activity.push_back(Activity{.at = i, .outcome = "released", .agent = "A"});
    save(store);
    const Ask ask{"local-login", "browser_sign_in", "https://mail.example.com/", {}, {}};

    const StatusBody locked = record_refusal(app_, keys_, pairing_, ask, "locked", "Unlock first.");
    EXPECT_EQ(locked, (StatusBody{423, R"({"code":"locked","message":"Unlock first."})"}));
    // The code decides the status: "locked" answers 423, while a declined approval answers 403.
    const StatusBody declined = record_refusal(app_, keys_, pairing_, ask, "approval_declined", "No.");
    EXPECT_EQ(declined.status, 403);
    EXPECT_EQ(emitted(),
              (std::vector<std::string>{"agent-channel-changed null", "agent-channel-changed null"}));

    const AgentStore after = load();
    ASSERT_EQ(after.activity.size(), kMaxActivity);
    EXPECT_EQ(after.activity[0].reason, "approval_declined");
    EXPECT_EQ(after.activity[1].reason, "locked");
    // The store has no grants at all, so the pairing's own name is recorded.
    EXPECT_EQ(after.activity[0].agent, "Bridge name");
    EXPECT_EQ(after.activity[0].host, "mail.example.com");

    // With the store unreadable nothing is recorded, and the bridge still gets its answer.
    const std::string damaged = "damaged";
    test_support::write_bytes(dir_ / local_vault::kAgentAccessVault.name, damaged);
    EXPECT_EQ(record_refusal(app_, keys_, pairing_, ask, "no_grant", "None.").status, 403);
    // The file must stay byte for byte as it was: saving a fresh store over it would lose whatever
    // could still be recovered.
    EXPECT_EQ(test_support::read_bytes(dir_ / local_vault::kAgentAccessVault.name), damaged);
    // The third event is sent although nothing was recorded.
    EXPECT_EQ(emitted().size(), 3u);
}

TEST_F(AgentStoreCommands, UnlockCheckAndAgentTapNotices) {
    const auto locked = require_unlocked(app_);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(),
              failure("vault_locked",
                      "Your vault was locked (or its unlocked time ended) before this was sent. "
                      "Unlock it, then send again."));
    // The state is set on the channel itself, and require_unlocked sees it through the app because
    // SetUp handed over the same object.
    ASSERT_TRUE(agent_channel_lock_state(true, 600, *channel_));
    EXPECT_TRUE(require_unlocked(app_));
    // The reason is passed as JSON text, hence the quotes within the string.
    clear_channel_unlock(app_, "\"screen_lock\"");
    EXPECT_FALSE(require_unlocked(app_));

    AgentTapNotices notices;
    // Each notice gets its own number, and ending one is announced only if no newer notice has
    // been shown since. Ending the first while the second is up therefore stays silent; an event
    // at that point would take the newer notice away.
    const std::uint64_t first = notices.shown();
    const std::uint64_t second = notices.shown();
    notices.end(app_, first);
    EXPECT_TRUE(emitted().empty()) << "a newer notice is still shown";
    notices.end(app_, second);
    EXPECT_EQ(emitted(), (std::vector<std::string>{"agent-tap null"}));
}

}  // namespace
}  // namespace tavlin::agent_channel
