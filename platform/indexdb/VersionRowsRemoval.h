// The removal of one version from a file-system view with every row that hangs on it: its
// locations, stubs, metadata and extents, then the version itself. Used by the maintenance copies
// (compaction, split) of an index. REQUIRES: the view is open for writing, inside a transaction.
#pragma once

#include <cstdint>

#include "base/KeskError.h"

namespace I2 {

class FSView;

KeskError DeleteVersionRows(FSView& view, uint64_t versionId);

}  // namespace I2
