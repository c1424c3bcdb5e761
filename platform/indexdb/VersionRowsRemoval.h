// What the maintenance copies of an index (compaction, split) share: the opening of a view's copy,
// and the removal of versions with every row that hangs on them (their locations, stubs, metadata
// and extents, then the versions themselves), a statement per table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/KeskError.h"

namespace I2 {

class CommonView;
class FSView;

// Opens the copy of source's view that a maintenance copy made in destDir (its common view from
// copyDbDir), for writing.
KeskError OpenCopyOfView(const FSView& source, const std::string& destDir, const std::string& copyDbDir,
                         CommonView& common, FSView& copy);

// REQUIRES: the view is open for writing, inside a transaction.
KeskError DeleteVersionRows(FSView& view, const std::vector<uint64_t>& versionIds);

}  // namespace I2
