// The extents of a container file (a large file kept as extents) for the roads that meet one: a
// restore, a reference copy, a stub's restore, an all-versions browse and a media listing. For
// each extent id below the container's count, the newest copy with a valid location is delivered
// once. An ACL-only version carries no data of its own: its data is that of the newest valid
// older version of its node (among the archive files of the application's last full backup when
// the request starts at a time), a container whose extents are delivered, or a regular file
// delivered as one whole-file extent. A container on a snapshot has no extents to deliver.
//
// Each item goes to the first destination given: the restore processor, the media sort, the
// handler.
#include <ctime>
#include <memory>
#include <string>

#include <boost/dynamic_bitset.hpp>

#include "base/Clock.h"
#include "base/IdxUtils.h"
#include "base/OrbinIdMapper.h"
#include "base/Periods.h"
#include "core/BinGuidStr.h"
#include "core/IdxFSApp.h"
#include "core/SubsystemSteps.h"
#include "core/VersionFilters.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/RestoreResultProcessor.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "messages/MessageClasses.h"
#include "qualify/StagedWalk.h"
#include "qualify/ValidityComputation.h"
#include "qualify/VersionLocations.h"
#include "qualify/WalkStages.h"
#include "results/FSAppRestoreResponseFormatter.h"
#include "results/ResponseFormatterFactory.h"
#include "snapshot/ExtentRecord.h"

namespace I2 {

// What a walk's debug lines name a copy of a container's extent by: its extent id.
uint64_t RowIdOf(const FSExtentTableCursor& extent) { return extent.GetExtentId(); }

namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseOptions;
using databrowse::BrowseRequest;

// Paired with a version id, this forms a key at or above every backup time of that version, so a
// downward search begins at its newest copy.
constexpr uint64_t kNewestBackupTime = ~uint64_t{0};

bool OptionOn(const BrowseRequest& request, const KeskIntField<BrowseOptions>& option) {
    return request.get(BrowseRequest::kOptions).get(option) != 0;
}

// The copies of one version's extents, newest backup first, as one walk.
class ContainerExtentWalk : public StagedWalk<FSView, FSExtentTableCursor> {
public:
    using Stage = WalkStage<FSView, FSExtentTableCursor>;
    ContainerExtentWalk(EvDebug& logger, std::initializer_list<Stage*> stages)
        : StagedWalk(logger, stages, "extent", "Extent") {}

    // Offers the rows of version versionId, until stop() answers true, to the stages and visit.
    template <class Visit, class Stop>
    KeskError Walk(FSView* view, uint64_t versionId, Visit&& visit, Stop&& stop) {
        FSExtentTable* extents = view->GetFSExtentTable();
        std::unique_ptr<FSExtentTableCursor> extent = extents->NewCursor();
        // If the version has no extent rows, the search lands on a row of a lower version id or on
        // none. The stop condition below compares the version id for that case as well as for the
        // end of the version's rows.
        extents->Search(*extent, 0, {versionId, kNewestBackupTime}, kCompareNextDown);
        return OfferUntil(view, *extent, visit,
                          [&] { return extent->GetVersionId() != versionId || stop(); }, "FS extent Table");
    }
};

}  // namespace

