// Item delete and the copy of selected children of the file-system application: deletes are queued
// while a log plays and applied at its end, across the components of the log's view; copies run
// at the job commit.
#include <utility>
#include <vector>

#include "base/IdxUtils.h"
#include "core/BackupTypes.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/ActionLogFormat.h"
#include "framework/BackupJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/ResultSet.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/IndexingMessages.h"
#include "messages/MessageClasses.h"
#include "playback/FSItemRecords.h"

namespace I2 {


namespace {

// Paths longer than this are not hashed again: the agent's object GUID stands for them.
constexpr size_t kLongestHashedPath = 1023;

// The components of a view in the order deletes visit them: the log's own first.
std::vector<std::string> ComponentOrder(const Indexing::DbView& viewInfo, const std::string& own) {
    // The log's own component goes in first without checking that the view lists it, so the result
    // holds at least one name. The loop then skips that name, which keeps it from being visited
    // twice: own "b" in a view of "a", "b", "c" gives b, a, c.
    std::vector<std::string> order{own};
    for (auto component : viewInfo.get(Indexing::DbView::kComponents)) {
        const std::string name = component.get(Indexing::DbComponent::kComponentId);
        if (name != own) order.push_back(name);
    }
    return order;
}

}  // namespace

// Only the item itself is kept; the view, component and image id are not stored with it, which is
// why DeleteItems takes one set of them for the whole batch. The item is moved out, so the caller
// must not rely on its content afterwards. A null item still adds an empty entry to the queue.
KeskError IdxFSApp::DeleteItem(const std::string&, const std::string&, unsigned int, Indexing::IdxItem* item,
                               PlayBackDebugInfo&) {
    m_pendingDeletes.push_back(item != nullptr ? std::move(*item) : Indexing::IdxItem());
    return KeskError();
}

// Walks the whole list once per component and erases each entry that turns out to be a file there,
// so later components see a shorter list. On return the list still holds the folders and the
// entries that no component resolved to a file. An error returns at once, with the deletes made so
// far already in the views and the counters.
KeskError IdxFSApp::DeleteItems(const std::string& view, const std::string& component, unsigned int imageId,
                                std::list<Indexing::IdxItem>& items, PlayBackDebugInfo& counters) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    DbCache* cache = nullptr;
    KeskError err = IdxCTreeDbManager::Instance()->GetDbCache(m_dbParams, cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    Indexing::DbView viewInfo;
    // An unknown view counts as success: nothing is deleted and the list stays as it was.
    if (!cache->GetViewInfo(view, viewInfo)) {
        m_logger.DebugLvl(0, fn, "View [%s] not present for the db, Ignoring Deletes", view.c_str());
        return KeskError();
    }

    IndexingJobInfo* job = GetJobInfoObject();
    auto* backupJob = dynamic_cast<BackupJobInfo*>(job);
    const uint32_t backupType = backupJob != nullptr ? backupJob->GetBkpType() : 0;
    // Decides whether deleting a folder also deletes what is under it. A synthetic full never
    // does, and an incremental does not when the keep-contents bit is set too; that bit alone,
    // without the incremental bit, changes nothing. Without a backup job the type is 0, so
    // contents are deleted.
    const bool deleteContents =
        (backupType & kBackupTypeSyntheticFull) == 0 &&
        !((backupType & kBackupTypeIncremental) != 0 && (backupType & kBackupTypeKeepFolderContents) != 0);
    const bool backupType0x1 = (backupType & kBackupTypeFlag0x1) != 0;
    const char delim = getDelimiter();
    const bool caseSensitive = getIsCaseSensitive();

    m_logger.DebugLvl(4, fn, "Deleting  [%u] items", static_cast<unsigned>(items.size()));
    for (const std::string& componentName : ComponentOrder(viewInfo, component)) {
        // Once every entry was found as a file, the remaining components need not be opened.
        if (items.empty()) break;
        FSView* fsView = nullptr;
        err = OpenFsView(view, componentName, fsView);
        if (err.IsError()) return err.Push(IDX_HERE);
        // Folder ids and the delete time belong to one component's view, so both start afresh for
        // each component.
        ResultSet folders;
        uint64_t deleteTime = 0;

        for (auto entry = items.begin(); entry != items.end();) {
            // Asked before every entry, so a long batch can stop between two deletes; the caller
            // gets error 1003 rather than a success that covers half the list.
            if (job != nullptr && job->ShouldQuitJob()) {
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "Service shutdown or job quit detected stopping playback");
            }
            if (!entry->has(Indexing::IdxItem::kFsItem)) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "FSItem not set in the item");
            const auto fsItem = entry->get(Indexing::IdxItem::kFsItem);
            const std::string path = fsItem.get(Indexing::FSItem::kPath);
            const std::string givenObjectGuid = fsItem.get(Indexing::FSItem::kObjectGuid);
            const std::string versionGuid = fsItem.get(Indexing::FSItem::kVersionGuid);

            std::string objectGuid;
            // A path of 1023 characters is still hashed; one of 1024 uses the GUID that came with
            // the item. If such a long path has no GUID, the next branch hashes it after all, and
            // with an empty path the GUID stays empty even if the item carried one.
            if (path.size() > kLongestHashedPath && !givenObjectGuid.empty()) {
                objectGuid = givenObjectGuid;
            } else if (!path.empty()) {
                objectGuid = FSItemRecords::ObjectGuidOf(Utils::FixPath(path, delim), caseSensitive, delim);
            }
            uint32_t nodeId = 0;
            if (objectGuid.empty()) {
                m_logger.DebugLvl(6, fn, "No ObjectGUID found for path [%s] during deletion. Ignore item.",
                                  path.c_str());
                // A version GUID alone is enough to go on, with node id 0. With neither GUID the
                // entry is stepped over but stays in the list, so it is looked at again in the
                // next component.
                if (versionGuid.empty()) {
                    ++entry;
                    continue;
                }
            } else {
                // The lookup takes a raw pointer without a length, so an empty conversion result
                // must not reach it; the node id then stays 0 and the path lookup below gets its
                // turn.
                const std::string guidBytes = FSItemRecords::GuidBytes(objectGuid);
                if (!guidBytes.empty()) nodeId = fsView->NodeExists(guidBytes.data());
            }
            // Second chance by path when the GUID found no node. The path goes through the same
            // FixPath call as for hashing, so both lookups work from one spelling.
            if (nodeId == 0 && !path.empty()) nodeId = fsView->PathExists(Utils::FixPath(path, delim));

            bool isFolder = false;
            if (nodeId != 0 || !versionGuid.empty()) {
                m_logger.DebugLvl(6, fn, "Deleting node Id [%u] at image [%u] object guid [%s] or version guid [%s]",
                                  nodeId, imageId, givenObjectGuid.c_str(), versionGuid.c_str());
                uint32_t foldersDeleted = 0;
                uint32_t filesDeleted = 0;
                // Handles the entry itself only. It also reports through isFolder what the node
                // is, which decides below whether contents must go and whether the entry leaves
                // the list.
                err = fsView->DeleteVersion(imageId, nodeId, FSItemRecords::MakeVersionItem(fsItem, nullptr), isFolder,
                                            foldersDeleted, filesDeleted, backupType0x1);
                if (err.IsError()) return err.Push(IDX_HERE);
                if (nodeId != 0 && isFolder && deleteContents) {
                    // Every folder's contents go as of the first folder's time in this component.
                    if (folders.Empty()) deleteTime = static_cast<uint64_t>(fsItem.get(Indexing::FSItem::kBackupTime));
                    folders.Add(nodeId);
                }
                counters.deletedFiles += filesDeleted;
                counters.deletedFolders += foldersDeleted;
            }
            // A file is in one component only; folders and items not found here go on to the next.
            if (nodeId != 0 && !isFolder) {
                // erase returns the following entry, so the loop must not advance the iterator as
                // well.
                entry = items.erase(entry);
            } else {
                ++entry;
            }
        }

