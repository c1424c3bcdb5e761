/*
 * Holds one process-wide atomic keeper pointer; the release store pairs with the acquire load, so
 * readers see what preceded registration.
 */
#include "core/SessionCaches.h"

#include <atomic>

namespace I2 {

namespace {

std::atomic<SessionCaches*>& Keeper() {
    static std::atomic<SessionCaches*> keeper{nullptr};
    return keeper;
}

}  // namespace

void SessionCaches::Register(SessionCaches& keeper) { Keeper().store(&keeper, std::memory_order_release); }

SessionCaches* SessionCaches::Registered() { return Keeper().load(std::memory_order_acquire); }

}  // namespace I2