// The common last step for a container's extents and for a regular file sent as one extent. It
// completes the item, then hands it to one destination and returns. With no destination given, the
// item is still filled in and the result is success.
KeskError IdxFSApp::HandleFsExtentBrowseResponse(FSView* view, databrowse::BrowseRequest& request, int versionNumber,
                                                 const std::string& versionGuid, databrowse::BrowseData& item,
                                                 unsigned int afileId, unsigned long offset,
                                                 BrowseResponseHandler* handler, RestoreResultProcessor* processor,
                                                 TVarlenSortCache* sorter, const char* resultKey, unsigned long size) {
    if (OptionOn(request, BrowseOptions::kOption14)) item.edit(BrowseData::kFlags).set(databrowse::BrowseItemFlags::kCopyItem, 1);
    item.edit(BrowseData::kAdvanced).set(BrowseDataAdvanced::kVersionGuid, versionGuid);
    item.set(BrowseData::kSize, static_cast<int64_t>(size));
    // 0 stands for "no version number", and the field is then left unset.
    if (versionNumber != 0) item.set(BrowseData::kVersion, versionNumber);
    if (processor != nullptr) {
        KeskError err = processor->ProcessResult(item);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }
    if (sorter != nullptr) {
        // The caller knows the archive file by its id, but the sort key needs its number and
        // installation, so the row is looked up here. The record is built from these values, the
        // offset and the size; the fields set on item above do not reach the sorter.
        ArchiveFileTableCursor* afile = view->GetCommonView()->GetArchiveFileTable()->SearchByAfileId(afileId, kCompareExact);
        if (!afile->IsOK()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Can't find afile info for afileId [%d]", static_cast<int>(afileId));
        }
        KeskError err = StoreExtentRecord(*sorter, afile->GetAfileNumber(),
                                          Utils::OrbinIdMapper().numberToId(afile->GetOrbinNumber()), offset, size);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }
    if (handler != nullptr) {
        // A caller without a result key has its items sent under the key "0".
        KeskError err = handler->HandleDataQueryResult(resultKey != nullptr ? resultKey : "0", item);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

// Reads the container's extent size and count from its metadata, settles which version holds the
// data, then walks that version's extents. regularFile is only ever set to true here, so the
// caller must clear it beforehand. aclOnlyLookups is filled as applications are met and has to be
// passed again for the request's next file to save the repeated lookup. The version cursor belongs
// to the caller, and its position is saved before the version table is searched.
KeskError IdxFSApp::QualifyExtentsForContainerFile(FSView* view, VersionTableCursor& version,
                                                   databrowse::BrowseRequest& request, VersionFilters_t& filters,
                                                   bool& regularFile, BrowseResponseHandler* handler,
                                                   std::map<BinGuidStr_t, Utils::BitMappedValue>& aclOnlyLookups,
                                                   unsigned int versionNumber, RestoreResultProcessor* processor,
                                                   TVarlenSortCache* sorter, const char* resultKey) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    CommonView* common = view->GetCommonView();
    const uint32_t containerAfile = version.GetAfileId();
    uint32_t containerImage = 0;
    {
        ArchiveFileTableCursor* afile = common->GetArchiveFileTable()->SearchByAfileId(containerAfile, kCompareExact);
        if (!afile->IsOK()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Can't find afile info for afileId [%d]",
                                           static_cast<int>(containerAfile));
        }
        // A snapshot holds the file itself.
        if ((afile->GetFlags() & kAfileFlagSnapshot) != 0) return KeskError();
        // Copied out while the cursor is in scope; it is needed further down to find the
        // application of an ACL-only version.
        containerImage = afile->GetImageId();
    }
    IdxMetadata::IdxMetaData metadata;
    KeskError err = FSAppResponseFormatter::ReadVersionMetadata(view, version.GetVersionId(), metadata);
    if (err.IsError()) return err.Push(IDX_HERE);
    const auto record = metadata.get(IdxMetadata::IdxMetaData::kExtents);
    // Both the extent count and the bitmap must be present, though the bitmap is only tested for
    // and not read here. Without the count there would be no bound for the extent ids below.
    if (!metadata.has(IdxMetadata::IdxMetaData::kExtents) || !record.has(IdxMetadata::ExtentMetadata::kField1) ||
        !record.has(IdxMetadata::ExtentMetadata::kBitmap)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Metadata is not set for container file");
    }
    const bool referenceCopy = OptionOn(request, BrowseOptions::kReferenceCopy);
    // A copy, because the ACL-only step may replace the set of valid archive files. Changing the
    // caller's filters would carry one application's set over to the next file.
    VersionFilters_t working = filters;
    // The id and GUID start as those of the version asked for, and change together when an
    // ACL-only version turns out to have its data in an older container. The extent size and count
    // below stay those of the version asked for.
    uint64_t dataVersionId = version.GetVersionId();
    std::string guidText = FSAppResponseFormatter::GuidText(version.GetVersionGuid());
    const uint64_t extentSize = static_cast<uint64_t>(record.get(IdxMetadata::ExtentMetadata::kExtentSize));
    const uint64_t extentCount = static_cast<uint64_t>(record.get(IdxMetadata::ExtentMetadata::kField1));
    const auto timeRange = request.get(BrowseRequest::kTimeRange);
    // 0 stands for a request without a start time; an ACL-only version is then resolved with the
    // caller's own archive-file filter.
    const int64_t rangeStart =
        request.has(BrowseRequest::kTimeRange) ? timeRange.get(databrowse::BrowseTimeRange::kFromTime) : 0;

    VersionTable* versions = view->GetVersionTable();
    // Kept apart from the cursor, so the messages below name the caller's version wherever the
    // cursor stands.
    const uint64_t callerVersionId = version.GetVersionId();
    // The search for a full version below uses the same version table, so the caller's position is
    // saved first and put back before a successful return.
    int code = versions->SaveContext(&version);
    if (code != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to save context with error [%d] for version [%llu]", code,
                                       static_cast<unsigned long long>(callerVersionId));
    }
    m_logger.DebugLvl(7, caller, "Restoring FSExtents for ContainerFileVersion [%llu]",
                      static_cast<unsigned long long>(callerVersionId));
    std::unique_ptr<FSAppResponseFormatter> formatter = GetResponseFormatter(getDelimiter(), request, working);
    std::string containerPath;
    std::string baseName;

    // There are three ways on from here: no full version is found, which is an error; the full
    // version is a container, and the walk below reads its extents; or it is a regular file, which
    // is delivered here without a walk.
    if ((version.GetIdxFlags() & VersionFlags::kIdxAclOnly) != 0) {
        if (rangeStart != 0) {
            // The full version lies among the valid archive files of the application's last full
            // backup; each application's are found once per request.
            ImageTableCursor* image = common->GetImageTable()->SearchByImageId(containerImage, kCompareExact);
            if (!image->IsOK()) {
                (void)versions->RestoreContext(&version);  // the failure is what the caller is told
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Can't find image info for imageId [%u]", containerImage);
            }
            // The map's key is the application, not the image, so files from different images of
            // one application share one lookup.
            BinGuidStr_t application = AppGuidOfImage(image->GetAppGuid());
            auto cached = aclOnlyLookups.find(application);
            if (cached != aclOnlyLookups.end()) {
                // The cached set takes the place of the valid archive files in the working copy;
                // it is not intersected with them.
                working.afileFilter.validAfiles = cached->second;
            } else {
                // The step is supplied by another subsystem through a registration. When none is
                // registered, the NotServed error takes the place of a result.
                const auto fill = SubsystemSteps::Registered().fillAclOnlyFileFilter;
                err = fill != nullptr ? fill(*this, application, common, request, working.afileFilter)
                                      : SubsystemSteps::NotServed(IDX_HERE, "ACL-only file filter");
                if (err.IsError()) throw err.Push(IDX_HERE);
                // Stored only after the fill succeeded, so a failed lookup leaves no entry that a
                // later file would take for an answer.
                aclOnlyLookups[application] = working.afileFilter.validAfiles;
            }
        }
        std::unique_ptr<VersionTableCursor> full = versions->NewCursor();
        // One is subtracted so that the ACL-only version cannot find itself: at order value 500,
        // the search is given 499.
        const bool found = view->GetLatestValidVersion(version.GetNodeId(), version.GetOrderBy() - 1,
                                                       &working.afileFilter.validAfiles, false, false, *full);
        if (!found) {
            m_logger.DebugLvl(-1, caller, "Failed to find matching full version for ACL only container versionid [%llu]",
                              static_cast<unsigned long long>(callerVersionId));
            (void)versions->RestoreContext(&version);  // the failure is what the caller is told
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                           "Failed to find matching full version for ACL only container version");
        }
        m_logger.DebugLvl(7, caller, "Found valid full version [%llu] for ACL only version [%llu]",
                          static_cast<unsigned long long>(full->GetVersionId()),
                          static_cast<unsigned long long>(callerVersionId));
        // Only the source of the extents moves to the older version. The path is still built from
        // the parent and name of the version asked for, so a file renamed since is delivered under
        // its later name.
        if ((full->GetFlags() & VersionFlags::kContainer) != 0) {
            dataVersionId = full->GetVersionId();
            guidText = FSAppResponseFormatter::GuidText(full->GetVersionGuid());
        } else {
            BrowseData item;
            if (referenceCopy) {
                // For a reference copy the full version is formed as an ordinary item rather than
                // as an extent, and it carries the backup time of the version that holds the data.
                item.edit(BrowseData::kFlags).set(databrowse::BrowseItemFlags::kCopyItem, 1);
                err = formatter->FormResponseItem(view, *full, item);
                if (err.IsError()) return err.Push(IDX_HERE);
                item.edit(BrowseData::kAdvanced).set(BrowseDataAdvanced::kBackupTime, static_cast<int64_t>(full->GetOrderBy()));
                if (handler != nullptr) {
                    err = handler->HandleDataQueryResult(resultKey != nullptr ? resultKey : "0", item);
                    if (err.IsError()) return err.Push(IDX_HERE);
                }
            } else {
                // Path and name come from the version asked for, while location and size come from
                // the full one. guidText has not been changed on this branch, so the item also
                // carries the GUID of the version asked for.
                err = view->GetPathAndBaseName(version.GetParentId(), version.GetNameId(), getDelimiter(), containerPath,
                                               baseName);
                if (err.IsError()) return err.Push(IDX_HERE);
                err = formatter->FormFSExtentResponseItemForRegularFile(view, *full, containerPath, item);
                if (err.IsError()) return err.Push(IDX_HERE);
                err = HandleFsExtentBrowseResponse(view, request, static_cast<int>(versionNumber), guidText, item,
                                                   full->GetAfileId(), full->GetOffset(), handler, processor, sorter,
                                                   resultKey, full->GetAppSize());
                if (err.IsError()) return err.Push(IDX_HERE);
            }
            (void)versions->RestoreContext(&version);  // the caller's cursor is back as far as it can be
            // Tells the caller that the file went out whole, as a regular file. The return skips
            // the extent walk, which would have no container to read.
            regularFile = true;
            return KeskError();
        }
    }

    err = view->GetPathAndBaseName(version.GetParentId(), version.GetNameId(), getDelimiter(), containerPath, baseName);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Null when the factory made a formatter of another class; the walk then forms its items
    // through the general formatter.
    auto* restoreFormatter = dynamic_cast<FSAppRestoreResponseFormatter*>(formatter.get());
    // One bit for each extent id below the count, all clear at first. A bit is set when a copy of
    // that extent is chosen, which is how older copies are recognised later. With a count of 0
    // each row is passed over.
    boost::dynamic_bitset<> taken(extentCount);
    const time_t start = Utils::Clock::Now();
    int64_t lastPeriod = 0;
    uint64_t delivered = 0;
    bool wholeFile = false;
    // Tests against the working filter, including any set put in for an ACL-only version above. A
    // refused copy does not reach the visit, so its extent's bit stays clear and an older copy can
    // still be chosen.
    AlsoAdmits<FSView, FSExtentTableCursor> valid([&](FSExtentTableCursor& extent) {
        return VersionLocations::HasValidLocation(extent, &working.afileFilter.validAfiles);
    });
    // Progress after a copy without a valid location and after one delivered, not after those
    // passed over.
    auto progress = [&] {
        // Elapsed time is counted in whole periods, and a message goes out when that number
        // changes. After two and a half periods without a call the number goes from 0 to 2, and
        // one message is sent, not two.
        const int64_t period = (Utils::Clock::Now() - start) / kProgressPeriodSeconds;
        if (period == lastPeriod) return;
        m_logger.DebugLvl(4, caller, "Sending Progress message, numItemsProcessed [%ld]", static_cast<long>(delivered));
        if (handler != nullptr) (void)handler->SendProgressResponse();  // a lost progress message changes nothing
        lastPeriod = period;
    };
    // Admitted rows are left out here because the visit below calls progress itself once the
    // extent is delivered. The walk thus keeps reporting through a long run of copies without a
    // valid location.
    EachFate<FSView, FSExtentTableCursor> invalidProgress([&](FSExtentTableCursor&, const WalkFate& fate) {
        if (!fate.Admitted()) progress();
    });
    ContainerExtentWalk walk(m_logger, {&valid, &invalidProgress});
    err = walk.Walk(
        view, dataVersionId,
        [&](FSExtentTableCursor& extent) -> KeskError {
            const uint64_t extentId = extent.GetExtentId();
            // Has to come before the bit is tested, since taken has no bit for such an id: with a
            // count of 3 the ids are 0, 1 and 2, and a row with id 3 is skipped.
            if (extentId >= extentCount) return KeskError();  // not an extent of the file's count
            // Rows come newest first, so the first copy to get here is the newest valid one. With
            // copies from times 300, 200 and 100, where the one from 300 has no valid location,
            // the copy from 200 is delivered and the one from 100 ends here.
            if (taken.test(extentId)) {
                m_logger.DebugLvl(7, caller, "Another version for extent [%u] [%d] [%ld] is qualified",
                                  static_cast<unsigned int>(extentId), static_cast<int>(extent.GetAfileId()),
                                  static_cast<long>(extent.GetOffset()));
                return KeskError();
            }
            taken.set(extentId);
            m_logger.DebugLvl(7, caller, "Sending Extent [%u], afile [%u], offset [%llu]",
                              static_cast<unsigned int>(extentId), extent.GetAfileId(),
                              static_cast<unsigned long long>(extent.GetOffset()));
            BrowseData item;
            KeskError formed = restoreFormatter != nullptr
                                   ? restoreFormatter->FormFSExtentResponseItem(view, extent, containerPath, item)
                                   : formatter->FormFSExtentResponseItem(view, extent, containerPath, item);
            if (formed.IsError()) return formed.Push(IDX_HERE);
            if (referenceCopy) item.edit(BrowseData::kFlags).set(databrowse::BrowseItemFlags::kCopyItem, 1);
            ++delivered;
            // The size passed on is the extent size from the container's metadata, the same for
            // each extent, while archive file and offset are those of the chosen copy.
            formed = HandleFsExtentBrowseResponse(view, request, static_cast<int>(versionNumber), guidText, item,
                                                  extent.GetAfileId(), extent.GetOffset(), handler, processor, sorter,
                                                  resultKey, extentSize);
            if (formed.IsError()) return formed.Push(IDX_HERE);
            // The flag marks an extent that holds the entire file. Going on would add further
            // extents to a file already complete, so wholeFile ends the walk through its stop
            // condition, and regularFile passes the fact to the caller.
            if ((extent.GetFlags() & kFSExtentWholeRegularFile) != 0) {
                regularFile = true;
                wholeFile = true;
                m_logger.DebugLvl(7, caller,
                                  "Single extent [%u] [%d] [%ld] is qualified for version [%ld] as extent is actually a "
                                  "regular file",
                                  static_cast<unsigned int>(extentId), static_cast<int>(extent.GetAfileId()),
                                  static_cast<long>(extent.GetOffset()), static_cast<long>(dataVersionId));
            }
            progress();
            return KeskError();
        },
        [&] { return wholeFile; });
    if (err.IsError()) return err.Push(IDX_HERE);
    // The caller goes on reading from its own cursor, so here a failed restore is an error in its
    // own right, even though the extents have already been delivered.
    code = versions->RestoreContext(&version);
    if (code != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to restore context with error [%d] for version [%llu]", code,
                                       static_cast<unsigned long long>(callerVersionId));
    }
    return KeskError();
}

}  // namespace I2
