/*
 * Exercises how a server named in a call becomes one vault item, and what is then read from that
 * item: login methods, login user, shell and jump route. Lookups and jump routes go through a fake
 * client whose hooks answer from a Vault's item list, so a test steers the result by changing that
 * list, `not_shared` or a hook. The other functions are pure and get their Json directly. Refusals
 * are compared by code, and by message where the exact wording counts.
 */
#include "ssh_run/lookup.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ssh/failure_printer.hpp"
#include "ssh_run/fake_client.hpp"

namespace tavlin::ssh_run {
namespace {

using test::FakeLookups;

Json server(std::string id, std::string title) {
    return Json{{"item_id", id}, {"title", title}, {"type", "server"}};
}

// A vault with the listed servers; describing an id answers its item, other ids "item_not_found".
struct Vault {
    FakeLookups client;
    std::vector<Json> items;
    // Goes into the answer to a "query" call. Null stands for nothing hidden; an object with a
    // count turns a miss into "not_shared".
    Json not_shared = nullptr;
    // The hooks capture `this` and read the fields at call time. Items changed later are therefore
    // seen, but a copied or moved Vault would still answer from the old object.
    Vault() {
        client.on_describe = [this](std::string_view id) -> Result<Json> {
            // Ids are compared exactly and the first match wins, so any trimming has to happen
            // before the client is asked.
            for (const Json& item : items)
                if (item["item_id"] == id) return item;
            return std::unexpected(failure("item_not_found", "no such item"));
        };
        // The tool name is ignored; the arguments tell the two calls apart. A call with "query"
        // gets no items plus `not_shared`, any other call gets the whole list, whatever the items'
        // types.
        client.on_call_tool = [this](std::string_view, const Json& args) -> Result<Json> {
            if (args.contains("query")) return Json{{"items", Json::array()}, {"not_shared", not_shared}};
            return Json{{"items", items}};
        };
    }
};

TEST(FindServerItem, ByIdThenByTitle) {
    Vault v;
    // Two titles that differ only in case, and one item that is no server: together they reach the
    // exact match, the tie and the refusal by type.
    v.items = {server("srv-1", "Web"), server("srv-2", "web"),
               Json{{"item_id", "k-1"}, {"title", "Key"}, {"type", "signing_key"}}};
    // The blanks around the id must be trimmed first, because the describe hook would not find "
    // srv-1 ".
    auto by_id = find_server_item(v.client, " srv-1 ");
    ASSERT_TRUE(by_id);
    EXPECT_EQ(by_id->item_id, "srv-1");

    // An exact title beats one that differs in case: "web" also resembles "Web" (srv-1), yet srv-2
    // is taken without a tie.
    auto exact = find_server_item(v.client, "web");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->item_id, "srv-2");

    // Nothing is spelled "WEB", so case is ignored, both titles match and neither is preferred.
    // The message gives the ids, which are the way out of the tie.
    auto both = find_server_item(v.client, "WEB");
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().code, "ambiguous_server");
    EXPECT_EQ(both.error().message,
              "2 servers are called \"WEB\": \"Web\" (srv-1), \"web\" (srv-2). Name one by its id.");

    // An id that exists but belongs to another type ends the lookup with the type named.
    auto key = find_server_item(v.client, "k-1");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, "not_a_server");
    EXPECT_EQ(key.error().message, "\"Key\" is a signing_key, not a server.");
}

TEST(FindServerItem, TextsWithBlanksAreTitlesOnly) {
    Vault v;
    v.items = {server("srv-1", "build box")};
    auto found = find_server_item(v.client, "  build box ");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->item_id, "srv-1");
    // A text with a blank inside is not tried as an id, so the first call is already the listing
    // and not a describe.
    const auto calls = v.client.taken_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls[0].starts_with("call_tool list_credentials")) << calls[0];
}

TEST(FindServerItem, RefusalsBeforeAndAfterCorvane) {
    Vault v;
    // A name of nothing but blanks is empty after trimming and is refused.
    EXPECT_EQ(find_server_item(v.client, " \t").error().message,
              "name the server: its title in your vault, or its id");
    // An id starting with "local-" is refused by its form alone. The empty call list below covers
    // this refusal and the one for blanks.
    auto local = find_server_item(v.client, "local-abc");
    EXPECT_EQ(local.error().code, "not_on_this_computer");
    EXPECT_TRUE(v.client.taken_calls().empty());

    // With an empty vault the message has no servers to suggest and says so instead.
    auto none = find_server_item(v.client, "db");
    EXPECT_EQ(none.error().code, "not_found");
    EXPECT_EQ(none.error().message,
              "No server called \"db\" is in your vault, and it holds no servers this agent can see.");

    // Twelve servers pass the ten that the message lists: "host 1" to "host 10" are named and the
    // other 12 - 10 = 2 are only counted.
    for (int i = 1; i <= 12; ++i) v.items.push_back(server(fmt::format("s{}", i), fmt::format("host {}", i)));
    auto twelve = find_server_item(v.client, "db");
    EXPECT_EQ(twelve.error().code, "not_found");
    EXPECT_TRUE(twelve.error().message.starts_with(
        "No server called \"db\" is in your vault. Your servers: \"host 1\" (s1), "));
    EXPECT_TRUE(twelve.error().message.ends_with("\"host 10\" (s10), and 2 more."));

    // The same miss gets another code once something is hidden from the agent, even though twelve
    // servers are visible.
    v.not_shared = Json{{"count", 1}};
    auto hidden = find_server_item(v.client, "db");
    EXPECT_EQ(hidden.error().code, "not_shared");

    // Only "item_not_found" lets the lookup go on to titles. Another describe failure is returned
    // as it is, since a title search could not tell whether the id exists.
    v.client.on_describe = [](std::string_view) -> Result<Json> {
        return std::unexpected(failure("cvn_unreachable", "x"));
    };
    EXPECT_EQ(find_server_item(v.client, "db").error().code, "cvn_unreachable");
}

