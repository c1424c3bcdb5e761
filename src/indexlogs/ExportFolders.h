// The folders an index export makes below the index temporary folder, and their removal.
#pragma once

#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

class CSimpleFolderItem;
class EvDebug;

namespace I2 {

// Removes folder with its content, but only when it lies below indexTempDir (its text contains
// that folder's): an export never removes anything else. Failures are only logged.
void RemoveExportFolder(EvDebug& logger, const std::string& folder, const std::string& indexTempDir);

// The direct entries of folder whose names contain pattern (case-sensitive), in listing order; none
// for a folder that cannot be read.
std::vector<boost::shared_ptr<CSimpleFolderItem>> EntriesNamedLike(const std::string& folder, const std::string& pattern);

}  // namespace I2
