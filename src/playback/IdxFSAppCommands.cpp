// The index command player of the file-system application: one command of an action log applied
// to the open database by its type, the deletes of a log applied at its end, and the commands kept
// for the job commit.
#include "core/BackupTypes.h"
#include "core/IdxFSApp.h"
#include "framework/ActionLogFormat.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/IndexingMessages.h"

#include "framework/BackupJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/PendingJobWork.h"
#include "messages/MessageClasses.h"
#include "messages/MessageRegistry.h"
#include "playback/FSItemRecords.h"

namespace I2 {


namespace {

constexpr const char* kSystemStateView = "[System State]";

// The agent sends a file's change time inside the indexing metadata; the version keeps it in the
// item itself, and metadata left with nothing else in it is not worth storing.
void PromoteFileChangeTime(Indexing::IdxItem::Ref item) {
    if (!item.has(Indexing::IdxItem::kFsItem) || !item.has(Indexing::IdxItem::kMetadata)) return;
    auto metadata = item.edit(Indexing::IdxItem::kMetadata);
    if (!metadata.has(IdxMetadata::IdxMetaData::kIndexing)) return;
    auto indexing = metadata.edit(IdxMetadata::IdxMetaData::kIndexing);
    if (!indexing.has(IdxMetadata::IndexingMetadata::kFileChangeTime)) return;
    item.edit(Indexing::IdxItem::kFsItem)
        .set(Indexing::FSItem::kChangeTime, indexing.get(IdxMetadata::IndexingMetadata::kFileChangeTime));
    if (!indexing.message().isOnlySet(IdxMetadata::IndexingMetadata::kFileChangeTime.number)) return;
    if (metadata.message().isOnlySet(IdxMetadata::IdxMetaData::kIndexing.number)) {
        item.clear(Indexing::IdxItem::kMetadata);
    } else {
        metadata.clear(IdxMetadata::IdxMetaData::kIndexing);
    }
}

}  // namespace

void IdxFSApp::PrepareCommand(const KeskMessageBase& streamInfo, KeskMessageBase& command,
                              PreparedCommand& prepared) const {
    if (command.getTagID() != Indexing::IdxCommand::kClassHash) return;
    Indexing::IdxCommand::Ref typed(command);
    if (typed.get(Indexing::IdxCommand::kCommandType) != ActionLogFormat::ADD_ITEM) return;
    if (!typed.has(Indexing::IdxCommand::kItem)) return;
    // PlayCommand promotes again: a promoted item has nothing left to promote.
    Indexing::IdxItem::Ref item = typed.edit(Indexing::IdxCommand::kItem);
    PromoteFileChangeTime(item);
    if (!item.has(Indexing::IdxItem::kFsItem)) return;
    // The delimiter and the case rule are the application type's own, read here and nowhere
    // written. The job is the one the log names: a version played into another job's image only
    // misses the prepared GUID.
    IdxFSApp& self = const_cast<IdxFSApp&>(*this);
    const uint64_t job = streamInfo.getTagID() == Indexing::StreamInfo::kClassHash
                             ? static_cast<uint64_t>(Indexing::StreamInfo::CRef(streamInfo).get(Indexing::StreamInfo::kJob))
                             : 0;
    FSItemRecords::PrepareItemDigests(item.get(Indexing::IdxItem::kFsItem), self.getIsCaseSensitive(),
                                      self.getDelimiter(), job, prepared);
    FSItemRecords::PrepareItemMetadata(
        item.has(Indexing::IdxItem::kMetadata) ? &item.get(Indexing::IdxItem::kMetadata).message() : nullptr, prepared);
}

KeskError IdxFSApp::PlayCommand(databrowse::DatabaseInfo& db, unsigned int imageId, Indexing::IdxCommand* command,
                                PlayBackDebugInfo& counters, const char*) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    if (command == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No command to play");
    const int64_t type = command->get(Indexing::IdxCommand::kCommandType);
    const std::string& view = db.get(databrowse::DatabaseInfo::kView);
    const std::string& component = db.get(databrowse::DatabaseInfo::kComponent);

    // The command carries what was applied afterwards (an absent part comes back empty): an item is
    // edited in place, the other operations work on a copy that goes back into the command.
    switch (static_cast<uint32_t>(type)) {
        case ActionLogFormat::ADD_ITEM: {
            ++counters.addItemCommands;
            Indexing::IdxItem::Ref item = command->edit(Indexing::IdxCommand::kItem);
            PromoteFileChangeTime(item);
            return AddItem(imageId, view, component, item, counters);
        }
        case ActionLogFormat::DELETE_ITEM: {
            Indexing::IdxItem item(command->get(Indexing::IdxCommand::kItem));
            KeskError err = DeleteItem(view, component, imageId, &item, counters);
            if (err.IsError()) return err.Push(IDX_HERE);
            return KeskError();
        }
        case ActionLogFormat::AFILE_INFO:
        case ActionLogFormat::AFILE_COMMIT:
        case ActionLogFormat::AFILE_UPDATE: {
            Indexing::IdxAfileInfo afileInfo(command->get(Indexing::IdxCommand::kAfileInfo));
            if (type == ActionLogFormat::AFILE_INFO && view == kSystemStateView) {
                auto* job = dynamic_cast<BackupJobInfo*>(GetJobInfoObject());
                if (job != nullptr && (job->GetBkpType() & kBackupTypeSyntheticFull) != 0) {
                    afileInfo.set(Indexing::IdxAfileInfo::kFlags, afileInfo.get(Indexing::IdxAfileInfo::kFlags) | 0xC0);
                }
            }
            KeskError err = HandleAFileInfo(imageId, &afileInfo, static_cast<ActionLogFormat::IdxCmdType>(type));
            command->set(Indexing::IdxCommand::kAfileInfo, afileInfo);
            return err;
        }
        case ActionLogFormat::COPY_SELECTED_CHILDREN: {
            // Copies run at the job commit, after every log of the job. The command is kept in the
            // index in this log's unit: it goes with the log's outcome and outlives a restart.
            const IndexingJobInfo* job = GetJobInfoObject();
            if (job == nullptr) return KeskError();
            CommonView* common = nullptr;
            KeskError err = OpenCommonView(common);
            if (err.IsError()) return err.Push(IDX_HERE);
            std::string bytes;
            (void)command->SerializeBinary(bytes);  // always 0
            err = PendingJobWork::AddCommand(*common->GetStore(), job->GetIdentifier(), bytes);
            if (err.IsError()) return err.Push(IDX_HERE);
            return KeskError();
        }
        default:
            m_logger.DebugLvl(-2, fn, "Unknown type of item to play [%d]", static_cast<int32_t>(type));
            return KeskError();
    }
}

KeskError IdxFSApp::PlayPostLogFileCmds(unsigned int imageId, databrowse::DatabaseInfo& db,
                                        PlayBackDebugInfo& counters) {
    if (m_pendingDeletes.empty()) return KeskError();
    KeskError err = DeleteItems(db.get(databrowse::DatabaseInfo::kView), db.get(databrowse::DatabaseInfo::kComponent), imageId, m_pendingDeletes,
                                counters);
    // A failed log is played again from its start, deletes included: nothing may stay queued.
    m_pendingDeletes.clear();
    return err;
}

KeskError IdxFSApp::PlayCommandDefferred(unsigned int imageId, Indexing::IdxCommand* command, DbCache* dbCache) {
    if (command == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No command to play");
    const int64_t type = command->get(Indexing::IdxCommand::kCommandType);
    if (type == ActionLogFormat::COPY_SELECTED_CHILDREN) return CopySelectedChildren(imageId, command, dbCache);
    m_logger.DebugLvl(-2, m_logger.CallerName(__PRETTY_FUNCTION__), "Unknown type of item to play [%d]",
                      static_cast<int32_t>(type));
    return KeskError();
}

}  // namespace I2
