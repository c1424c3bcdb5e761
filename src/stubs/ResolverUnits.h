// ResolverUnits: the units of work the dangling-stub resolver writes in. The resolver runs after a
// job's commit (or inside an upgrade) and may stop half way: each point where its writes are to
// be durable ends one unit and opens the next (Flush), so that a failure undoes only what was
// written since the last such point, and the job's own commit is never part of it. Finish commits
// the open unit; leaving without it rolls the open unit back. Inside a unit the caller already
// holds, the units nest in it and commit with it.
//
// Thread rules: those of the store; the resolver's thread only.
#pragma once

#include <memory>

#include "base/KeskError.h"
#include "indexdb/IndexStore.h"

namespace I2 {

class ResolverUnits {
public:
    ResolverUnits() = default;
    ResolverUnits(const ResolverUnits&) = delete;
    ResolverUnits& operator=(const ResolverUnits&) = delete;

    // Opens the first unit on store.
    KeskError Begin(std::shared_ptr<IndexStore> store);
    // Commits the open unit and opens the next. REQUIRES: Begin succeeded.
    KeskError Flush();
    // Commits the open unit; none is open afterwards.
    KeskError Finish();
    bool IsOpen() const { return m_unit != nullptr && m_unit->IsOpen(); }

private:
    std::shared_ptr<IndexStore> m_store;
    std::unique_ptr<IndexTransaction> m_unit;  // rolled back when dropped open
};

}  // namespace I2