TEST(LoginPlan, MethodsInCandidateOrder) {
    // The methods are out of order, "key" comes twice and "sms" has no place in the plan:
    // password, key, totp, sms, key becomes key, password, totp.
    const Json item = {{"ssh_login_id", "l1"},
                       {"ssh_methods", {"password", "key", "totp", "sms", "key"}},
                       {"ssh_logins", {{{"login_id", "l1"}}, {{"login_id", "l2"}}}},
                       {"ssh_rule", "all_of"},
                       {"ssh_agent_key", Json::object()}};
    const LoginPlan plan = read_login_plan(item);
    EXPECT_EQ(plan.methods,
              (std::vector<LoginMethod>{LoginMethod::key, LoginMethod::password, LoginMethod::totp}));
    EXPECT_EQ(plan.login_id, "l1");
    // "l1" is the login the plan already uses, so just "l2" counts as another one.
    EXPECT_EQ(plan.other_logins, std::vector<std::string>{"l2"});
    EXPECT_TRUE(plan.all_of);
    EXPECT_TRUE(plan.agent_key);
    // An empty login id with no methods listed gives the default plan, the same as if the item
    // said nothing about its logins.
    EXPECT_EQ(read_login_plan(Json{{"ssh_login_id", ""}}), default_login_plan());
    EXPECT_EQ(default_login_plan().methods,
              (std::vector<LoginMethod>{LoginMethod::certificate, LoginMethod::password}));
}

TEST(LoginUser, ByServerKind) {
    const Json windows_item = {{"title", "Win"}};
    // Both ways of writing a domain, before a backslash and after an @, get their own code, apart
    // from names with wrong characters.
    EXPECT_EQ(check_user_for_os("DOMAIN\\Designer", true).error().code, "user_has_domain");
    EXPECT_EQ(check_user_for_os("me@corp", true).error().code, "user_has_domain");
    EXPECT_TRUE(check_user_for_os("De.signer", true));
    EXPECT_EQ(
        check_user_for_os("two words", true).error().message,
        "On a Windows server, user is an account name: letters, digits, . _ - (at most 64), no spaces.");
    // Capitals pass on Windows, as "De.signer" shows, but not elsewhere: the second argument picks
    // the rule.
    EXPECT_EQ(check_user_for_os("Admin", false).error().message,
              "user is a login name (lower-case letters, digits, _ . -; not starting with -)");

    const Json own = {{"title", "Web"}, {"ssh_user", "deploy"}};
    // The order of choice is the item's own user, then the requested one, then the fallback. Here
    // "deploy" wins over "me"; naming "deploy" again is accepted, while "root" is refused because
    // the item has settled the user.
    EXPECT_EQ(*resolve_login_user(own, std::nullopt, "me", false), "deploy");
    EXPECT_EQ(*resolve_login_user(own, "deploy", std::nullopt, false), "deploy");
    EXPECT_EQ(resolve_login_user(own, "root", std::nullopt, false).error().code, "user_not_the_items");
    // Without a user in the item the request wins over the fallback, and the fallback serves when
    // nothing is requested.
    EXPECT_EQ(*resolve_login_user(Json{{"title", "Web"}}, "root", "me", false), "root");
    EXPECT_EQ(*resolve_login_user(Json{{"title", "Web"}}, std::nullopt, "me", false), "me");
    // A stored user that is no valid login name is not used. With neither a request nor a fallback
    // left, the caller is told to name the user.
    auto sealed = resolve_login_user(Json{{"title", "Web"}, {"ssh_user", "Not Valid"}}, std::nullopt,
                                     std::nullopt, false);
    EXPECT_EQ(sealed.error().code, "no_login_user");
    EXPECT_EQ(sealed.error().message,
              "Your vault keeps the login user of \"Web\" sealed, so call ssh_run again with user set to the "
              "server's "
              "login name.");
}

