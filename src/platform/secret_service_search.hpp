// A search of the Secret Service for one item, spoken straight over the session bus, without GLib.
//
// Finding that an item is not there takes one search and one look at the default collection's
// lock; no secret travels, so no session with the service is needed. Loading GLib, GIO and
// libsecret and opening their proxy and session only to hear that costs a command many times what
// the two calls cost. So a read first asks this way, and takes the answer only when it is
// certain: no item matches and the default collection is unlocked. Anything else (a match, a
// locked collection, an error, a bus or service that answers in any way not expected here, a
// slow one) is left to the full store, which answers it as it always did.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavlin::platform {

enum class BareSearch {
    not_found,  // no item matches, and the default collection is unlocked: the item is not there
    ask_fully,  // anything else: only the full store can tell
};

// Searches for the item filed under `service` (the name the store files it under) and `account`,
// waiting at most `limit` for the bus and the service. One connection to the bus is kept for the
// searches that follow; a search that found the bus or the service slow, or not answering as
// expected, leaves bare searches off for the rest of the process.
BareSearch bare_secret_search(std::string_view service, std::string_view account,
                              std::chrono::milliseconds limit);
// The same for the items under all of `accounts`, asked at once: not_found only when none of them
// is there.
BareSearch bare_secret_search(std::string_view service, std::span<const std::string> accounts,
                              std::chrono::milliseconds limit);

// Connects to the bus ahead of the first search, waiting at most `limit`.
void open_bare_search(std::chrono::milliseconds limit);

#ifdef TAVLIN_TEST_HOOKS
// Closes the kept connection and turns bare searches on again, for tests that run several cases
// in one process.
void reset_bare_search();
#endif

// The bus's socket address from the text of DBUS_SESSION_BUS_ADDRESS: the first entry's
// "unix:path=" or "unix:abstract=" (with a NUL in front, as the socket name of an abstract
// address); empty for any other kind of address, which is left to GLib.
std::string bus_socket_name(std::string_view address);

// The wire bytes of a method call (little-endian, no reply flags) to `destination`, with `body`
// already marshalled for `signature` from an 8-byte boundary on.
std::string bus_method_call(std::uint32_t serial, std::string_view destination, std::string_view path,
                            std::string_view interface, std::string_view member, std::string_view signature,
                            std::string_view body);

}  // namespace tavlin::platform