        if (!folders.Empty()) {
            m_logger.DebugLvl(4, fn, "Deleting children of [%u] folders with delTime [%llu]",
                              static_cast<unsigned>(folders.Size()), static_cast<unsigned long long>(deleteTime));
            uint32_t foldersDeleted = 0;
            uint32_t filesDeleted = 0;
            // Runs after the walk over the entries, so the contents of all folders found in this
            // component go in one call instead of one call per folder.
            err = fsView->DeleteChildren(imageId, folders, foldersDeleted, filesDeleted, backupType0x1, deleteTime);
            if (err.IsError()) return err.Push(IDX_HERE);
            counters.deletedFiles += filesDeleted;
            counters.deletedFolders += foldersDeleted;
        }
        (void)CloseDbView(view, componentName);  // always success
    }
    return KeskError();
}

// Resolves the requested jobs to archive files, then hands these and the criteria to each
// component of the chosen view. Missing or empty parameters are errors, while jobs without
// matching archive files are a success with nothing copied.
KeskError IdxFSApp::CopySelectedChildren(unsigned int imageId, Indexing::IdxCommand* command, DbCache* dbCache) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    if (command == nullptr || !command->has(Indexing::IdxCommand::kCopyChildren)) {
        const char* text = "Unable to copy the selected items into current job: parameters are missing.";
        m_logger.DebugLvl(-2, fn, "%s", text);
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "%s", text);
    }
    const auto parameters = command->get(Indexing::IdxCommand::kCopyChildren);
    const auto criteria = parameters.get(Indexing::IdxCopyChildrenInfo::kChildren);
    if (criteria.empty()) {
        const char* text = "Unable to copy the selected items into current job: parameter list is empty.";
        m_logger.DebugLvl(-2, fn, "%s", text);
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "%s", text);
    }
    std::string parametersText;
    (void)parameters.message().serialize(parametersText, false);  // a text that cannot be written logs empty
    m_logger.DebugLvl(-1, fn, "Processing copy of the items for the following criteria: [%s]", parametersText.c_str());

    CommonView* commonView = nullptr;
    KeskError err = OpenCommonView(commonView);
    if (err.IsError()) return err.Push(IDX_HERE);

    const bool snap = parameters.get(Indexing::IdxCopyChildrenInfo::kSnap) != 0;
    const std::vector<int64_t>& jobs =
        parameters.get(Indexing::IdxCopyChildrenInfo::kJobs);
    // Stays empty when the request names no jobs. If it does name jobs and none has matching
    // archive files, the method returns before the copy, so an empty list reaches the views only
    // in the first case.
    std::vector<uint32_t> afileIds;
    if (!jobs.empty()) {
        err = commonView->SelectAFilesForJobs(std::vector<uint64_t>(jobs.begin(), jobs.end()), snap, afileIds);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (afileIds.empty()) {
            m_logger.DebugLvl(-1, fn, "nothing to do - requested jobs did not create aFiles of the selected type [%s]",
                              snap ? "Snap" : "Legacy");
            return KeskError();
        }
    }

    // The caller may pass a cache it already holds; only a null one is looked up, and the result
    // stays in the local parameter.
    if (dbCache == nullptr) {
        err = IdxCTreeDbManager::Instance()->GetDbCache(m_dbParams, dbCache);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    std::string view = parameters.get(Indexing::IdxCopyChildrenInfo::kViewId);
    Indexing::DbView viewInfo;
    // An unknown view id falls back to "default", and the name is replaced as well because
    // OpenFsView below must open the same view the components were read from.
    if (!dbCache->GetViewInfo(view, viewInfo)) {
        view = "default";
        (void)dbCache->GetViewInfo(view, viewInfo);  // none: nothing to copy into
    }
    for (auto component : viewInfo.get(Indexing::DbView::kComponents)) {
        FSView* fsView = nullptr;
        err = OpenFsView(view, component.get(Indexing::DbComponent::kComponentId), fsView);
        if (err.IsError()) return err.Push(IDX_HERE);
        m_logger.DebugLvl(2, fn, "Processing View at [%s]", fsView->GetPath().c_str());
        // The criteria are passed by address and shared by all components, so the local criteria
        // object has to live until the loop ends.
        err = fsView->CopySelectedChildren(afileIds, imageId, snap, &criteria.list());
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

}  // namespace I2
