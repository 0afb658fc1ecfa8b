/*
 * Turns the JSON arguments of an ssh_run call into a typed ReadArguments, and builds the JSON
 * definition that tells callers which arguments exist. The reader works through the members in a
 * fixed order and returns at the first one it refuses, so a result is either completely read or a
 * single failure. Optional members go through one lookup that treats null like absence, which
 * leaves the struct's defaults in force. The reader and the definition share the time limit
 * constant, so the published maximum and the enforced one move together. Neither function keeps
 * state between calls.
 */
#include "ssh_run/arguments.hpp"

#include <fmt/format.h>

namespace tavlin::ssh_run {
namespace {

namespace k = texts::arguments;

// Gives a refusal the code invalid_arguments, so that callers can tell bad input by the code and
// show the message. The time limit's refusal below is built separately because its text has to be
// formatted, but it carries the same code.
Failure refuse(std::string_view message) {
    return failure(k::invalid_arguments, message);
}

// The member, none when missing or null.
const Json* given(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    // The pointer refers into the caller's object and copies nothing, so it is valid only while
    // that object lives and is not changed.
    return &*it;
}

// A text of `min` to `max` bytes.
Result<std::optional<std::string>> bounded_text(const Json& object, std::string_view key, std::size_t max,
                                                std::string_view message) {
    const Json* value = given(object, key);
    // Absence is a success with an empty optional, whereas a present but empty text is refused
    // below. With a maximum of 24, a text of 24 bytes passes and one of 25 is refused; the count
    // is in bytes, so a two-byte UTF-8 character uses up two of them.
    if (!value) return std::nullopt;
    if (!value->is_string()) return std::unexpected(refuse(message));
    // The type check above has to come first: get_ref throws when the JSON value is not a string.
    // The reference avoids a copy until the text is returned.
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty() || text.size() > max) return std::unexpected(refuse(message));
    return text;
}

}  // namespace

Result<ReadArguments> read_ssh_run_arguments(const Json& arguments,
                                             const std::optional<std::string>& ssh_config) {
    if (!arguments.is_object()) return std::unexpected(refuse(k::command_required));
    const Json* command = given(arguments, "command");
    if (!command || !command->is_string()) return std::unexpected(refuse(k::command_required));

    ReadArguments read;
    SshRunArguments& a = read.arguments;
    a.command = command->get<std::string>();
    // A server that is absent or not a string is not refused here; it leaves a.server empty, and
    // the caller has to deal with that.
    if (auto server = arguments.find("server"); server != arguments.end() && server->is_string())
        a.server = server->get<std::string>();

    if (const Json* timeout = given(arguments, "timeout_s")) {
        // Accepts JSON integers only, so 30 passes while 30.0 and "30" do not. The test also
        // protects the conversions in the next condition, which would throw on a string; the ||
        // there stops before them when whole is false.
        const bool whole = timeout->is_number_unsigned() ||
                           (timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0);
        // With the maximum at 45, both 1 and 45 pass, while 0 and 46 are refused. An unsigned
        // number too large for int64_t turns negative in the conversion, for example
        // 18446744073709551615 becomes -1, and so falls to the lower bound. When the member is
        // absent, read.timeout keeps its default, which is the same maximum.
        if (!whole || timeout->get<std::int64_t>() < 1 || timeout->get<std::int64_t>() > max_timeout_s)
            return std::unexpected(failure_with_message(
                k::invalid_arguments, fmt::format(fmt::runtime(k::timeout_message), max_timeout_s,
                                                  k::longer_work, k::windows_longer_work)));
        read.timeout = std::chrono::seconds(timeout->get<std::int64_t>());
    }
    if (const Json* user = given(arguments, "user")) {
        // Only the type is checked for the user; unlike login and approval_id, it has no length
        // bounds here.
        if (!user->is_string()) return std::unexpected(refuse(k::user_message));
        a.user = user->get<std::string>();
    }
    a.login = TRY(bounded_text(arguments, "login", 24, k::login_message));
    a.approval_id = TRY(bounded_text(arguments, "approval_id", 128, k::approval_id_message));
    if (const Json* elevate = given(arguments, "elevate")) {
        // The comparison is exact and case-sensitive, so "Sudo" or "root" is refused. Leaving the
        // member out is the way to ask for no elevation; false or an empty text is refused as
        // well.
        if (!elevate->is_string() || *elevate != "sudo") return std::unexpected(refuse(k::elevate_message));
        a.elevate = "sudo";
    }
    if (const Json* background = given(arguments, "background")) {
        if (!background->is_boolean()) return std::unexpected(refuse(k::background_message));
        a.background = background->get<bool>();
        // This relies on elevate having been read already, so the background block must stay after
        // it. An explicit background of false may be combined with elevate; only true is refused.
        if (a.background && a.elevate) return std::unexpected(refuse(k::background_root));
    }
    if (const Json* shell = given(arguments, "shell")) {
        // No type check is needed before these comparisons: a JSON value of another type, such as
        // a number, simply compares unequal to both names and ends in the refusal.
        if (*shell == "cmd")
            a.shell = ShellKind::cmd;
        else if (*shell == "powershell")
            a.shell = ShellKind::powershell;
        else
            return std::unexpected(refuse(k::shell_message));
    }
    a.answer_approvals = true;
    // Comes from this function's own parameter and not from the JSON, so the arguments of a call
    // cannot choose the ssh configuration.
    a.ssh_config = ssh_config;
    return read;
}

