// FSQualifier: one pass over a component's versions (SynthesizeComponent), the version record of
// each (FillRestoreRecord), and what becomes of a version judged: offered to the sort cache in a
// synthetic full, flagged as dropped in the retention routine.
#include <sstream>

#include "base/OrbinIdMapper.h"
#include "core/IdxFSApp.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "indexdb/TVarlenSortCache.h"
#include "messages/IdxMetadataMessages.h"
#include "qualify/FSQualifier.h"
#include "qualify/VersionRules.h"
#include "qualify/VersionWalk.h"
#include "qualify/WalkStages.h"
#include "qualify/VersionLocations.h"

namespace I2 {

namespace {

using namespace VersionFlags;

// A bit in a location row's own 16-bit flags. Version rows are marked with kDropped instead, so
// the two must not be swapped.
constexpr uint16_t kLocationDropped = 0x2;
// Serves both as the default and as the value compared with in CountDanglingStub: a stub counts as
// the current subclient's for as long as nothing replaced this text.
constexpr const char* kCurrentSubclient = "CURRENTSUBCLIENT";

// The counts of one pass, for its summary line.
struct PassCounts {
    // Nodes are counted as they are scanned, even if none of their versions is judged, while
    // versions are counted only once they pass the walk's stages. A node counts as deleted if a
    // version judged while the latest mark was set is deleted.
    uint64_t nodes = 0, nodesQualified = 0, deletedNodes = 0, deletedNodesQualified = 0;
    uint64_t versions = 0, versionsQualified = 0, deletedVersions = 0, deletedVersionsQualified = 0;
    uint64_t filesQualified = 0, foldersQualified = 0;
};

// The 16 bytes of a GUID column, or null when the row holds none.
const char* GuidBytes(const std::string& bytes) { return bytes.size() >= 16 ? bytes.data() : nullptr; }

// An image keeps its application GUID as the subclient's GUID text. Only a whole GUID names a
// subclient: anything else gives the null GUID, which no request's subclient has.
BinGuidStr_t SubclientOfImage(const std::string& text) {
    return BinGuidStr_t::IsWholeGuidText(text) ? BinGuidStr_t(text) : BinGuidStr_t();
}

}  // namespace

// Reads the version table grouped by node. The outer loop sets up one node; the inner loop offers
// its versions to the walk, and those that pass its stages reach judge, which builds the record,
// decides on it and acts on the decision. A synthetic full stores what qualifies; the retention
// routine flags what does not. An error at any version ends the whole pass.
KeskError FSQualifier::SynthesizeComponent(FSView* view, unsigned int componentIndex) {
    // A copy, because in the retention routine judge overwrites it with the rules of each
    // version's subclient; the member keeps the job's own rules.
    FSRetentionRules rules = m_retentionRules;
    // A synthetic full starts from this one set of counters. The retention routine points it at
    // the counters of the version's subclient, so code in judge must go through the pointer and
    // not through the member.
    RetentionCountersPerSubclient* counters = &m_retentionCounters;
    if (m_skipUnusedComponents != 0) {
        // Whether any version lies in a valid archive file is read from the version table's
        // archive-file order, without a scan; when it cannot be told, the component is scanned.
        bool used = true;
        if (view->AnyAfileExists(m_viewVersionFilters.afileFilter.validAfiles, used).IsSuccess() && !used) {
            if (m_logger.getDebugLevel() >= 0) {
                m_logger.DebugJob(0, m_jobId, m_logger.CallerName(__PRETTY_FUNCTION__),
                                  "Skipping the component [%s] as there are no items for given afiles",
                                  view->getComponentId().c_str());
            }
            return KeskError();
        }
    }
    PassCounts counts;
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    AppVersionRules versionRules(*m_app);
    // A synthetic full never carries a version the retention routine dropped.
    PassOverFlagged dropped(kDropped, "as the retention routine dropped it");
    QuitCheck<FSView, VersionTableCursor> quit(QuitRule(versionRules, 1));
    quit.Rule().QuitsWith(1001, "Quit flag received.");
    bool wasStub = false;
    // Sets the filter's skip flags again for each row ahead of the validity stage, so a change
    // made elsewhere in between does not carry over. Dropped versions are not skipped by the
    // filter, since the first stage deals with them in a synthetic full. The row's stub mark is
    // noted here as well, before validity is checked.
    EachRow<FSView, VersionTableCursor> before([&](VersionTableCursor& version) {
        m_viewVersionFilters.skipFakeVersions = true;
        m_viewVersionFilters.skipPseudoVersions = true;
        m_viewVersionFilters.skipDroppedVersions = false;
        wasStub = (version.GetFlags() & kStub) != 0;
    });
    VersionValidity valid(versionRules, m_viewVersionFilters);
    // The order counts: the before stage has to precede valid, which reads the flags it sets. The
    // retention routine has no dropped stage, so versions it flagged in an earlier run are judged
    // again.
    VersionWalk walk(m_logger, {isSynthFull() ? &dropped : nullptr, &quit, &before, &valid});

    VersionTableCursor* cursor = view->GetVersionTable()->ScanByNodeOrderBy(1);
    // This loop does not move the cursor itself. The inner loop leaves it on the first row of the
    // next node, or at the end of the scan.
    while (cursor->IsOK()) {
        SendHeartBeat();
        const uint32_t nodeId = cursor->GetNodeId();
        // Read from the node's first row and used for all its versions.
        const bool nodeIsFolder = (cursor->GetFlags() & kFolder) != 0;
        bool nodeQualified = false;
        bool nodeDeleted = false;
        // Counters apply to one node's versions, the latest-version mark included, so they start
        // afresh here. Without this, the first version of a node would be judged as an older
        // version of the node before it.
        if (isSynthFull()) {
            m_retentionCounters.reset();
        } else {
            (void)ResetRetentionCountersForAllSubclients();  // always success
        }
        if (m_debugVersionLevelRetention && m_logger.getDebugLevel() >= 0) {
            m_logger.DebugJob(0, m_jobId, caller, "Qualifying nodeId=%d,nameId=%d", static_cast<int>(nodeId),
                              static_cast<int>(cursor->GetNameId()));
        }
        // The version judged is the one under cursor.
        const auto judge = [&](VersionTableCursor&) -> KeskError {
            NVersionRec_t record;
            BinGuidStr_t subclient;
            bool danglingStub = false;
            // This store's location check leaves the cursor's row as it was, so the mark below
            // stays clear here; it is kept for a check that clears a stub's flag.
            const bool stubCleared = wasStub && (cursor->GetFlags() & kStub) == 0;
            KeskError err = FillRestoreRecord(view, *cursor, componentIndex, record, danglingStub, subclient,
                                              counters->isLatestVersion);
            if (err.IsError()) return err.Push(IDX_HERE);
            if (stubCleared) {
                record.restoreRecord.SetFlags(record.restoreRecord.GetFlags() | RestoreRecordFlags::kPreferred |
                                              RestoreRecordFlags::kQualified);
            }
            // Versions of one node may come from different subclients, so rules and counters are
            // exchanged for each version before it is judged. Each subclient thus has a latest
            // version of its own within the node.
            if (isRetentionRoutine()) {
                err = GetRetentionInfoForSubclient(subclient, rules);
                if (err.IsSuccess()) err = GetRetentionCountersForSubclient(subclient, &counters);
                if (err.IsError()) return err.Push(IDX_HERE);
                // A folder the index made above the backed-up one is never sent by a job: a full
                // job that did not send it left nothing out.
                if (counters->isLatestVersion && (cursor->GetIdxFlags() & kIdxImplicitFolder) == 0) {
                    EndWhereALaterFullLeftOut(subclient, record);
                }
            }
            // Raised before the decision, so the number QualifyVersion sees includes the version
            // being judged.
            ++counters->numVersionsIterated;
            unsigned int reason = kReasonInitial;
            // A reference copy decides by its own rule, which gets no reason argument; reason then
            // stays at kReasonInitial, and that is what a row of the dropped-files report would
            // show. The other branch passes the address of counters, so QualifyVersion is able to
            // exchange them.
            if (m_isRefCopy) {
                QualifyVersionForRefCopySF(record, rules);
            } else {
                (void)QualifyVersion(record, rules, danglingStub, &counters, reason);  // always success
            }
            if (isRetentionRoutine()) {
                // The older versions of a folder follow its latest one.
                if (nodeIsFolder && !counters->isLatestVersion) record.isQualified = counters->latestVersionKept;
                if (!record.isQualified) err = UpdateDroppedVersions(view, *cursor);
            } else {
                // Called for unqualified versions as well, for which it does nothing. The
                // container's file is carried after the version's own record is in the sorter, and
                // only if storing it succeeded.
                err = AddtoSorter(view, record, *cursor);
                if (err.IsSuccess() && !nodeIsFolder && !record.isQualified && m_droppedFilesReport.IsEnabled()) {
                    (void)WriteDroppedFileParamsToCSV(view, *cursor, reason);  // a lost row ends nothing
                }
                if (err.IsSuccess() && record.isQualified && (record.versionFlags & kContainer)) {
                    err = CarryContainerFile(view, record, *cursor, componentIndex);
                }
            }
            if (err.IsError()) return err.Push(IDX_HERE);

            // The death time comes from the version's death image or, in the retention routine,
            // from a later full that left the item out. Both kinds therefore count as deleted in
            // the summary.
            const bool deleted = record.deathImageTime != 0;
            ++counts.versions;
            if (deleted) {
                ++counts.deletedVersions;
                if (counters->isLatestVersion) nodeDeleted = true;
            }
            if (record.isQualified) {
                nodeQualified = true;
                ++counts.versionsQualified;
                if (deleted) ++counts.deletedVersionsQualified;
                ++(nodeIsFolder ? counts.foldersQualified : counts.filesQualified);
            }
            // Cleared at the end, since the count of deleted nodes above still needs it. As it is
            // cleared only here, versions stopped by a stage do not use it up: if a node's first
            // version is invalid, the second is judged as its latest.
            counters->isLatestVersion = false;
            return KeskError();
        };
        for (; cursor->IsOK() && cursor->GetNodeId() == nodeId; ++*cursor) {
            KeskError err = walk.Offer(view, *cursor, judge);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        ++counts.nodes;
        if (nodeDeleted) ++counts.deletedNodes;
        if (nodeQualified) {
            ++counts.nodesQualified;
            // A node whose latest version is deleted and dropped, but whose second version is
            // kept, adds one to each of the four node counts: its deletion comes from the latest
            // version, its qualifying from whichever version was kept.
            if (nodeDeleted) ++counts.deletedNodesQualified;
        }
    }
    // The scan's loop ends on any cursor that is not OK, so only the completion code proves that
    // every row was seen. Any other code fails the pass, which would otherwise report a partial
    // scan as a full one.
    if (cursor->GetErrorCode() != kCursorScanComplete) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to scan Version table, ctree error [%d]",
                                       cursor->GetCTreeErrorCode());
    }

