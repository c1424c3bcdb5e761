/*
 * Removes export folders only after a text check against the index temporary folder, and lists a
 * folder's entries by name for the code that uploads, moves or copies finished archives.
 */
#include "indexlogs/ExportFolders.h"

#include "base/EvDebug.h"
#include "transfer/CSimpleFolderTreeIterator.h"
#include "transfer/FXFile.h"

namespace I2 {

void RemoveExportFolder(EvDebug& logger, const std::string& folder, const std::string& indexTempDir) {
    const char* caller = logger.CallerName(__PRETTY_FUNCTION__);
    // The empty case needs its own test: find() of an empty text succeeds at position 0, so every
    // folder would pass.
    if (indexTempDir.empty() || folder.find(indexTempDir) == std::string::npos) {
        logger.DebugLvl(-1, caller, "[%s] isn't temp dir, we can't delete it", folder.c_str());
        return;
    }
    KeskError err = FXFile::RemoveFolder(folder, FXFile::kRemoveFolderAndContent);
    if (err.IsError()) {
        logger.DebugLvl(-1, caller, "Failed to remove %s, error is [%s], please remove it manually", folder.c_str(),
                        err.GetText().c_str());
    }
}

std::vector<boost::shared_ptr<CSimpleFolderItem>> EntriesNamedLike(const std::string& folder, const std::string& pattern) {
    CSimpleFolderTreeIterator listing;
    (void)listing.Open(folder, boost::shared_ptr<CSimpleFolderItemFilter>());  // a folder that cannot be read lists nothing
    listing.SetOption(0);
    std::vector<boost::shared_ptr<CSimpleFolderItem>> matching;
    boost::shared_ptr<CSimpleFolderItem> entry;
    while (listing.GetNextItem(entry).IsSuccess()) {
        // An empty pattern is found in every name and so matches all entries.
        if (entry->GetName().find(pattern) != std::string::npos) matching.push_back(entry);
    }
    return matching;
}

}  // namespace I2
