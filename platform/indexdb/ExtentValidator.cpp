#include "indexdb/ExtentValidator.h"

#include "indexdb/IndexTables.h"

namespace I2 {

KeskError ExtentValidator::CommitExtents(uint32_t afileId) {
    auto extent = m_extents->NewCursor();
    m_extents->ScanOrder(*extent, ExtentTable::kByExtentIdOrder, 0);
    for (; extent->IsOK(); (*extent)++) {
        if (extent->GetAfileId() == afileId) m_committed.insert(extent->GetExtentId());
    }
    if (extent->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, *m_extents, "read extents");
    return KeskError();
}

}  // namespace I2
