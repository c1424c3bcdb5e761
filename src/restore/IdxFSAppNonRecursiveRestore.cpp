// The restore of a folder without its contents: the folder's history, newest first, gives at most
// one version per archive file along the backup cycle's chain (every full, the newest differential
// job, the incrementals newer than it), and each is handed to the restore result processor. A fake
// folder version (a placeholder the agent wrote) is pointed at the archive file its image really
// wrote below the folder.
#include <map>
#include <memory>
#include <string>

#include "qualify/AclChecks.h"
#include "core/BackupTypes.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "framework/RestoreResultProcessor.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "messages/MessageClasses.h"
#include "qualify/VersionRules.h"
#include "qualify/VersionWalk.h"
#include "qualify/WalkStages.h"
#include "results/FSAppResponseFormatter.h"

namespace I2 {

namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using namespace VersionFlags;

// One version taken for an archive file.
struct NasVersionInfo {
    uint64_t versionId = 0;
    uint64_t offset = 0;
    uint64_t afileNumber = 0;
    uint32_t imageId = 0;
    bool fake = false;
};

// Where the walk is in the backup cycle, newest first.
struct ChainState {
    bool seenDifferential = false;
    uint64_t differentialJob = 0;
};

class AfileRows {
public:
    explicit AfileRows(FSView* view)
        : m_afiles(view->GetCommonView()->GetArchiveFileTable()),
          m_images(view->GetCommonView()->GetImageTable()),
          m_afile(m_afiles->NewCursor()),
          m_image(m_images->NewCursor()) {}

    // Positions both cursors on the archive file and its image; false when either row is missing.
    bool Find(uint32_t afileId) {
        m_afiles->Search(*m_afile, ArchiveFileTable::kById, {afileId}, kCompareExact);
        if (!m_afile->IsOK()) return false;
        m_images->Search(*m_image, ImageTable::kById, {m_afile->GetImageId()}, kCompareExact);
        return m_image->IsOK();
    }
    ArchiveFileTableCursor& Afile() { return *m_afile; }
    ImageTableCursor& Image() { return *m_image; }

private:
    ArchiveFileTable* m_afiles;
    ImageTable* m_images;
    std::unique_ptr<ArchiveFileTableCursor> m_afile;
    std::unique_ptr<ImageTableCursor> m_image;
};

bool IsSnapshot(const ArchiveFileTableCursor& afile) { return (afile.GetFlags() & kAfileFlagSnapshot) != 0; }

// Whether the cycle takes a version of this image: every full; the newest differential job (all of
// its archive files); an incremental only while no differential was met, since a differential
// holds what the older incrementals changed.
bool TakenByImageType(const ImageTableCursor& image, ChainState& chain, EvDebug& logger, int level) {
    const uint32_t type = image.GetType();
    if ((type & kBackupTypeFullMask) != 0) return true;
    if ((type & kBackupTypeDifferential) != 0) {
        if (chain.seenDifferential) return image.GetJobId() == chain.differentialJob;
        chain.seenDifferential = true;
        chain.differentialJob = image.GetJobId();
        logger.DebugLvl(level, logger.CallerName(__PRETTY_FUNCTION__),
                        "Latest differential job [%ld],previous incremental and differentials will be skipped",
                        static_cast<long>(chain.differentialJob));
        return true;
    }
    if ((type & kBackupTypeIncremental) != 0) return !chain.seenDifferential;
    return false;
}

// A non-fake version taken for an archive file stays; a fake one gives way to any other.
void Store(std::map<uint32_t, NasVersionInfo>& selection, uint32_t afileId, const NasVersionInfo& entry) {
    auto found = selection.find(afileId);
    if (found == selection.end()) {
        selection.emplace(afileId, entry);
    } else if (found->second.fake) {
        found->second = entry;
    }
}

void LogSnapshotSkipped(EvDebug& logger, uint64_t versionId, uint64_t afileNumber) {
    logger.DebugLvl(2, logger.CallerName(__PRETTY_FUNCTION__),
                    "version id [%ld] is not qualified for afile number [%ld] as it is snap afile",
                    static_cast<long>(versionId), static_cast<long>(afileNumber));
}

// The version's further locations that the restore may read from, taken into the selection.
void SelectFurtherLocations(FSView* view, const VersionTableCursor& version, const VersionFilters_t& filters,
                            ChainState& chain, std::map<uint32_t, NasVersionInfo>& selection, EvDebug& logger) {
    LocationTable* table = view->GetLocationTable();
    std::unique_ptr<LocationTableCursor> location = table->NewCursor();
    table->Search(*location, 0, {version.GetVersionId()}, kCompareFirstPart);
    AfileRows rows(view);
    for (; location->IsOK() && location->GetVersionId() == version.GetVersionId(); ++*location) {
        const uint32_t afileId = location->GetAfileId();
        if (!filters.afileFilter.validAfiles.isIdSet(afileId)) continue;
        if (!rows.Find(afileId)) continue;  // an archive file the index does not hold is no place to read
        ArchiveFileTableCursor& afile = rows.Afile();
        if (IsSnapshot(afile)) {
            LogSnapshotSkipped(logger, version.GetVersionId(), afile.GetAfileNumber());
            continue;
        }
        if ((afile.GetFlags() & kAfileFlagAged) != 0 || (afile.GetIdxFlags() & kAfileIdxFlagFailed) != 0) continue;
        if (location->GetOffset() > afile.GetValidOffset()) continue;
        if ((afile.GetFlags() & kAfileFlagPseudoOnly) != 0 && (version.GetFlags() & kPseudo) == 0) continue;
        if (!TakenByImageType(rows.Image(), chain, logger, 2)) continue;
        Store(selection, afileId,
              {version.GetVersionId(), location->GetOffset(), afile.GetAfileNumber(), afile.GetImageId(),
               (version.GetIdxFlags() & kIdxFake) != 0});
    }
}

}  // namespace