    std::ostringstream line;
    line << (isSynthFull() ? "Synthetic Full backup Job" : "Retention Routine") << " summary " << " for component ["
         << view->GetPath() << "] :" << "Total Nodes Qualified:[" << counts.nodesQualified << "/"
         << counts.nodes << "] " << "Deleted Nodes Qualified:[" << counts.deletedNodesQualified << "/"
         << counts.deletedNodes << "] " << "Total Versions qualified [" << counts.versionsQualified << "/"
         << counts.versions << "] " << "Deleted Versions qualified:[" << counts.deletedVersionsQualified << "/"
         << counts.deletedVersions << "] " << "Total Files qualified:[" << counts.filesQualified
         << "] Total Folders qualified:[" << counts.foldersQualified << "] ";
    LogSummary(line.str());

    // Done last, because it judges the finished count of qualified versions. An error from it
    // fails the component even though its records or flags have been stored by then.
    if (m_app->CheckForSystemStateAnomaly() && m_viewName == "[System State]" && view->getComponentId() == "default") {
        KeskError err = CheckForSystemStateAnomaly(counts.versionsQualified);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

// Stores up to two records for a qualified version: its own and, for a stub whose data was found,
// the record of that data. Anything unqualified returns success at once, so callers need not test
// first.
KeskError FSQualifier::AddtoSorter(FSView* view, NVersionRec_t& record, VersionTableCursor& cursor) {
    if (!record.isQualified) return KeskError();
    // The extra hard-link details have to be in the record before it is stored below.
    if (record.versionFlags & kNotCounted) {
        KeskError err = SetAdditionalInfoForHardLinks(view, record, cursor);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    KeskError err = StoreInSorter(record.restoreRecord);
    if (err.IsError()) return err.Push(IDX_HERE);
    // FindStubData sets this flag only when it found usable data. A stub without such data is
    // stored alone, though its data record already holds a size and times.
    if ((record.dataRestoreRecord.GetFlags() & RestoreRecordFlags::kStubData) == 0) return KeskError();
    err = StoreInSorter(record.dataRestoreRecord);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Marks a version as dropped in its own row and in the rows of its further locations; nothing is
// deleted here. A row that cannot be written is logged at a high debug level and does not end the
// pass, so the method returns success in any case.
KeskError FSQualifier::UpdateDroppedVersions(FSView* view, VersionTableCursor& cursor) {
    const uint64_t versionId = cursor.GetVersionId();
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const uint32_t flags = cursor.GetFlags();
    // True only if the bit is still missing, which spares a write for a version that an earlier
    // run already flagged.
    if ((flags | kDropped) != flags) {
        cursor.SetFlags(flags | kDropped);
        if (cursor.UpdateRecord() != 0 && m_logger.getDebugLevel() > 4) {
            m_logger.DebugJob(5, m_jobId, caller, "Failed to set dropped flag on version [%llu]",
                              static_cast<unsigned long long>(versionId));
        }
    }
    // The version's row says whether it has entries in the location table; without this mark the
    // search is left out.
    if ((cursor.GetIdxFlags() & kIdxFurtherLocations) == 0) return KeskError();
    // The key holds the highest archive file and offset, so the search begins at one end of the
    // version's entries. The loop stops at the first row of another version, which keeps the flag
    // from spreading to it.
    LocationTableCursor* location =
        view->GetLocationTable()->SearchByVersionAfileOffset(versionId, 0xFFFFFFFF, UINT64_MAX, 3);
    for (; location->IsOK() && location->GetVersionId() == versionId; ++*location) {
        const uint16_t locationFlags = location->GetFlags();
        // Flags of 0x1 become 0x3 and are written; flags of 0x3 already hold the bit 0x2 and the
        // row is passed over.
        if ((locationFlags | kLocationDropped) == locationFlags) continue;
        location->SetFlags(static_cast<uint16_t>(locationFlags | kLocationDropped));
        if (location->UpdateRecord() != 0 && m_logger.getDebugLevel() > 4) {
            m_logger.DebugJob(5, m_jobId, caller, "Failed to set dropped flag on version [%llu]",
                              static_cast<unsigned long long>(versionId));
        }
    }
    return KeskError();
}

// Gathers a version's record from its own row and from the archive file, image, node and stub
// tables. A missing row in any table it has to consult is an error, since a record with gaps could
// not be restored from. danglingStub and subclient are results too: one goes to QualifyVersion,
// the other selects the rules and counters in the retention routine.
KeskError FSQualifier::FillRestoreRecord(FSView* view, VersionTableCursor& cursor, unsigned int componentIndex,
                                         NVersionRec_t& record, bool& danglingStub, BinGuidStr_t& subclient,
                                         bool firstValidVersion) {
    danglingStub = false;
    const uint32_t afileId = cursor.GetAfileId();
    ArchiveFileTableCursor* afile = m_commonView->GetArchiveFileTable()->SearchByAfileId(afileId, 0);
    if (!afile->IsOK()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Could not find record for afile [%u]", afileId);
    const Utils::OrbinIdMapper orbins;
    // The archive file's values are copied out now, because FindStubData searches the same table
    // again for the stub's data and may move its cursor.
    const uint32_t orbinId = orbins.numberToId(afile->GetOrbinNumber());
    const uint64_t afileNumber = afile->GetAfileNumber();
    const uint32_t group = afile->GetGroup();
    const uint32_t imageId = afile->GetImageId();
    ImageTableCursor* image = m_commonView->GetImageTable()->SearchByImageId(imageId, 0);
    if (!image->IsOK()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Could not find record for image [%u]", imageId);
    // The subclient is that of the image holding the version, which is why versions of one node
    // can differ in it.
    subclient = SubclientOfImage(image->GetAppGuid());
    RestoreRecord& own = record.restoreRecord;
    own.SetViewComponentIdx(componentIndex);

    NodeTableCursor* node = view->GetNodeTable()->SearchByNodeId(cursor.GetNodeId(), 0);
    if (!node->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to find Node Table entry for nodeId [%u]", cursor.GetNodeId());
    }
    // Taken before node is pointed at the parent's row below; in the other order the item would
    // get its parent's GUID.
    own.SetObjectGuid(GuidBytes(node->GetObjectGuid()));
    // A parent id of 0 stands for no parent: the lookup is left out and the parent GUID stays
    // unset.
    if (cursor.GetParentId() != 0) {
        node = view->GetNodeTable()->SearchByNodeId(cursor.GetParentId(), 0);
        if (!node->IsOK()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to find Node Table entry for nodeId [%u]",
                                           cursor.GetParentId());
        }
        own.SetParentGuid(GuidBytes(node->GetObjectGuid()));
    }
    record.imageId = imageId;
    // Deletion is judged against the valid images of this job's filter. For a version that is not
    // deleted the death time keeps its initial value, which later steps compare with 0 to tell the
    // two apart.
    if (VersionLocations::IsDeletedVersion(cursor, &m_viewVersionFilters.imageFilter.validImages)) {
        ImageTableCursor* death = m_commonView->GetImageTable()->SearchByImageId(cursor.GetDeathImage(), 0);
        if (!death->IsOK()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Image info not found for death image %d",
                                           static_cast<int>(cursor.GetDeathImage()));
        }
        record.deathImageTime = death->GetStartTime();
        record.deathJobId = death->GetJobId();
    }
    record.versionid = cursor.GetVersionId();
    record.versionFlags = cursor.GetFlags();
    // The modification time is stored signed; a time before 1970 reads as 0.
    record.mTime = cursor.GetMtime() < 0 ? 0 : static_cast<uint64_t>(cursor.GetMtime());
    own.SetAfileId(afileNumber);
    own.SetAfileOffset(cursor.GetOffset());
    own.SetAppSize(cursor.GetDiskSize());
    own.SetOrbinId(orbinId);
    own.SetAgroupId(group);
    // The last appearance is the death's time and job, so these lines must come after the death
    // image has been looked up.
    own.SetLastSeenAppearance(record.deathImageTime);
    own.SetLastSeenJobId(record.deathJobId);
    own.SetFirstSeenTime(cursor.GetOrderBy());
    own.SetVersionGuid(GuidBytes(cursor.GetVersionGuid()));
    uint32_t restoreFlags = 0;
    if (record.versionFlags & kTroxGuid) restoreFlags |= RestoreRecordFlags::kTrox;
    if (record.versionFlags & kFolder) restoreFlags |= RestoreRecordFlags::kFolder;
    // Replaces the flags as a whole. Marks such as kPreferred and kQualified are therefore added
    // by the caller after this method returns.
    own.SetFlags(restoreFlags);

    // Stays at the end: FindStubData copies size, orbin, times and GUIDs from the record filled
    // above.
    if ((record.versionFlags & kStub) == 0) return KeskError();
    KeskError err = FindStubData(view, cursor, record, danglingStub, firstValidVersion);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Gives a version that has no death of its own the start time and job of the next full of its
// subclient; a real deletion takes precedence. It changes the death fields of record and not those
// already copied into restoreRecord, which the retention routine does not send to the sorter.
void FSQualifier::EndWhereALaterFullLeftOut(const BinGuidStr_t& subclient, NVersionRec_t& record) const {
    if (record.deathImageTime != 0) return;
    const auto fulls = m_fullImagesBySubclient.find(subclient);
    if (fulls == m_fullImagesBySubclient.end()) return;
    // Finds the first full with an image id strictly above the version's. With fulls at images 5,
    // 9 and 14, a version of image 7 ends at 9, one of image 9 ends at 14, and one of image 14
    // does not end. Strictness keeps a full from ending the versions it sent itself.
    const auto later = fulls->second.upper_bound(record.imageId);
    if (later == fulls->second.end()) return;
    record.deathImageTime = later->second.startTime;
    record.deathJobId = later->second.jobId;
}

// Resolves a stub to the data it refers to and prepares a second record for that data. Data in a
// valid archive file settles the matter. Data found only outside the valid files is still recorded
// but also counted. Without usable data the stub is dangling, which is an outcome for the caller
// and not an error, save for one stub type in a synthetic full.
KeskError FSQualifier::FindStubData(FSView* view, VersionTableCursor& cursor, NVersionRec_t& record,
                                    bool& danglingStub, bool firstValidVersion) {
    const std::string guidText = BinGuidStr_t(GuidBytes(cursor.GetVersionGuid())).toString();
    StubTableCursor* stub = view->GetStubTable()->SearchByVersionId(record.versionid, 0);
    if (!stub->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to find Data Version GUID for stub version GUID:[%s]",
                                       guidText.c_str());
    }
    const std::string& dataGuid = stub->GetDataGuid();
    // Kept in the version's record because the data record and the dangling-stub report both take
    // it from there. A value shorter than 16 bytes is not copied, as that would read past its end.
    if (dataGuid.size() >= 16) memcpy(record.dataVersionGuid, dataGuid.data(), 16);
    const int stubType = stub->GetStubType();
    RestoreRecord& data = record.dataRestoreRecord;
    const RestoreRecord& own = record.restoreRecord;
    // Filled before it is known whether the data can be used. This does no harm, since AddtoSorter
    // goes by the kStubData flag, which is set further down.
    data.SetAppSize(own.GetAppSize());
    data.SetOrbinId(own.GetOrbinId());
    data.SetLastSeenAppearance(record.deathImageTime);
    data.SetLastSeenJobId(record.deathJobId);
    data.SetFirstSeenTime(own.GetFirstSeenTime());

    uint32_t dataAfile = 0;
    uint64_t dataOffset = 0;
    bool found = view->FindValidLocationRecord(cursor, &m_viewVersionFilters.afileFilter.validAfiles, dataAfile, dataOffset);
    bool pulledForward = false;
    if (!found && m_pullForwardDataForStubs != 0) {
        // The second try passes no list of valid archive files, so a location outside the job's
        // valid files is accepted as well. It is made only if m_pullForwardDataForStubs allows it,
        // and pulledForward remembers that the location came from here.
        found = view->FindValidLocationRecord(cursor, nullptr, dataAfile, dataOffset);
        pulledForward = found;
        if (found && m_logger.getDebugLevel() > 2) {
            m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__),
                           "Warning: Stub GUID [%s] is resolved to data version which is not in the last cycle",
                           guidText.c_str());
        }
    }
    bool usable = false;
    if (found) {
        // Whether the version could give a stub's data, judged without its stub marks; the
        // cursor's copy gets its flags back at once and nothing is written.
        const uint32_t saved = cursor.GetFlags();
        cursor.SetFlags(saved & ~(kStub | kStubOther | kTroxGuid));
        usable = view->isDataVersionSuitableForStubbing(cursor);
        cursor.SetFlags(saved);
    }
    if (usable) {
        ArchiveFileTableCursor* afile = m_commonView->GetArchiveFileTable()->SearchByAfileId(dataAfile, 0);
        // This flag is what makes AddtoSorter store the data record.
        data.SetFlags(RestoreRecordFlags::kStubData);
        data.SetAfileId(afile->IsOK() ? afile->GetAfileNumber() : dataAfile);
        data.SetAfileOffset(dataOffset);
        data.SetAgroupId(afile->IsOK() ? afile->GetGroup() : 0);
        data.SetViewComponentIdx(own.GetViewComponentIdx());
        data.SetObjectGuid(own.GetObjectGuid());
        data.SetParentGuid(own.GetParentGuid());
        data.SetVersionGuid(record.dataVersionGuid);
        // Data in a valid archive file needs no counting. Data pulled forward goes on to the count
        // below, although its record is complete.
        if (!pulledForward) return KeskError();
    } else {
        danglingStub = true;
        if (m_logger.getDebugLevel() > 2) {
            m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__),
                           "Warning: Skip adding data version. Unable to find data location record for stub version "
                           "GUID [%s] and type [%d]",
                           guidText.c_str(), stubType);
        }
        // Fails the whole synthetic full, not just this stub; the retention routine goes on with
        // the stub marked as dangling.
        if (isSynthFull() && stubType == kStubPotentiallyDangling) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                           "Detected POTENTIALLY_DANGLING stub with version GUID [%s]. Please run "
                                           "Incremental job for this sub-client.",
                                           guidText.c_str());
        }
        if (isSynthFull() && stubType == kStubResolved && m_logger.getDebugLevel() > 6) {
            m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__),
                           "Detected RESOLVED stub with version GUID [%s] but no valid location found.", guidText.c_str());
        }
    }
    // Deleted versions, and those not passed in as the first valid one, are resolved above but
    // neither counted nor reported.
    if (!firstValidVersion || record.deathImageTime != 0) return KeskError();
    KeskError err = CountDanglingStub(view, cursor, record, pulledForward, stubType);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Adds the stub to exactly one of three counters and, if the report is enabled, writes a row for