TEST(ShellKind, OnlyOnWindows) {
    // Windows defaults to cmd and accepts a choice. Elsewhere the shell is posix, and asking for a
    // Windows shell is refused.
    EXPECT_EQ(*check_shell_kind(true, std::nullopt), ShellKind::cmd);
    EXPECT_EQ(*check_shell_kind(true, ShellKind::powershell), ShellKind::powershell);
    EXPECT_EQ(*check_shell_kind(false, std::nullopt), ShellKind::posix);
    EXPECT_EQ(check_shell_kind(false, ShellKind::cmd).error().code, "shell_not_windows");
    EXPECT_EQ(server_os(Json{{"ssh_os", "windows"}}), ServerOs::windows);
    EXPECT_EQ(server_os(Json{{"ssh_os", "linux"}}), ServerOs::other);
    // An empty value means the system is unknown, which differs from a named one that is not
    // Windows.
    EXPECT_EQ(server_os(Json{{"ssh_os", ""}}), std::nullopt);
}

TEST(JumpRoute, RefusalsAndTheRoute) {
    Vault v;
    // The blanks around the via host are deliberate; the route below must hold it trimmed.
    const Json srv = {
        {"item_id", "srv"}, {"ssh_jump", {{"item_id", "jmp"}}}, {"ssh_via_host", " 10.0.0.5:22 "}};
    EXPECT_EQ(server_jump(Json{{"ssh_jump_refused", "jump_host_elsewhere"}}).error().code,
              "jump_host_elsewhere");
    // The result succeeds and holds no jump: a server without "ssh_jump" is reached directly,
    // which is no failure.
    EXPECT_FALSE(*server_jump(Json{{"item_id", "srv"}}));
    EXPECT_EQ(server_jump(Json{{"ssh_jump", Json::object()}}).error().code, "unexpected_answer");
    // A server that names itself as its jump host would never be reached, so it is caught from the
    // description alone.
    EXPECT_EQ(server_jump(Json{{"item_id", "srv"}, {"ssh_jump", {{"item_id", "srv"}}}}).error().code,
              "jump_host_cycle");

    // Offers no fallback user, so the route's user has to come from the jump item.
    const DefaultUser none = [](std::string_view, std::uint16_t) { return std::nullopt; };
    EXPECT_EQ(resolve_jump_route(v.client, "srv", "srv", srv, none).error().code, "jump_host_cycle");
    // The vault is still empty here: "local-jmp" and the unknown "jmp" both end as a missing jump
    // host.
    EXPECT_EQ(resolve_jump_route(v.client, "srv", "local-jmp", srv, none).error().code, "jump_host_missing");
    EXPECT_EQ(resolve_jump_route(v.client, "srv", "jmp", srv, none).error().code, "jump_host_missing");
    // The next three item lists each get one step further: a jump host with its own jump host is
    // refused, then one without a login grant, then a complete one passes.
    v.items = {Json{{"item_id", "jmp"}, {"type", "server"}, {"ssh_jump", {{"item_id", "other"}}}}};
    EXPECT_EQ(resolve_jump_route(v.client, "srv", "jmp", srv, none).error().code, "jump_chain_not_supported");
    v.items = {Json{{"item_id", "jmp"}, {"type", "server"}}};
    EXPECT_EQ(resolve_jump_route(v.client, "srv", "jmp", srv, none).error().code, "no_jump_grant");
    v.items = {Json{{"item_id", "jmp"},
                    {"type", "server"},
                    {"title", "Bastion"},
                    {"operations_granted", {"ssh_login"}},
                    {"ssh_host", "bastion.example:2200"},
                    {"ssh_user", "hop"},
                    {"host_fingerprint", "SHA256:abc"}}};
    auto route = resolve_jump_route(v.client, "srv", "jmp", srv, none);
    ASSERT_TRUE(route) << failure_text(route.error());
    EXPECT_EQ(route->ssh_host, "bastion.example");
    EXPECT_EQ(route->port, 2200);
    EXPECT_EQ(route->user, "hop");
    EXPECT_TRUE(route->user_confirmed);
    EXPECT_EQ(route->via_host, "10.0.0.5:22");
    // The text joins item id, host, port, fingerprint and via host into one string, so a change in
    // any of them shows. No route at all is written "-".
    EXPECT_EQ(route_text(*route), "jmp@bastion.example:2200#SHA256:abc>10.0.0.5:22");
    EXPECT_EQ(route->described_item, v.items[0]) << "the jump's description, kept for its agent plan";
    EXPECT_EQ(route_text(std::nullopt), "-");

    // A via host without a port is dropped and the route still stands. A bracketed IPv6 address
    // with a port is kept, although it holds several colons.
    Json no_colon = srv;
    no_colon["ssh_via_host"] = "10.0.0.5";
    EXPECT_FALSE(resolve_jump_route(v.client, "srv", "jmp", no_colon, none)->via_host);
    Json v6 = srv;
    v6["ssh_via_host"] = "[2001:db8::1]:22";
    EXPECT_EQ(resolve_jump_route(v.client, "srv", "jmp", v6, none)->via_host, "[2001:db8::1]:22");
}

TEST(JumpRefusalText, KnownAndOther) {
    EXPECT_EQ(jump_refusal_text("jump_chain_not_supported"),
              "This server's jump host has a jump host of its own. One jump host only.");
    // An unknown code still gets a sentence, so a new refusal never reaches the person as a bare
    // code.
    EXPECT_EQ(jump_refusal_text("whatever"), "This server's route through its jump host was refused.");
}

}  // namespace
}  // namespace tavlin::ssh_run