KeskError IdxFSApp::AddVersionsForNonRecursiveRestore(FSView* view, unsigned int nodeId,
                                                      FSAppResponseFormatter* formatter,
                                                      RestoreResultProcessor& processor, VersionFilters_t& filters,
                                                      RequesterAccess& access) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    std::map<uint32_t, NasVersionInfo> selection;
    ChainState chain;
    VersionTable* versions = view->GetVersionTable();
    std::unique_ptr<VersionTableCursor> version = versions->NewCursor();
    versions->Search(*version, VersionTable::kByNodeOrderBy, {nodeId, UINT64_MAX}, kCompareNextDown);
    AfileRows rows(view);
    AppVersionRules rules(*this);
    AlsoAdmits<FSView, VersionTableCursor> located([&](VersionTableCursor& candidate) {
        const uint32_t afileId = candidate.GetAfileId();
        if (!rows.Find(afileId)) {
            // Nothing to tell where the version lies or what kind of job wrote it.
            m_logger.DebugLvl(2, caller, "Version [%ld] has no archive file or image record for afile [%u], skipped",
                              static_cast<long>(candidate.GetVersionId()), afileId);
            return false;
        }
        m_logger.DebugLvl(2, caller, "Checking version [%ld] job [%ld]", static_cast<long>(candidate.GetVersionId()),
                          static_cast<long>(rows.Image().GetJobId()));
        return true;
    });
    VersionValidity validity(rules, filters);
    VersionWalk walk(m_logger, {&located, &validity});
    bool stop = false;
    const auto select = [&](VersionTableCursor& valid) -> KeskError {
        // A version the requester may not see ends the history and is not sent: no road shows it.
        if (!access.Admits(view, valid, filters)) {
            stop = true;
            return KeskError();
        }
        // The item's newest valid version that the display options refuse ends the history, itself
        // included.
        if (!rules.IsVersionQualified(view, valid, filters, access)) stop = true;
        if (!TakenByImageType(rows.Image(), chain, m_logger, 0)) return KeskError();
        const uint32_t afileId = valid.GetAfileId();
        ArchiveFileTableCursor& afile = rows.Afile();
        if (IsSnapshot(afile)) {
            LogSnapshotSkipped(m_logger, valid.GetVersionId(), afile.GetAfileNumber());
        } else {
            Store(selection, afileId,
                  {valid.GetVersionId(), valid.GetOffset(), afile.GetAfileNumber(), afile.GetImageId(),
                   (valid.GetIdxFlags() & kIdxFake) != 0});
        }
        if ((valid.GetIdxFlags() & kIdxFurtherLocations) != 0) {
            SelectFurtherLocations(view, valid, filters, chain, selection, m_logger);
        }
        return KeskError();
    };
    for (; !stop && version->IsOK() && version->GetNodeId() == nodeId; ++*version) {
        KeskError err = walk.Offer(view, *version, select);
        if (err.IsError()) return err.Push(IDX_HERE);
    }

    for (const auto& [afileId, entry] : selection) {
        versions->Search(*version, VersionTable::kById, {entry.versionId}, kCompareExact);
        if (!version->IsOK()) continue;  // read a moment ago; gone only with the database
        version->SetAfileId(afileId);
        version->SetOffset(entry.offset);
        BrowseData item;
        KeskError err = formatter->FormResponseItem(view, *version, item);
        if (err.IsError()) return err.Push(IDX_HERE);
        const std::string path = item.get(BrowseData::kPath);
        if (entry.fake) {
            unsigned int realAfile = afileId;
            err = ValidateAfileForFakeVersion(view, filters, path, entry.imageId, realAfile);
            if (err.IsError()) return err.Push(IDX_HERE);
            if (realAfile != afileId) {
                uint64_t realNumber = 0;
                if (rows.Find(realAfile)) realNumber = rows.Afile().GetAfileNumber();
                if (selection.count(realAfile) != 0) {
                    m_logger.DebugLvl(2, caller,
                                      "Fake version [%ld]  for path [%s] has incorrect afile number [%ld]. Skipping as "
                                      "correct afile number [%ld] is already present in list",
                                      static_cast<long>(entry.versionId), path.c_str(),
                                      static_cast<long>(entry.afileNumber), static_cast<long>(realNumber));
                    continue;
                }
                m_logger.DebugLvl(2, caller,
                                  "Fake version [%ld]  for path [%s] has incorrect afile number [%ld]. Setting it to "
                                  "correct afile number [%ld] ",
                                  static_cast<long>(entry.versionId), path.c_str(), static_cast<long>(entry.afileNumber),
                                  static_cast<long>(realNumber));
                item.edit(BrowseData::kAdvanced).set(BrowseDataAdvanced::kAfileNumber, static_cast<int64_t>(realNumber));
            }
        }
        err = processor.ProcessResult(item);
        if (err.IsError()) return err.Push(IDX_HERE);
        m_logger.DebugLvl(2, caller,
                          "Version id [%llu] Path [%s] is qualified with afilenumber [%d] offset [%ld] fake Version [%s]",
                          static_cast<unsigned long long>(entry.versionId), path.c_str(),
                          static_cast<int>(item.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kAfileNumber)),
                          static_cast<long>(entry.offset), entry.fake ? "true" : "false");
    }
    return KeskError();
}

}  // namespace I2
