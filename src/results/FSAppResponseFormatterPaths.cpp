// The formatter's answers of the path translations: a long-path item, and the encoded sync path
// (link name and target name) of a synchronised item.
#include "base/IdxUtils.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "messages/MessageClasses.h"
#include "results/FSAppResponseFormatter.h"

namespace I2 {

// The item is written only after every step that can fail, so an error leaves it unchanged.
KeskError FSAppResponseFormatter::FormRespItemForTranslateLongPaths(FSView* view, VersionTableCursor& version,
                                                                    databrowse::BrowseData& item) {
    std::string path, base;
    KeskError err = view->GetPathAndBaseName(version.GetParentId(), version.GetNameId(), m_delimiter, path, base);
    if (err.IsError()) return err.Push(IDX_HERE);
    // A version flagged as long-path must have readable metadata, and failing to read it fails the
    // call. Without the flag only the display path is set.
    if ((version.GetFlags() & VersionFlags::kLongPath) != 0) {
        IdxMetadata::IdxMetaData metadata;
        err = ReadVersionMetadata(view, version.GetVersionId(), metadata);
        if (err.IsError()) return err.Push(IDX_HERE);
        item.set(databrowse::BrowseData::kPath,
                 metadata.get(IdxMetadata::IdxMetaData::kLongPath).get(IdxMetadata::LongPathMetadata::kLongPath));
    }
    item.set(databrowse::BrowseData::kDisplayPath, path);
    return KeskError();
}

// Builds the link name first and reads the target afterwards, so an unknown name or folder is an
// error even for a version that has no metadata to report.
KeskError FSAppResponseFormatter::GenerateEncodedSyncPaths(FSView* view, VersionTableCursor& version,
                                                           databrowse::SyncEncodedPaths& paths) {
    std::string name;
    if (view->GetName(version.GetNameId(), name).IsError()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to fetch moniker file name while encoding sync paths.");
    }
    std::string linkName = name;
    // With parent id 0 the link name is the bare name, with no delimiter in front.
    if (version.GetParentId() != 0) {
        std::string folder;
        if (!view->GetPathForDir(version.GetParentId(), folder)) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to find path for directory node [%u].",
                                           version.GetParentId());
        }
        folder = Utils::FixPath(folder, m_delimiter);
        // A root folder consists of the delimiter alone and is emptied, because the join below
        // adds one itself. With '/', folder "/" and name "f" give "/f" rather than "//f", while
        // "/a/b" gives "/a/b/f".
        if (folder == std::string(1, m_delimiter)) folder.clear();
        linkName = folder + m_delimiter + name;
    }
    IdxMetadata::IdxMetaData metadata;
    // Any failure to read the metadata, not just its absence, ends in success with paths
    // unchanged. FormRespItemForTranslateLongPaths returns the same failure as an error.
    if (ReadVersionMetadata(view, version.GetVersionId(), metadata).IsError()) return KeskError();  // nothing to report
    const std::string& target = metadata.get(IdxMetadata::IdxMetaData::kLink).get(IdxMetadata::LinkMetadata::kLinkTarget);
    // The entry is added only once both texts are known, so no half-filled pair is left in paths.
    // The target is whatever link text the metadata holds, and it may be empty.
    auto path = paths.edit(databrowse::SyncEncodedPaths::kPaths).add();
    path.set(databrowse::SyncPath::kLink, linkName);
    path.set(databrowse::SyncPath::kTarget, target);
    Utils::DbgLogger logger;
    // The level is tested first so that the caller name and message are not prepared for nothing
    // on each item.
    if (logger.getDebugLevel() > 5) {
        logger.DebugLvl(-1, logger.CallerName(__PRETTY_FUNCTION__), "Laptop sync linkname [%s] targetname [%s]",
                        linkName.c_str(), target.c_str());
    }
    return KeskError();
}

}  // namespace I2
