// Keys and signatures made by the minisign tool, for tests that must not depend on it being
// installed: `minisign -G -W`, then `minisign -S` (prehashed, its default) and `minisign -S -l`
// (legacy) over `message`, a second key's signature of it, and a signed stand-in update.
#pragma once

#include <string_view>

namespace tavlin::app::minisign_fixtures {

constexpr std::string_view public_key_file =
    "untrusted comment: minisign public key FD9B952C2ED50DE5\n"
    "RWTlDdUuLJWb/d6rxxdEgtgAVjR1TBiIOOQ74Mmq75ZHieK44NPG7m32\n";
constexpr std::string_view other_public_key_file =
    "untrusted comment: minisign public key CB5AC1BDF7D72616\n"
    "RWQWJtf3vcFay8pFu5QC2ilc49fDx2iPV1jCKgvSgrzyiMQSVysPYyk2\n";
constexpr std::string_view message = "hello update\n";
constexpr std::string_view prehashed_signature =
    "untrusted comment: signature from minisign secret key\n"
    "RUTlDdUuLJWb/ZxEMNqCU7TzoUfBPHrNR4LMjgLhCyb+aY6ncmmD1PfuQek0NsMIwjfAiphSYBmfTNK4gHE74OrPKx/hkFOXqQQ=\n"
    "trusted comment: timestamp:1700000000\tfile:msg.txt\thashed\n"
    "qoPmPRkYbu7pvpgFOaSJ/Zl9VnbNHn4GTa+PhXoDztGoKUYqCu50qrRTXzvra3Ccr98r9VOzphR1Mt+7eggHCA==\n";
constexpr std::string_view legacy_signature =
    "untrusted comment: signature from minisign secret key\n"
    "RWTlDdUuLJWb/c9hRCrJpHWcdbCTuyNUB2skTdC/ltlGtY1/reMKLUeub6urrK1vAfGRFJWQd6H7ZEQqXsPY/6vxQ5Ge8qAmGAs=\n"
    "trusted comment: timestamp:1700000000\tfile:msg.txt\n"
    "X3jy1ZMRHxgJxX0LbgqYnuyn/eGigmJvY6cGUsIci+4YhwKodb0vp8DAgHkxCCSwUjfC0zakVqoAo00Lg1cgDA==\n";
constexpr std::string_view other_key_signature =
    "untrusted comment: signature from minisign secret key\n"
    "RUQWJtf3vcFay5QwAO5PGF5aYOcD3T4p0+rkYRUw9yah40kF8zdtcszrAO5f4E3ZJA/OzMkmGDLXwxCiS+Mp2MzykrST5E66zws=\n"
    "trusted comment: timestamp:1700000000\tfile:msg.txt\thashed\n"
    "YEAb5qEKQWCjejUu5x1GZ+/Ugxo1sH47lqrYMCqyLwwv/zwHVcHHG4wBnMFtwSzPmL/ll0za6lJRzf3yy75vAQ==\n";

// A stand-in update: it begins like an executable, which is all the installer looks at.
constexpr std::string_view update_archive =
    "\x7f"
    "ELF tavlin-vault 0.2.0 test build\n";
constexpr std::string_view update_signature =
    "untrusted comment: signature from minisign secret key\n"
    "RUTlDdUuLJWb/X1lYTMZwoBrBIEZphc4OTtrHYOigg0EdifaA291zYYFCuHejK+MxxbQMQQAMMwzJpfpshfP+vFRdtBkxb3XaQw=\n"
    "trusted comment: timestamp:1700000000\tfile:update.bin\thashed\n"
    "kG6at5k1S+u0ySl37BDIpRKO080GzuZNEMgAOCF0Rij2ksX6kRrbLrLb9iAelyUItecyEOTFTgYf2Q6RO1vEDg==\n";

}  // namespace tavlin::app::minisign_fixtures
