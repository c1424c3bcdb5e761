// ExtentValidator keeps which extents of a component's extent view ("EXTENTVIEW") are committed:
// an extent counts once the archive file that holds it has been reported written up to its valid
// offset. Playback commits archive files as their commit commands arrive; the job's validation
// reads the result.
//
// Ownership: owned by its extent view; reads the view's extent table. Thread rules: the view's.
#pragma once

#include <cstdint>
#include <set>

#include "base/KeskError.h"

namespace I2 {

class ExtentTable;

class ExtentValidator {
public:
    explicit ExtentValidator(ExtentTable* extents) : m_extents(extents) {}

    // Takes every extent of the archive file into the committed set. REQUIRES: the view is open.
    KeskError CommitExtents(uint32_t afileId);
    bool IsCommitted(uint32_t extentId) const { return m_committed.count(extentId) != 0; }
    size_t GetCommittedCount() const { return m_committed.size(); }

private:
    ExtentTable* m_extents;
    std::set<uint32_t> m_committed;
};

}  // namespace I2
