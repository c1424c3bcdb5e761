// What the maintenance copies of an index (compaction, split) share: the opening of a view's copy,
// the removal of versions with every row that hangs on them (their locations, stubs, metadata
// and extents, then the versions themselves), and the removal of an extent view's extents of
// some archive files with their metadata, a statement per table.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/KeskError.h"

namespace I2 {

class CommonView;
class ExtentView;
class FSView;

// Opens the copy of source's view that a maintenance copy made in destDir (its common view from
// copyDbDir), for writing.
KeskError OpenCopyOfView(const FSView& source, const std::string& destDir, const std::string& copyDbDir,
                         CommonView& common, FSView& copy);
KeskError OpenCopyOfView(const ExtentView& source, const std::string& destDir, const std::string& copyDbDir,
                         CommonView& common, ExtentView& copy);

// REQUIRES: the view is open for writing, inside a transaction.
KeskError DeleteVersionRows(FSView& view, const std::vector<uint64_t>& versionIds);
// The extents whose archive file is one of afileIds (their ids), with their metadata rows.
// REQUIRES: the view is open for writing, inside a transaction.
KeskError DeleteExtentRows(ExtentView& view, const std::set<uint32_t>& afileIds);

}  // namespace I2
