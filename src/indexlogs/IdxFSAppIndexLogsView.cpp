// IdxFSApp::GenerateIdxLogsFromDbView: the index-log commands of one open file-system view. It
// reads the versions by node, newest first, and carries at most one version of each node: the
// first that is valid or deleted. A deleted one becomes a delete command even when the filters no
// longer hold it valid (its data may be gone, its deletion is still to be told); a valid one an add
// command. The command goes to the archive file the caller places it in: a target for every item,
// or the target that the map gives its source archive file.
//
// This differs from the read roads' version walk on purpose: a deleted version counts without
// being valid, a block-level metadata version never takes its node's place, and the quit flag is
// looked at before each version (it is raised as the quit error, as the dispatch expects).
#include <memory>
#include <string>
#include <vector>

#include "base/KeskString.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "framework/ActionLogFormat.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/IndexingJobInfo.h"
#include "idxclient/IdxLoggingClient.h"
#include "indexdb/CommonView.h"
#include "indexdb/DbView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "indexdb/NVersionFilter.h"
#include "indexlogs/IndexLogCommands.h"
#include "indexlogs/IndexLogProgress.h"
#include "indexlogs/IndexLogStages.h"
#include "messages/MessageClasses.h"
#include "qualify/AclChecks.h"
#include "qualify/VersionRules.h"
#include "qualify/VersionWalk.h"
#include "qualify/WalkStages.h"
#include "qualify/VersionLocations.h"
#include "results/FSAppResponseFormatter.h"

