// The removal of versions from a file-system view with every row that hangs on them: their
// locations, stubs, metadata and extents, then the versions themselves, a statement per table. Used by the maintenance copies
// (compaction, split) of an index. REQUIRES: the view is open for writing, inside a transaction.
#pragma once

#include <cstdint>
#include <vector>

#include "base/KeskError.h"

namespace I2 {

class FSView;

KeskError DeleteVersionRows(FSView& view, const std::vector<uint64_t>& versionIds);

}  // namespace I2
