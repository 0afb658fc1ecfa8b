#include "credentials/client_hooks.hpp"

namespace tavlin::credentials {

SlotA new_slot_a() { return SlotA(); }
SlotB new_slot_b() { return SlotB(); }
SlotC new_slot_c() { return SlotC(); }
SlotD new_slot_d() { return SlotD(); }

ClientHooks new_bridge_slots() {
    return ClientHooks{
        .pinned_mark = std::nullopt,
        .mark_source = nullptr,
        .slot_a = new_slot_a(),
        .use_confirmed_at = new_slot_b(),
        .slot_c = new_slot_c(),
        .shared_value = std::make_shared<std::atomic<std::shared_ptr<void>>>(),
        .slot_d = new_slot_d(),
        .call_control = nullptr,
        .sign_in_pin = nullptr,
    };
}

}  // namespace tavlin::credentials
