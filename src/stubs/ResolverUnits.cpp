/*
 * Keeps at most one transaction at a time on a shared store, and replaces it at each flush.
 */
#include "stubs/ResolverUnits.h"

#include <utility>

namespace I2 {

KeskError ResolverUnits::Begin(std::shared_ptr<IndexStore> store) {
    m_store = std::move(store);
    m_unit = std::make_unique<IndexTransaction>(m_store);
    KeskError err = m_unit->Begin();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError ResolverUnits::Flush() {
    KeskError err = Finish();
    if (err.IsError()) return err.Push(IDX_HERE);
    m_unit = std::make_unique<IndexTransaction>(m_store);
    err = m_unit->Begin();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError ResolverUnits::Finish() {
    if (!IsOpen()) return KeskError();
    KeskError err = m_unit->Commit();
    // The unit is dropped before the error is looked at, so a failed commit leaves none open and a
    // second Finish returns success without committing.
    m_unit.reset();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