Json ssh_run_tool_schema() {
    // Builds the entry of a property that is plain text without further limits. Properties with an
    // enum, a range or nested members are written out in full below.
    auto text = [](std::string_view description) {
        return Json{{"type", "string"}, {"description", std::string(description)}};
    };
    // The nesting of braces decides the JSON type. A list whose elements are all pairs starting
    // with a string becomes an object, and other lists become arrays: {{"type", "string"}} is an
    // object with one member, while {"cmd", "powershell"} is an array of two texts. Dropping a
    // pair of braces therefore changes the schema without a compile error.
    Json properties = {
        {"server", text("The server's title in the vault (exact), or its id.")},
        {"command", text("One command line, run by the server's login shell (at most 4 KiB).")},
        {"timeout_s",
         {{"type", "integer"},
          {"minimum", 1},
          {"maximum", max_timeout_s},
          {"description",
           fmt::format(fmt::runtime(k::timeout_description), max_timeout_s, max_timeout_s, k::longer_work)}}},
        {"user", text("Only when the vault does not know the server's login user.")},
        {"login", text("Only when the server has several logins: the id of the one to sign in with "
                       "(describe_credential lists them as ssh_logins).")},
        {"approval_id",
         text("The approval_id of this run's earlier answer (approval_required): call again with it "
              "once the person tapped the number in `show`.")},
        {"shell",
         {{"type", "string"},
          {"enum", {"cmd", "powershell"}},
          {"description",
           "Only for a Windows server (OpenSSH for Windows): \"cmd\" (the default there) or \"powershell\". "
           "The "
           "command is run as given, with no POSIX shell; background runs, time limits and output caps work "
           "the "
           "same. Refused on any other server."}}},
        {"elevate",
         {{"type", "string"},
          {"enum", {"sudo"}},
          {"description",
           "\"sudo\": run the command as root on a server whose owner allowed it (always asks the person's "
           "phone; "
           "the server's password goes to sudo, never to you). Leave it out to run as the login."}}},
        {"background",
         {{"type", "boolean"},
          {"description",
           "true: start a command longer than one call in the background on the server; you get a run_id at "
           "once "
           "and read it with ssh_run_status. It is stopped at the person's time limit for this server (1 "
           "hour "
           "unless they set another); on a Windows server that limit is best effort (a process the command "
           "detaches may outlive it). Not with elevate. Answers not_enabled where background runs are not "
           "turned "
           "on yet."}}},
        {"env",
         {{"type", "object"},
          {"maxProperties", 8},
          {"additionalProperties", {{"type", "string"}}},
          {"description",
           "Only when the command needs a stored secret, e.g. {\"HF_TOKEN\": \"Hugging Face token\"}: each "
           "environment variable (an upper-case name) and the secret (its title in the vault, or its id) it "
           "holds, "
           "for this one run only (at most 8; the command at most 1000 printable ASCII characters). Every "
           "such run "
           "asks the person's phone, showing the whole command, the server and each variable with its "
           "secret. The "
           "value goes into the command's environment on the server, not into a file, argv or your answer; "
           "but "
           "the command itself can print it in another form, and software already on the server can read it, "
           "so "
           "do not write a command that shows it (an exact copy in the output is shown as [VAR]; a value "
           "under 4 "
           "characters is not hidden). Not with elevate or background."}}},
    };
    // The finished properties are moved in, so they must not be used after this statement.
    // additionalProperties false tells clients that names outside the list are not part of the
    // tool.
    return Json{
        {"name", "ssh_run"},
        {"title", "Run a command on a server"},
        {"description",
         "Run ONE command on a server stored in the person's Tavlin Zuzid, over SSH, from this computer. "
         "Name the "
         "server by its title (or id); the host and login come from the vault item. It signs in by the "
         "login's own "
         "way in: its key, where the person lets agents use it, else its stored password (released to ssh "
         "only, "
         "never to you); a Zuzid SSH certificate where the server takes one; and a vault signing key only "
         "where it "
         "signs without asking the person each time, so a run never stops mid-way for a tap to sign in (a "
         "server "
         "with none of these is refused in words, before anything runs). The person may be asked to approve "
         "on "
         "their phone: the call then answers approval_required with an approval_id and `show` (tell the "
         "person "
         "exactly what it says — the number to tap), and you call again with the same arguments and that "
         "approval_id. Only when the command needs root and the server's owner allowed sudo on it, set "
         "elevate to "
         "\"sudo\": the command runs as root and the person is always asked on their phone; sudo is tried "
         "without "
         "a password first, and only if it asks does this computer give it the login's stored password — "
         "never to "
         "you (do not write sudo in the command). Answers stdout, stderr and the exit code (each output "
         "capped at "
         "64 KiB). Never a secret."},
        {"inputSchema",
         {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"server", "command"}},
          {"properties", std::move(properties)}}},
    };
}

}  // namespace tavlin::ssh_run