namespace I2 {

namespace {

constexpr int kNodeLineLevel = 4;

bool HasBlockLevelJob(const VersionFilters_t& filters) {
    for (const auto& entry : filters.imageFilter.jobs) {
        if (entry.second.isBlockLevel) return true;
    }
    return false;
}

// The target of the map for the version's archive file; false when the map has none or its
// target is 0.
bool TargetOfMap(const std::vector<databrowse::AfileToAfileMapElement>& map, uint32_t afileId, uint32_t& number,
                 uint32_t& time) {
    using databrowse::AfileToAfileMapElement;
    for (const AfileToAfileMapElement& element : map) {
        if (static_cast<uint32_t>(element.get(AfileToAfileMapElement::kSource).get(databrowse::AfileSource::kAfileNumber)) !=
            afileId) {
            continue;
        }
        const auto target = element.get(AfileToAfileMapElement::kTarget);
        number = static_cast<uint32_t>(target.get(databrowse::AfileTarget::kAfileNumber));
        time = static_cast<uint32_t>(target.get(databrowse::AfileTarget::kTime));
        return number != 0;
    }
    return false;
}

// The start time of the image that deleted the version; 0 when the image is not found.
uint32_t DeathTimeOf(FSView* view, const VersionTableCursor& version) {
    CommonView* common = view->GetCommonView();
    if (common == nullptr) return 0;
    ImageTableCursor* image = common->GetImageTable()->SearchByImageId(version.GetDeathImage(), kCompareExact);
    return image != nullptr && image->IsOK() ? image->GetStartTime() : 0;
}

}  // namespace

KeskError IdxFSApp::GenerateIdxLogsFromDbView(DbView* view, IdxMetadata::IdxDbInfo dbInfo, IdxLoggingClient* writer,
                                              bool noMatch, unsigned int afileNumber, unsigned int afileTime,
                                              std::string& path, VersionFilters_t& filters,
                                              BrowseResponseHandler* handler, FSAppResponseFormatter* formatter,
                                              std::vector<databrowse::AfileToAfileMapElement>* afileMap) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    FSView* fsView = SafeCastDbView<FSView>(view, kDbViewFS);
    if (fsView == nullptr) {
        const std::string type = view == nullptr ? std::string()
                                                 : KeskMessageBase::getEnumString(0x30, "DbViewType", view->GetType());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unexpected View Type [%s]", type.c_str());
    }
    if (writer == nullptr || formatter == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");

    bool anyAfile = false;
    // A failed question is no answer: the scan goes on and finds what there is.
    if (fsView->AnyAfileExists(filters.afileFilter.validAfiles, anyAfile).IsSuccess() && !anyAfile) {
        const std::string& component = fsView->getComponentId();
        m_logger.DebugLvl(0, fn, "Skip component as none of the selected afiles are present in component [%s]",
                          component.c_str());
        if (HasBlockLevelJob(filters) && !noMatch) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                           "Skip component as none of the selected afiles are present in component [%s]",
                                           component.c_str());
        }
        return KeskError();
    }

    const bool byMap = afileMap != nullptr && afileNumber == 0;
    const bool logNodes = m_logger.IsWritten(kNodeLineLevel);
    // Index logs are rebuilt for the job, not shown to a requester: only the filters' access ids,
    // when they hold any, limit what is carried.
    const databrowse::BrowseRequest noRequester;
    RequesterAccess access(AclChecker(m_logger, getAppType(), getDelimiter()), noRequester);
    IndexLogProgress progress;
    uint64_t written = 0;
    AppVersionRules rules(*this);
    NVersionFilter places(static_cast<uint32_t>(fsView->GetNumNodes() + 1), 1);  // node ids start at 1
    QuitCheck<FSView, VersionTableCursor> quit(QuitRule(rules, 1));
    // A block-level backup's metadata file is never carried, and takes no node's place.
    PassOverFlagged metadataFiles(VersionFlags::kBlockLevelMetadataFile, "as a block-level metadata file is never carried forward.");
    EachRow<FSView, VersionTableCursor> step([&](VersionTableCursor&) {
        progress.Step(m_logger, fn, handler, written);
        filters.skipFakeVersions = false;
    });
    OnePlacePerNode onePlace(places);
    VersionValidity valid(rules, filters);
    ValidOrDeletedForIndexLog validOrDeleted(valid, filters);
    TakePlace takePlace(places);
    QualifiedVersion qualified(rules, filters, &access);
    const auto skip = [&](const VersionTableCursor& version, const char* why) {
        if (!logNodes) return;
        m_logger.DebugLvl(kNodeLineLevel, fn, "%s",
                          KeskString::Format(std::string("Skip node [{1}] version [{2}] because ") + why,
                                             version.GetNodeId(),
                                             static_cast<unsigned long long>(version.GetVersionId()))
                              .c_str());
    };
    EachFate<FSView, VersionTableCursor> hidden([&](VersionTableCursor& version, const WalkFate& fate) {
        if (fate.refusedBy == &qualified) skip(version, "this version is not valid/qualifed");
    });
    VersionWalk walk(m_logger,
                     {&quit, &metadataFiles, &step, &onePlace, &validOrDeleted, &takePlace, &qualified, &hidden});
    const auto visit = [&](VersionTableCursor& admitted) -> KeskError {
        VersionTableCursor* version = &admitted;
        const bool deleted = IsDeletedForIndexLog(*version, filters);
        if (!deleted && noMatch) {
            skip(*version, "it is not under selected view/component");
            return KeskError();
        }
        Indexing::IdxItem item;
        KeskError err = formatter->FormFSItem(fsView, *version, item, deleted);
        if (err.IsError()) return err.Push(IDX_HERE);
        KeskRef<Indexing::FSItem> fsItem = item.edit(Indexing::IdxItem::kFsItem);
        fsItem.set(Indexing::FSItem::kFlags,
                   static_cast<uint32_t>(fsItem.get(Indexing::FSItem::kFlags)) | VersionFlags::kCarriedForward);
        if (!IndexLogs::IsUnderParent(fsItem.get(Indexing::FSItem::kPath), path, getDelimiter())) {
            skip(*version, "it is not under selected parent");
            return KeskError();
        }
        uint32_t placedIn = afileNumber;
        uint32_t placedTime = afileTime;
        uint64_t offset = deleted ? 0 : 1;
        if (byMap) {
            if (!TargetOfMap(*afileMap, version->GetAfileId(), placedIn, placedTime)) {
                skip(*version, "aFile is not in the list");
                return KeskError();
            }
            offset = deleted ? 0 : version->GetOffset();
        }
        fsItem.set(Indexing::FSItem::kAfileNumber, placedIn);
        fsItem.set(Indexing::FSItem::kOffset, static_cast<int64_t>(offset));
        fsItem.set(Indexing::FSItem::kBackupTime, deleted ? DeathTimeOf(fsView, *version) : placedTime);
        Indexing::IdxCommand command;
        command.set(Indexing::IdxCommand::kCommandType, deleted ? ActionLogFormat::DELETE_ITEM : ActionLogFormat::ADD_ITEM);
        command.set(Indexing::IdxCommand::kItem, Indexing::IdxItem::CRef(item));
        err = writer->LogItem(dbInfo, std::move(command));
        if (err.IsError()) return err.Push(IDX_HERE);
        ++written;
        return KeskError();
    };
    KeskError err = walk.WalkByNode(fsView, visit);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
