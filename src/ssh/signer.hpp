// The signer command line ("tavlin-vault sign", or the program started as "tavlin-sign"): signs a
// file, standard input or a ready digest with a signing key that stays in the vault. The digest
// is made here; only it and the label go to Corvane, which signs after its own checks and, where
// the person's rules say so, after the person approves on the phone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/files.hpp"
#include "ssh/credential_calls.hpp"

namespace tavlin::ssh {

namespace texts {
inline constexpr std::string_view sign_prefix = "tavlin-sign: ";
inline constexpr std::string_view sign_usage =
    "usage: tavlin-sign [--list] [--key ITEM] [--alg ALGORITHM] [--label TEXT] [--digest HEX] "
    "[--format base64|hex|der|raw] [--out FILE] [FILE|-]";
inline constexpr std::string_view needs_a_value = "{} needs a value";
inline constexpr std::string_view alg_is_one_of = "--alg is one of ";
inline constexpr std::string_view format_is_one_of = "--format is one of ";
inline constexpr std::string_view unknown_option = "unknown option {}";
inline constexpr std::string_view name_one_file = "name one file";
inline constexpr std::string_view key_and_alg_required = "--key and --alg are required";
inline constexpr std::string_view file_or_digest = "name a file to sign, or --digest \u2014 one of them";
inline constexpr std::string_view digest_is_hex = "--digest is hex";
inline constexpr std::string_view digest_length = "{} signs a {}-byte digest ({} hex characters)";
inline constexpr std::string_view no_such_algorithm = "no such algorithm";
inline constexpr std::string_view could_not_be_read = "{} could not be read ({})";
inline constexpr std::string_view label_required =
    "--label is required when signing stdin or a digest (the person sees it before they approve)";
inline constexpr std::string_view unexpected_shape =
    "unexpected_answer: the signature is not the algorithm's shape";
inline constexpr std::string_view could_not_be_written = "{} could not be written ({})";
inline constexpr std::string_view no_public_key = "(no public key)";
}  // namespace texts

inline constexpr int exit_sign_failed = 1;
inline constexpr int exit_sign_usage = 2;

struct SignerOptions {
    std::string format = "base64";
    std::optional<std::string> key_item = {};
    std::optional<std::string> algorithm = {};
    std::optional<std::string> label = {};
    std::optional<std::string> digest = {};
    std::optional<std::string> out = {};
    std::optional<std::string> file = {};
    bool list = false;
};

// The options, or the usage error's message.
std::expected<SignerOptions, std::string> parse_signer_options(const std::vector<std::string>& args);

// The signed-in credential client (session_or_sign_in, then the command line's client).
using SignerClientMaker = std::function<Result<std::shared_ptr<CredentialCalls>>()>;

struct SignerIo {
    int in = 0;
    int out = 1;
    int err = 2;
    FileOps* files = nullptr;  // the real ones when null
    // Tells the person what to approve (a line about the pending approval).
    std::function<void(std::string_view)> notify_person = {};
};

int sign_cli_main(const std::vector<std::string>& args, const SignerClientMaker& make_client,
                  const SignerIo& io);

// Writes the signature to --out: a regular file is replaced atomically with its mode kept; a
// missing one is made; anything else (a pipe, a terminal, a link such as /dev/stdout) is written
// through.
sys::IoResult<void> write_signature_file(FileOps& files, const std::string& path, std::string_view bytes);

}  // namespace tavlin::ssh
