// What the GLib module implements, behind the table of platform/glib_module.hpp.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "platform/key_store.hpp"
#include "platform/owner_check.hpp"
#include "platform/screen_lock.hpp"

namespace tavlin::platform::glib {

// The Secret Service key store (see SecretServiceKeyStore).
KeyRead key_read(std::string_view service, std::string_view account);
KeyStoreResult<void> key_store(std::string_view service, std::string_view account, ByteView bytes);
KeyStoreResult<void> key_remove(std::string_view service, std::string_view account);
// Starts making the link to the service that the operations share, and does not wait for it.
void key_prepare();

// The screen lock over D-Bus (see DbusScreenLock).
std::unique_ptr<ScreenLock> make_screen_lock(const DbusScreenLock::Buses& buses);

// The owner check through fprintd and polkit (see SystemOwnerCheck).
std::expected<void, OwnerCheckUnavailable> owner_check_available();
bool owner_check_verify();

// Unicode's full lower-case mapping without language rules.
std::string unicode_lower(std::u32string_view text);
// See app::clean_computer_name.
std::optional<std::string> clean_computer_name(std::string_view text, std::size_t max_chars);

}  // namespace tavlin::platform::glib
