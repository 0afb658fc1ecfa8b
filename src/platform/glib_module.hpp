// The code that needs GLib, GIO and libsecret (the Secret Service key store, the screen lock and
// owner check over D-Bus, and the Unicode character data the person's address and the computer's
// name are read with) is built as a module of its own, loaded the first time one of them is
// used. Most command modes use none of them, and binding those libraries at every start cost
// more than the rest of a bare start.
//
// The module has one entry, `tavlin_glib_face`, answering the table below. It binds to no
// symbol of the program, so every program of ours can load it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "platform/key_store.hpp"
#include "platform/owner_check.hpp"
#include "platform/program_module.hpp"
#include "platform/screen_lock.hpp"

namespace tavlin::platform {

struct GlibFace {
    // The program version the module was built for; the program refuses a module of another.
    const char* version = nullptr;

    // The Secret Service key store (SecretServiceKeyStore's operations).
    KeyRead (*key_read)(std::string_view service, std::string_view account) = nullptr;
    KeyStoreResult<void> (*key_store)(std::string_view service, std::string_view account,
                                      ByteView bytes) = nullptr;
    KeyStoreResult<void> (*key_remove)(std::string_view service, std::string_view account) = nullptr;
    void (*key_prepare)() = nullptr;

    // The screen lock over D-Bus (DbusScreenLock's), on the buses given.
    std::unique_ptr<ScreenLock> (*make_screen_lock)(const DbusScreenLock::Buses& buses) = nullptr;

    // The owner check through fprintd and polkit (SystemOwnerCheck's).
    std::expected<void, OwnerCheckUnavailable> (*owner_check_available)() = nullptr;
    bool (*owner_check_verify)() = nullptr;

    // Unicode's full lower-case mapping of the characters, without language rules.
    std::string (*unicode_lower)(std::u32string_view text) = nullptr;
    // app::clean_computer_name's cleaning, for names of at most `max_chars` characters.
    std::optional<std::string> (*clean_computer_name)(std::string_view text, std::size_t max_chars) = nullptr;
};

using GlibEntry = const GlibFace* (*)();
inline constexpr std::string_view glib_entry = "tavlin_glib_face";

inline constexpr ProgramModule glib_module{"GLib module", "tavlin-glib.so", glib_entry};

// The module's table, loaded on the first call; or the text of why it could not be loaded, the
// same on every later call. Programs that carry the module's code themselves (the test programs)
// answer their own table without loading anything.
const std::expected<const GlibFace*, std::string>& glib_face();

}  // namespace tavlin::platform