// it. The subclient comes from the version's stored metadata, where an original subclient may be
// named.
KeskError FSQualifier::CountDanglingStub(FSView* view, VersionTableCursor& cursor, const NVersionRec_t& record,
                                         bool pulledForward, int stubType) {
    std::string subclient = kCurrentSubclient;
    std::string metadata;
    KeskError read = view->GetMetaDataVal(record.versionid, metadata);
    // A stub without stored metadata belongs to the current subclient; only metadata that exists
    // and cannot be read fails the stub (2 is the store's "none").
    if (read.IsError() && read.GetErrNo() != 2) return read.Push(IDX_HERE);
    if (read.IsSuccess()) {
        IdxMetadata::IdxMetaData parsed;
        if (parsed.UnserializeBinary(metadata.data(), metadata.size()) != 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to read the metadata of version [%llu]",
                                           static_cast<unsigned long long>(record.versionid));
        }
        const std::string& original =
            parsed.get(IdxMetadata::IdxMetaData::kVersionInfo).get(IdxMetadata::VersionMetadata::kOriginalAppGuid);
        // Metadata that names no original subclient leaves the default in place, so the stub
        // counts as the current subclient's, just as one without metadata does.
        if (!original.empty()) subclient = original;
    }
    // Tested first, so a stub whose data was pulled forward is counted there whatever its
    // subclient. The subclient still goes into the report row.
    if (pulledForward) {
        ++m_danglingStubsPulledForward;
    } else if (subclient == kCurrentSubclient) {
        ++m_danglingStubsCurrentSubclient;
    } else {
        ++m_danglingStubsOtherSubclients;
    }
    if (m_danglingStubsReport.IsEnabled()) {
        // A lost row of the report ends nothing.
        (void)WriteDanglingStubParamsToCSV(view, cursor, BinGuidStr_t(record.dataVersionGuid).toString(), pulledForward,
                                           stubType, subclient);
    }
    return KeskError();
}

}  // namespace I2
