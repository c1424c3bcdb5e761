// FSQualifier: the hard-link path cache of a synthetic full. Every name of linked data gets an
// entry (its path and identity) in a side file of the job's restore-vector directory; its
// restore record carries the hard-link flag and the entry's offset, so that the restore-vector
// writer, which keeps one record of equal records, reads every name back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/IdxUtils.h"
#include "base/KeskDirectory.h"
#include "base/KeskPath.h"
#include "core/ConfigKeys.h"
#include "core/IdxFSApp.h"
#include "dbmanager/IndexDirManager.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "messages/KeskMessageBaseFileHandler.h"
#include "messages/MessageClasses.h"
#include "qualify/FSQualifier.h"

namespace I2 {

namespace {

// Only this process's user may read or write the cache: the restore-vector writer trusts its
// entries as the names to restore.
constexpr mode_t kHardLinkCacheMode = 0600;

std::string GuidText(const char* bytes) {
    char text[33] = {};
    Utils::md5_bytes_to_str(reinterpret_cast<const unsigned char*>(bytes), text);
    return text;
}

}  // namespace

KeskError FSQualifier::OpenHardLinkCache() {
    std::string directory;
    KeskError err = IndexDirManager::Instance()->GetRstVecDir(m_clientName, IndexDirManager::kIndexEngineType, m_jobId,
                                                              directory);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (access(directory.c_str(), F_OK) != 0) {
        err = KeskDirectory::Create(directory, true);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    const std::string path = KeskPath::Append(directory, HardLinksPathCacheFileName);
    // A cache left by an earlier attempt goes first, so that the new one is made with this run's
    // mode and no name placed there (a link elsewhere) is followed.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, errno, "Failed to remove [%s]", path.c_str());
    }
    err = m_hardLinkCacheFile.Open(path, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, kHardLinkCacheMode);
    if (err.IsError()) return err.Push(IDX_HERE);
    m_hardLinkCacheWriter = std::make_unique<KeskMessageBaseFileHandler>();
    err = m_hardLinkCacheWriter->Open(path, "ab");
    if (err.IsError()) {
        m_hardLinkCacheWriter.reset();
        (void)m_hardLinkCacheFile.Close();  // the open failure is what is reported
        return err.Push(IDX_HERE);
    }
    m_hardLinkCacheOffset = 0;
    return KeskError();
}

KeskError FSQualifier::SetAdditionalInfoForHardLinks(FSView* view, NVersionRec_t& record, VersionTableCursor& cursor) {
    RestoreRecord& own = record.restoreRecord;
    own.SetFlags(own.GetFlags() | RestoreRecordFlags::kHardLink);
    std::string path;
    std::string baseName;
    KeskError err = view->GetPathAndBaseName(cursor.GetParentId(), cursor.GetNameId(), m_app->getDelimiter(), path,
                                             baseName);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!m_hardLinkCacheFile.IsOpen()) {
        err = OpenHardLinkCache();
        if (err.IsError()) return err.Push(IDX_HERE);
    }

    databrowse::BrowseData entry;
    entry.set(databrowse::BrowseData::kPath, path);
    auto metadata = entry.edit(databrowse::BrowseData::kAdvanced).edit(databrowse::BrowseDataAdvanced::kMetadata);
    auto indexing = metadata.edit(IdxMetadata::IdxMetaData::kIndexing);
    indexing.set(IdxMetadata::IndexingMetadata::kObjectGuid, GuidText(own.GetObjectGuid()));
    indexing.set(IdxMetadata::IndexingMetadata::kParentGuid, GuidText(own.GetParentGuid()));
    metadata.edit(IdxMetadata::IdxMetaData::kVersionInfo)
        .set(IdxMetadata::VersionMetadata::kVersionGuid, GuidText(own.GetVersionGuid()));
    auto dbInfo = indexing.edit(IdxMetadata::IndexingMetadata::kDbInfo);
    dbInfo.set(IdxMetadata::IdxDbInfo::kView, m_viewName);
    dbInfo.set(IdxMetadata::IdxDbInfo::kComponent, m_componentName);

    uint32_t written = 0;
    const int result = m_hardLinkCacheWriter->AddObjectToFile(entry, written);
    if (result != 0) {
        std::string text;
        (void)entry.serialize(text, false);  // an entry that does not serialize is named empty
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to write browse data [%s] in binary format, error [%d]",
                                       text.c_str(), result);
    }
    own.SetExtdPropFileOff(static_cast<long>(m_hardLinkCacheOffset));
    m_hardLinkCacheOffset += written;
    return KeskError();
}

}  // namespace I2
