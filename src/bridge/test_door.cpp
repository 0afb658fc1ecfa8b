/*
 * Lets a test call a credential client's methods by name through one tool. run_test_door takes the
 * op, its args and an approval id from the tool's arguments, finds the op in a table of lambdas
 * and runs it over an Args reader that turns loose JSON into typed parameters. The door itself
 * refuses only a missing or unknown op, so an absent or mistyped argument reaches the client as an
 * empty, null, false or missing value. test_door_entry describes the tool, and test_door_served
 * says whether it is to be offered.
 */
#include "bridge/test_door.hpp"

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

namespace tavlin::bridge {
namespace {

using credentials::CredentialClient;
using credentials::ExecRoute;
using credentials::OptText;

// The arguments of one op, read leniently: a missing text is empty, a missing optional none.
struct Args {
    // A reference, not a copy: the JSON must outlive this reader and the views that text() gives
    // out.
    const Json& args;
    OptText approval_id;

    // A value of another type reads like a missing one: {"item_id": 7} gives an empty text, and
    // the client decides what to make of it.
    std::string_view text(std::string_view key) const {
        const auto it = args.find(key);
        return it != args.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                                   : std::string_view();
    }
    // An empty string still counts as present, so a test can tell "" from an argument that was
    // left out.
    OptText opt(std::string_view key) const {
        const auto it = args.find(key);
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return std::string_view(it->get_ref<const std::string&>());
    }
    // Only the JSON boolean true gives true; the number 1 and the text "true" read as false.
    bool flag(std::string_view key) const {
        const auto it = args.find(key);
        return it != args.end() && it->is_boolean() && it->get<bool>();
    }
    // Hands the value on whatever its type, and a missing key becomes JSON null, not an empty
    // object.
    Json json(std::string_view key) const {
        const auto it = args.find(key);
        return it == args.end() ? Json(nullptr) : *it;
    }
    // Entries that are not texts are skipped without a failure: ["a", 5, "b"] gives two digests,
    // with "b" moving up to second place.
    credentials::Digests digests() const {
        credentials::Digests out;
        if (const auto it = args.find("digests"); it != args.end() && it->is_array())
            for (const Json& d : *it)
                if (d.is_string()) out.push_back(d.get<std::string>());
        return out;
    }
    // Without a "route" object the result is a default ExecRoute. Inside the object each id is
    // optional by itself.
    ExecRoute route() const {
        ExecRoute r;
        if (const auto it = args.find("route"); it != args.end() && it->is_object()) {
            // Reuses the lenient readers on the nested object. Its approval id is left empty
            // because route() reads only the three ids.
            const Args inner{*it, std::nullopt};
            r.login_id = inner.opt("login_id");
            r.via_login_id = inner.opt("via_login_id");
            r.device_id = inner.opt("device_id");
        }
        return r;
    }
};

// Turns a result without a value into a one-member object, as in {"confirmed": true}. The callers
// here pass a success, because TRY has already returned their failures.
Json done(Result<void> r, std::string_view what) {
    return Json{{what, r.has_value()}};
}

using Op = std::function<Result<Json>(CredentialClient&, const Args&)>;

// Built on first use and kept through a pointer that is never deleted, so no destructor runs on it
// at process exit. The transparent comparison std::less<> lets names be looked up without first
// building a std::string key.
const std::map<std::string, Op, std::less<>>& ops() {
    static const auto* table = new std::map<std::string, Op, std::less<>>{
        {"call_tool",
         [](CredentialClient& c, const Args& a) { return c.call_tool(a.text("name"), a.json("arguments")); }},
        {"sign_digests",
         [](CredentialClient& c, const Args& a) {
             return c.sign_digests(a.text("item_id"), a.text("algorithm"), a.digests(), a.text("label"),
                                   a.approval_id);
         }},
        {"issue",
         [](CredentialClient& c, const Args& a) {
             return c.issue(a.text("item_id"), a.text("operation"), a.text("public_key"), a.approval_id);
         }},
        {"sign_digests_approved",
         [](CredentialClient& c, const Args& a) {
             // This method takes a plain text for the approval, so a missing id is sent as an
             // empty one. The callback answers false each time it is asked.
             return c.sign_digests_approved(a.text("item_id"), a.text("algorithm"), a.digests(),
                                            a.text("label"), a.approval_id.value_or(""),
                                            [] { return false; });
         }},
        {"describe_credential",
         [](CredentialClient& c, const Args& a) { return c.describe_credential(a.text("item_id")); }},
        {"release_field",
         [](CredentialClient& c, const Args& a) {
             return c.release_field(a.text("item_id"), a.text("operation"), a.text("host"), a.text("field"),
                                    a.approval_id);
         }},
        {"release_url_waiting",
         [](CredentialClient& c, const Args& a) {
             return c.release_url_waiting(a.text("item_id"), a.text("operation"), a.text("url"),
                                          a.approval_id);
         }},
        {"browser_sign_in",
         [](CredentialClient& c, const Args& a) {
             return c.browser_sign_in(a.text("item_id"), a.text("url"), a.approval_id);
         }},
        {"release_login_field",
         [](CredentialClient& c, const Args& a) {
             return c.release_login_field(a.text("item_id"), a.text("operation"), a.text("host"),
                                          a.text("field"), a.opt("login_id"), a.approval_id);
         }},
        {"release_key",
         [](CredentialClient& c, const Args& a) {
             return c.release_key(a.text("item_id"), a.text("operation"), a.text("host"), a.opt("login_id"),
                                  a.text("public_key"), a.approval_id);
         }},
        {"release_key_once",
         [](CredentialClient& c, const Args& a) {
             return c.release_key_once(a.text("item_id"), a.text("operation"), a.text("host"),
                                       a.opt("login_id"), a.text("public_key"), a.approval_id);
         }},
        {"release_key_for",
         [](CredentialClient& c, const Args& a) {
             // Takes run_mark where the two ops above take the approval id; an approval_id given
             // with this op is not used.
             return c.release_key_for(a.text("item_id"), a.text("operation"), a.text("host"),
                                      a.opt("login_id"), a.text("public_key"), a.opt("run_mark"));
         }},
        {"release_login_field_once",
         [](CredentialClient& c, const Args& a) {
             return c.release_login_field_once(a.text("item_id"), a.text("operation"), a.text("host"),
                                               a.text("field"), a.opt("login_id"), a.approval_id);
         }},
        {"describe_login",
         [](CredentialClient& c, const Args& a) {
             return c.describe_login(a.text("item_id"), a.opt("login_id"));
         }},
        {"release_covered",
         [](CredentialClient& c, const Args& a) {
             // Passes covered_by and no approval id, so an approval_id given with this op has no
             // effect.
             return c.release_covered(a.text("item_id"), a.text("operation"), a.text("host"), a.text("field"),
                                      a.text("covered_by"));
         }},
        {"execute",
         [](CredentialClient& c, const Args& a) {
             return c.execute(a.text("item_id"), a.text("command"), a.approval_id);
         }},
        {"execute_via",
         [](CredentialClient& c, const Args& a) {
             return c.execute_via(a.text("item_id"), a.text("command"), a.text("via"), a.approval_id);
         }},
        {"execute_route",
         [](CredentialClient& c, const Args& a) {
             return c.execute_route(a.text("item_id"), a.text("command"), a.opt("via"), a.approval_id,
                                    a.route());
         }},
        {"execute_route_default",
         [](CredentialClient& c, const Args& a) {
             // Passes no route, so a "route" in the arguments is ignored here; execute_route is
             // the op that reads it.
             return c.execute_route_default(a.text("item_id"), a.text("command"), a.opt("via"),
                                            a.approval_id);
         }},
        {"execute_elevated_default",
         [](CredentialClient& c, const Args& a) {
             // Like the op above, leaves "route" unread. "wait" counts as false unless it is given
             // as true.
             return c.execute_elevated_default(a.text("item_id"), a.text("command"), a.opt("via"),
                                               a.text("elevate"), a.approval_id, a.flag("wait"));
         }},
        {"execute_elevated",
         [](CredentialClient& c, const Args& a) {
             return c.execute_elevated(a.text("item_id"), a.text("command"), a.opt("via"), a.text("elevate"),
                                       a.approval_id, a.flag("wait"), a.route());
         }},
        {"execute_route_waiting",
         [](CredentialClient& c, const Args& a) {
             return c.execute_route_waiting(a.text("item_id"), a.text("command"), a.opt("via"), a.approval_id,
                                            a.route());
         }},
        {"report_sign_in_refused",
         [](CredentialClient& c, const Args& a) {
             return c.report_sign_in_refused(a.text("item_id"), a.text("code"), a.opt("key_item_id"));
         }},
        {"start_background",
         [](CredentialClient& c, const Args& a) {
             return c.start_background(a.json("body"), a.approval_id, a.flag("wait"));
         }},
        {"hooks",
         [](CredentialClient& c, const Args&) -> Result<Json> {
             // Reports only whether these two hooks are set, since the hook objects themselves
             // have no JSON form here.
             const auto hooks = c.hooks();
             return Json{{"call_control", hooks.call_control != nullptr},
                         {"sign_in_pin", hooks.sign_in_pin != nullptr}};
         }},
        {"held_sign_in_id",
         [](CredentialClient& c, const Args&) -> Result<Json> {
             const auto id = c.held_sign_in_id();
             // No held sign-in is a normal answer with null, not a failure of the op.
             return Json{{"sign_in", id ? Json(*id) : Json(nullptr)}};
         }},
        {"sign_in_still_same",
         [](CredentialClient& c, const Args& a) -> Result<Json> {
             // The answer is an enumeration sent as its number, so a test that compares it depends
             // on the order of the enumerators.
             return Json{{"same", static_cast<int>(c.sign_in_still_same(a.text("sign_in")))}};
         }},
        {"confirm_use",
         [](CredentialClient& c, const Args&) -> Result<Json> {
             // A failure leaves through TRY as the op's own failure, so an answer from the next
             // line reads {"confirmed": true}.
             TRY(c.confirm_use());
             return done({}, "confirmed");
         }},
        {"confirm_sign_in",
         [](CredentialClient& c, const Args&) -> Result<Json> {
             TRY(c.confirm_sign_in());
             return done({}, "confirmed");
         }},
        {"confirmed_sign_in",
         [](CredentialClient& c, const Args&) -> Result<Json> {
             // Unlike the two confirm ops above, a failure here is data: the op succeeds and
             // carries the failure's text, or null when there is none.
             const auto f = c.confirmed_sign_in();
             return Json{{"failure", f ? Json(failure_text(*f)) : Json(nullptr)}};
         }},
        {"release_url_once",
         [](CredentialClient& c, const Args& a) {
             return c.release_url_once(a.text("item_id"), a.text("operation"), a.text("url"), a.approval_id);
         }},
        {"release_url",
         [](CredentialClient& c, const Args& a) {
             return c.release_url(a.text("item_id"), a.text("operation"), a.text("url"), a.approval_id,
                                  a.opt("purpose"), a.flag("once"));
         }},
        {"forget_approval_key",
         [](CredentialClient& c, const Args& a) -> Result<Json> {
             // The call gives nothing back to report, so the answer is true whether or not a key
             // was held. A missing approval id is passed as an empty text.
             c.forget_approval_key(a.approval_id.value_or(""));
             return Json{{"forgotten", true}};
         }},
        {"secret_to_server", [](CredentialClient& c,
                                const Args& a) { return c.secret_to_server(a.json("body"), a.approval_id); }},
    };
    return *table;
}

}  // namespace

// The nested braces become JSON objects where each entry is a pair that starts with a text. {"op",
// "args"} is a list of two plain texts and so becomes an array, as "required" needs.
Json test_door_entry() {
    return {{"description", std::string(texts::test_door_description)},
            {"inputSchema",
             {{"additionalProperties", false},
              {"properties",
               {{"approval_id", {{"type", "string"}}},
                {"args", {{"type", "object"}}},
                {"op", {{"type", "string"}}}}},
              {"required", {"op", "args"}},
              {"type", "object"}}},
            {"name", std::string(texts::test_door_name)}};
}

Result<Json> run_test_door(CredentialClient& client, const Json& arguments) {
    // Static because Args keeps a reference to it; a temporary empty object would be gone before
    // the op reads its arguments.
    static const Json no_args = Json::object();
    const auto op_it = arguments.find("op");
    const auto args_it = arguments.find("args");
    const auto id_it = arguments.find("approval_id");
    // A missing op, one that is not a text and an unknown name share one failure, so callers
    // cannot tell them apart by code or text.
    if (op_it == arguments.end() || !op_it->is_string())
        return std::unexpected(failure("invalid_arguments", texts::test_door_unknown_op));
    const auto op = ops().find(op_it->get_ref<const std::string&>());
    if (op == ops().end()) return std::unexpected(failure("invalid_arguments", texts::test_door_unknown_op));
    // Both branches of the first choice are const lvalues, so Args refers to the caller's JSON or
    // to no_args without a copy. An args value that is not an object is treated like a missing
    // one, and the op then runs with nothing but defaults.
    const Args args{args_it != arguments.end() && args_it->is_object() ? *args_it : no_args,
                    id_it != arguments.end() && id_it->is_string()
                        ? OptText(std::string_view(id_it->get_ref<const std::string&>()))
                        : std::nullopt};
    return op->second(client, args);
}

// Two conditions must hold: the build defines TAVLIN_TEST_HOOKS, and the variable is exactly "1",
// so "true" or "01" does not count. In a build without the define the environment is not even
// read.
bool test_door_served() {
#ifdef TAVLIN_TEST_HOOKS
    // The name is copied into a std::string because getenv needs a terminating zero, which a
    // string_view does not promise.
    const char* wanted = std::getenv(std::string(texts::test_door_variable).c_str());
    return wanted != nullptr && std::string_view(wanted) == "1";
#else
    return false;
#endif
}

}  // namespace tavlin::bridge
