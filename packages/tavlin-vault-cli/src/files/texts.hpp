// Every text the machine client prints, in one place.
#pragma once

#include <string_view>

namespace tavlin::vault_cli::texts {

// The program as the usage text names it; its first word begins every message line.
inline constexpr std::string_view program = "tavlin vault";
// Stands before the approval sentence as well as before every message line.
inline constexpr std::string_view prefix = "tavlin";

// {0} is the program.
inline constexpr std::string_view usage =
    "usage: {0} pull --item ITEM [--attachments A,B] [--login-secret] --to /dev/shm/DIR --edge ID [--serial "
    "S] "
    "[--ecid E] [--config FILE]\n"
    "       {0} push --item ITEM --file PATH --edge ID [--name N] [--serial S] [--ecid E] [--config FILE]";

// Option errors (exit code 2, followed by the usage).
inline constexpr std::string_view unknown_option = "unknown option {}";
// The patterns with {} are formatted at run time, so the compiler does not match them against
// their arguments. Adding a placeholder without changing the call makes fmt throw when the message
// is due.
inline constexpr std::string_view needs_value = "{} needs a value";
inline constexpr std::string_view wait_takes_seconds = "--wait takes seconds";
// Also printed when either option was given an empty value.
inline constexpr std::string_view item_and_edge_required = "--item and --edge are required";

// The credentials file.
inline constexpr std::string_view default_config_path = "/etc/tavlin/machine-client.json";
inline constexpr std::string_view config_variable = "TAVLIN_MACHINE_CLIENT";
// Covers a missing directory on the way to the file as well; other failures to open it say "cannot
// read".
inline constexpr std::string_view no_client_file = "no machine client file at {}";
inline constexpr std::string_view not_plain_file = "{} is not a plain file";
// Any permission bit for group or others brings this up, not just the read bits.
inline constexpr std::string_view owner_only = "{} must be readable by its owner only (chmod 600)";
inline constexpr std::string_view cannot_read = "cannot read {}";
inline constexpr std::string_view not_json = "{} is not JSON";
// The path comes first, then the member. An empty value counts as not named.
inline constexpr std::string_view names_no = "{} names no {}";
// Names the address and not the file. Plain http to the loopback host is accepted and does not
// lead here.
inline constexpr std::string_view not_https = "{} is not an https address";

// pull
inline constexpr std::string_view to_required = "--to is required";
inline constexpr std::string_view name_what = "name --attachments or --login-secret";
inline constexpr std::string_view to_not_absolute = "--to must be an absolute path with no '..' (got {})";
inline constexpr std::string_view to_no_parent = "--to names no parent directory";
inline constexpr std::string_view not_on_tmpfs =
    "{} is not on tmpfs (a memory disk such as /dev/shm): refused, nothing was asked";

// push
inline constexpr std::string_view file_required = "--file is required";
// Also the answer for a path that is not a regular file, such as a directory.
inline constexpr std::string_view file_size = "{} must be a file of 1 byte to 10 MB";
inline constexpr std::string_view not_plain_name = "the file's name must be a plain name";
// The file's name comes first, then the item.
inline constexpr std::string_view saved = "saved {} to {}";

// The exchange with Corvane.
inline constexpr std::string_view runtime = "runtime";
inline constexpr std::string_view timeout = "timeout";
inline constexpr std::string_view connect = "connect";
inline constexpr std::string_view transport = "transport";
// The status can be 200, when the answer held no usable token.
inline constexpr std::string_view not_signed_in =
    "the machine client was not signed in (token endpoint answered {})";
inline constexpr std::string_view no_request_id = "the server answered no request id";
// Takes the status that ended the wait, or nothing when the poll's body was no JSON object.
inline constexpr std::string_view approval_ended = "the approval ended ({}); ask again";
inline constexpr std::string_view no_answer_in_time = "no answer from the phone in time; ask again";
inline constexpr std::string_view phone_refused = "the phone refused it";
inline constexpr std::string_view refused_with_message = "refused: {} \u2014 {}";
inline constexpr std::string_view refused = "refused: {}";
// Takes the place of a missing error code, as in "refused: http_502".
inline constexpr std::string_view http_code = "http_{}";

}  // namespace tavlin::vault_cli::texts
