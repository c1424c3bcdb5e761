// IdxFSApp: the validity parameters of a request, the archive files of its copy, and the version
// filters built from them.
#include <algorithm>
#include <memory>

#include "appmanager/ArchiveManagerDS.h"
#include "base/ConfigLoader.h"
#include "base/OrbinIdMapper.h"
#include "base/KESKGlobalParam.h"
#include "qualify/ValidityComputation.h"
#include "browse/VersionFilterFiller.h"
#include "core/AppTypes.h"
#include "core/BrowseRequestView.h"
#include "core/ConfigKeys.h"
#include "core/IdxFSApp.h"
#include "core/TapzoRestore.h"
#include "core/ValidityParam.h"
#include "core/VersionFilters.h"
#include "indexdb/CommonView.h"
#include "indexdb/DbView.h"
#include "messages/BrowseEnums.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

// The archive manager's answers and request words for the archive files of a copy.
constexpr int kAfileListNoData = 1;
constexpr uint32_t kAfileListFlags = 0x1;
constexpr int kDataAfileType = 1;

using databrowse::BrowseAdvancedConfig;
using databrowse::BrowseAdvancedSettings;
using databrowse::BrowseOptions;
using databrowse::BrowseRequest;

// The index-database record of the request's index target: the backup set, the database and
// the subclients with their cycle times.
databrowse::IndexTarget::CRef IndexTargetOf(const BrowseRequest& request) {
    return request.get(BrowseRequest::kTarget).get(databrowse::IndexTargetInfo::kIndexTarget);
}
databrowse::IndexDBInfo::CRef IndexDbInfoOf(const BrowseRequest& request) {
    return IndexTargetOf(request).get(databrowse::IndexTarget::kIndexDbInfo);
}
// Non-zero when the request restores (the browse dispatch maps it to the restore operations).
int64_t RestoreMarkerOf(const BrowseRequest& request) {
    return IndexTargetOf(request).get(databrowse::IndexTarget::kFlags).get(databrowse::RequestMode::kRestore);
}

int ReadConfigKey(const char* key) {
    // The default of 0 makes an unset key read like a key set to 0, and the callers below treat
    // both as switched off.
    int value = 0;
    // An unset key leaves 0; the error says only that.
    (void)Utils::ConfigLoader().GetProperty(key, "", value);
    return value;
}

// The cycle times of the request's subclients; SYNTHFULL_CROSS_CYCLE names the subclient whose
// cycle a synthetic full may cross.
std::map<BinGuidStr_t, long long> CycleTimes(const databrowse::BrowseRequest& request, int64_t& cross) {
    // The second argument goes in and comes out. A subclient whose id equals cross gets cycle time
    // 0, and the first one with another id clears cross for the caller and for the rest of the
    // loop. With cross 7 and subclients 7 and 9, the first gets 0, the second keeps its own time,
    // and cross returns as 0. It returns non-zero only if no subclient had a different id.
    std::map<BinGuidStr_t, long long> times;
    using databrowse::SubclientInfo;
    for (SubclientInfo::CRef subclient : IndexDbInfoOf(request).get(databrowse::IndexDBInfo::kSubclients)) {
        long long cycleTime = subclient.get(SubclientInfo::kCycleTime);
        if (subclient.get(SubclientInfo::kSubclientId) == cross) {
            cycleTime = 0;
        } else {
            cross = 0;
        }
        // The first entry of a repeated GUID wins, because emplace leaves an existing key alone.
        times.emplace(BinGuidStr_t(subclient.get(SubclientInfo::kGuid)), cycleTime);
    }
    return times;
}

// Walks the images of one job and compares their times with the window, both bounds included. For
// a window of 100 to 200, an image running from 50 to 100 counts through its end time. The single
// caller uses the answer for a warning only.
bool JobInTimeFrame(CommonView* view, const JobIdFilter& filter, uint64_t from, uint64_t to) {
    ImageTable* table = view->GetImageTable();
    std::unique_ptr<ImageTableCursor> image = table->NewCursor();
    // The 0 in the last key part, with a next-up search, puts the cursor on the first image of
    // this job and orbin number whatever its type. The loop then stops at the first image of
    // another job or orbin number.
    table->Search(*image, ImageTable::kByJobOrbinType, {filter.jobId, filter.orbinNumber, 0u}, kCompareNextUp);
    for (; image->IsOK() && image->GetJobId() == filter.jobId && image->GetOrbinNumber() == filter.orbinNumber;
         ++*image) {
        const uint64_t start = image->GetStartTime();
        const uint64_t end = image->GetEndTime();
        // An image lacking either time is passed over, so a zero start cannot match a window that
        // begins at 0.
        if (start == 0 || end == 0) continue;
        if ((start >= from && start <= to) || (end >= from && end <= to)) return true;
    }
    return false;
}

// Keeps only the archive files of the newest committed image among those of afiles (by end time;
// of two ending together, the image of the lower archive-file id). Nothing changes without one.
void NarrowToNewestImage(CommonView* view, std::set<unsigned int>& afiles) {
    uint32_t newest = 0;
    int newestOrder = 0;
    for (unsigned int afile : afiles) {
        int imageId = 0;
        int flags = 0;
        int order = 0;
        // An archive file with no image information is skipped, and the search goes on with the
        // others. This matters because the set may hold id 0 for files the index does not know.
        if (view->GetImageInfoForAFileId(afile, imageId, flags, order).IsError()) continue;
        // The strict comparison settles ties: the set is walked in ascending id, so for end times
        // 10, 30 and 30 the second file's image is kept. As newestOrder starts at 0, an image
        // whose order is 0 or less is not chosen.
        if (imageId <= 0 || (flags & 0x1) == 0 || order <= newestOrder) continue;
        newest = static_cast<uint32_t>(imageId);
        newestOrder = order;
    }
    if (newest == 0) return;
    AfileFilter filter;
    (void)ValidityComputation::GetAfileFilterForImage(view, newest, filter);  // none: the set empties
    // The set is rebuilt from the image's own list of valid ids; it is not intersected with what
    // it held before.
    std::set<uint64_t> ids;
    filter.validAfiles.getValidIds(ids);
    afiles.clear();
    for (uint64_t id : ids) afiles.insert(static_cast<unsigned int>(id));
}

}  // namespace

// Translates the request into the parameters that the validity computation works from. Some
// fields, such as the job filter, the archive-file entries and the flag for valid and invalid aged
// data, are written only when the request asks for them, so pass a fresh object. A null view is
// accepted and merely skips the check of the job against the time frame. Callers that need another
// window or no job filter overwrite those fields afterwards.
KeskError IdxFSApp::FillValidityParam(databrowse::BrowseRequest& request, CommonView* view,
                                      ValidityParam_t& validity) {
    const BrowseOptions::CRef options = request.get(BrowseRequest::kOptions);
    const BrowseAdvancedConfig::CRef advanced = request.get(BrowseRequest::kAdvancedConfig);
    const BrowseAdvancedSettings::CRef settings = advanced.get(BrowseAdvancedConfig::kAdvancedSettings);
    const KeskEntities::GenericEntity::CRef entity = request.get(BrowseRequest::kEntity);
    const bool synthetic = options.get(BrowseOptions::kSynthFull) != 0;
    int64_t cross = 0;
    // The key is read only for a synthetic full that is not of a reference copy; otherwise cross
    // stays 0 and the from-time below is not dropped on its account.
    if (synthetic && options.get(BrowseOptions::kReferenceCopySynthFull) == 0) {
        cross = ReadConfigKey(CONFIGID_SYNTHFULL_CROSS_CYCLE);
    }
    const int64_t selectionMark = settings.get(BrowseAdvancedSettings::kGuidLookup);
    std::map<BinGuidStr_t, long long> cycleTimes = CycleTimes(request, cross);

    // Times are taken whole: their low 32 bits alone would put a time after 2106 decades back, and
    // one after 2038 before 1970. A from-time before 1970 bounds nothing.
    const int64_t from = request.get(BrowseRequest::kTimeRange).get(databrowse::BrowseTimeRange::kFromTime);
    // This must follow CycleTimes, which may have cleared cross. With the key at 7 and subclient 7
    // alone, cross survives and the lower bound is dropped; with a subclient 9 as well, cross is 0
    // and a requested from-time of 1000 stays.
    validity.fromTime = (cross == 0 && selectionMark == 0 && from > 0) ? static_cast<uint64_t>(from) : 0;
    validity.toTime = BrowseRequestView::ToTimeBoundOf(request);
    validity.cycleTimes = cycleTimes;
    validity.forRestore = synthetic;  // the synthetic-full flag

    validity.copyPrecedence = static_cast<uint32_t>(advanced.get(BrowseAdvancedConfig::kCopyPrecedence));
    validity.archiveManagerId2 = static_cast<uint32_t>(entity.get(KeskEntities::GenericEntity::kSubclientId));
    validity.archiveManagerId1 = static_cast<uint32_t>(entity.get(KeskEntities::GenericEntity::kArchiveManagerId));
    validity.failedLocations = options.get(BrowseOptions::kFailedLocations) != 0;
    validity.fifthTrailingFlag = options.get(BrowseOptions::kOption91) != 0;

    const int64_t opType = static_cast<int32_t>(request.get(BrowseRequest::kOpType));
    validity.fourthTrailingFlag =
        (opType == databrowse::BROWSE_OPCODE_BROWSE || opType == databrowse::BROWSE_OPCODE_FIND) &&
        advanced.get(BrowseAdvancedConfig::kView) == "VSAFILEVIEW";

    const int64_t restoreMarker = RestoreMarkerOf(request);
    // Both are needed: browsing a volume without restoring does not set this.
    validity.volumeLevelRestore = options.get(BrowseOptions::kVolume) != 0 && restoreMarker != 0;

    // Under the volume-restore option, two things can turn this on: the request is not a restore
    // of volumes, or the configuration key says so. The key can only add the skip; at 0 it does
    // not undo the first test.
    validity.skipBlockLevelContent = false;
    if (options.get(BrowseOptions::kVolumeRestore) != 0) {
        if (!IsTapzoRestoreForVolumes(request, getDelimiter())) {
            m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__),
                           "This is tapzo restore for system state files, Skipping block level content");
            validity.skipBlockLevelContent = true;
        }
        if (ReadConfigKey(CONFIGID_SKIP_BLKLVL_FOR_TAPZORST) != 0) validity.skipBlockLevelContent = true;
    }

    validity.agedAfilesValid = false;
    // Aged data takes both the request's option and a non-zero SHOW_AGED_DATA that was read
    // successfully (a return of 0). A synthetic full leaves aged files out whatever the options
    // say.
    if (options.get(BrowseOptions::kAged) != 0 && !synthetic) {
        int showAged = 0;
        if (KESKGlobalParam::get("SHOW_AGED_DATA", showAged, nullptr) == 0 && showAged != 0) {
            m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__), "Considering valid aged afiles");
            validity.agedAfilesValid = true;
        }
    }
    // This option works without the global parameter, and it also sets the second flag, which the
    // option above leaves alone.
    if (options.get(BrowseOptions::kOption82) != 0 && !synthetic) {
        m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__), "Considering valid/invalid aged afiles data");
        validity.agedAfilesValid = true;
        validity.agedDataValidAndInvalid = true;
    }

    const auto afileFilters = settings.get(BrowseAdvancedSettings::kJobSelection)
                                  .get(databrowse::BrowseJobSelection::kAfileFilters);
    // Archive files named by the request replace the entries held so far and lift the lower time
    // bound set earlier; the upper bound stays. It has to come before the job check below, which
    // reads the final window.
    if (!afileFilters.empty()) {
        validity.afileFilterEntries.clear();
        for (databrowse::AFileFilterEntry::CRef entry : afileFilters) validity.afileFilterEntries.emplace_back(entry);
        validity.fromTime = 0;
    }

    // For these kinds of browse a job named in the request is ignored. The presence test covers
    // the whole condition, so a request without options keeps its job filter even for an Exchange
    // database.
    const bool skipJobFilter =
        request.has(BrowseRequest::kOptions) &&
        (options.get(BrowseOptions::kOption5) != 0 || options.get(BrowseOptions::kExtent) != 0 ||
         options.get(BrowseOptions::kVolume) != 0 || options.get(BrowseOptions::kOption13) != 0 ||
         getAppType() == AppTypes::kExchangeDatabase);
    using databrowse::BrowseAdvancedConfigBrowseByJob;
    const BrowseAdvancedConfigBrowseByJob::CRef browseByJob = settings.get(BrowseAdvancedSettings::kBrowseByJob);
    const uint64_t jobId = static_cast<uint64_t>(browseByJob.get(BrowseAdvancedConfigBrowseByJob::kJob));
    const int64_t jobFlag = browseByJob.get(BrowseAdvancedConfigBrowseByJob::kFlag);
    const int64_t orbinId = browseByJob.get(BrowseAdvancedConfigBrowseByJob::kOrbinId);
    if (!skipJobFilter && jobId != 0) {
        validity.jobFilter.jobId = jobId;
        // The request carries an orbin id, while the image table is searched by orbin number,
        // hence the mapping before JobInTimeFrame is called.
        validity.jobFilter.orbinNumber = m_orbinIdMapper.idToNumber(static_cast<uint32_t>(orbinId));
        validity.jobFilter.flag = jobFlag != 0;
        m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__), "Filter by jobId [%llu] OrbinNumber [%u]",
                          static_cast<unsigned long long>(jobId), validity.jobFilter.orbinNumber);
        // A mismatch is only logged. The job filter stays in force and the call still succeeds.
        if (view != nullptr && !JobInTimeFrame(view, validity.jobFilter, validity.fromTime, validity.toTime)) {
            m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__),
                           "WARNING: Job filter jobId [%llu] OrbinNumber [%u] does not match the time frame from [%llu] "
                           "to [%llu]",
                           static_cast<unsigned long long>(jobId), validity.jobFilter.orbinNumber,
                           static_cast<unsigned long long>(validity.fromTime),
                           static_cast<unsigned long long>(validity.toTime));
        }
    }

    validity.fifthFlag = synthetic || restoreMarker != 0 || options.get(BrowseOptions::kValidity) != 0;  // restore mode
    return KeskError();
}

// Asks the archive manager which archive files the chosen copy holds and adds their index ids to
// afiles, which is not cleared first. Copy precedence 0 means that no copy was chosen: the call
// succeeds at once and leaves the set as it was.
KeskError IdxFSApp::GetValidAfilesForCopyAndType(ValidityParam_t& validity, CommonView* view,
                                                 std::set<unsigned int>& afiles, int type) {
    if (validity.copyPrecedence == 0) return KeskError();
    GetAfileListArgs_t args;
    args.archiveManagerId1 = validity.archiveManagerId1;
    args.archiveManagerId2 = validity.archiveManagerId2;
    args.afileType = static_cast<uint32_t>(type);
    // The archive manager takes 32-bit times: a later bound is its largest.
    args.toTime = static_cast<uint32_t>(std::min<uint64_t>(validity.toTime, UINT32_MAX));
    // Clamping matters here as well: a bare cast would turn 4294967296 into 0, which removes the
    // lower bound, whereas the clamp gives 4294967295.
    args.fromTime = static_cast<uint32_t>(std::min<uint64_t>(validity.fromTime, UINT32_MAX));
    args.flags = kAfileListFlags;
    args.copyPrecedence = validity.copyPrecedence;
    GetAfileListRet_t reply;
    const int answer = ArchiveManagerDS().getAfileList(&args, &reply);
    // A copy without data files is an error and not an empty set, since a caller could not tell an
    // empty set from the case of no copy chosen. It has its own error number, apart from the
    // general failure below.
    if (answer == kAfileListNoData) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 61, "No Data Archive files present for copy precedence [%d] from [%d] to [%d]",
                                       static_cast<int>(validity.copyPrecedence), static_cast<int>(validity.fromTime),
                                       static_cast<int>(validity.toTime));
    }
    if (answer != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to get Archive files for copy precedence [%d] from [%d] to [%d]",
                                       static_cast<int>(validity.copyPrecedence), static_cast<int>(validity.fromTime),
                                       static_cast<int>(validity.toTime));
    }
    for (const ArchiveFileId_t& afile : reply.afiles) {
        const uint32_t installation = Utils::OrbinIdMapper().idToNumber(afile.installationId);
        m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__), "Copy afile number [%u] installation number [%u]",
                          afile.afileNumber, installation);
        // The id is reset for each file, so a failed lookup cannot repeat the previous file's id.
        // Several unknown files collapse into the one entry 0, and a copy of which the index knows
        // nothing yields a set holding 0, not an empty one.
        uint32_t id = 0;
        // An archive file the index does not hold stays id 0, which no version lies in.
        if (view != nullptr) (void)view->GetAfileId(afile.afileNumber, installation, id);
        afiles.insert(id);
    }
    // Narrowing waits until the whole reply is in the set, because the newest image can only be
    // found by comparing all of its files.
    if (validity.newestImageOnly && view != nullptr) NarrowToNewestImage(view, afiles);
    return KeskError();
}

// A normal return means success, and a failure leaves as a thrown KeskError. A caller that has
// opened a database must therefore catch it in order to close that database, as FillVersionFilters
// does.
KeskError IdxFSApp::GetValidAfilesForCopy(ValidityParam_t& validity, CommonView* view, std::set<unsigned int>& afiles) {
    KeskError err = GetValidAfilesForCopyAndType(validity, view, afiles, kDataAfileType);
    // Raised, so that every caller's common tail returns it without a test of its own.
    if (err.IsError()) throw err.Push(IDX_HERE);
    return KeskError();
}

// Builds the filters on the database the request names. If that is already the open one it is used
// and left open; otherwise it is opened for this call and closed before returning.
KeskError IdxFSApp::FillVersionFilters(databrowse::BrowseRequest& request, VersionFilters_t& filters) {
    const db_params_t wanted = BrowseRequestView::DbParamsOf(request);
    bool openedHere = false;
    if (wanted != m_dbParams) {
        KeskError err = OpenDb(wanted, static_cast<DBMODE>(0));
        if (err.IsError()) return err.Push(IDX_HERE);
        openedHere = true;
    }
    CommonView* view = nullptr;
    // From here on errors are kept in result and not returned directly, so that every path reaches
    // the close below.
    KeskError result = OpenCommonView(view);
    if (result.IsError()) {
        result.Push(IDX_HERE);
    } else {
        try {
            result = VersionFilterFiller(*this, m_logger).Fill(request, view, filters);
        } catch (const KeskError& raised) {
            result = raised;  // the copy's archive files are raised, and returned unchanged
        }
    }
    if (openedHere) (void)CloseDb();  // open only for this call; closing tells the caller nothing
    return result;
}

// The time is 0 unless the lookup succeeds, so check the returned error before reading 0 as an
// answer. Opening and closing follow the same pattern as FillVersionFilters.
KeskError IdxFSApp::GetLastFullJobTime(std::set<BinGuidStr_t>& backupSets, const unsigned int& toTime,
                                       unsigned long& time, const db_params_t& params, bool includeAged) {
    time = 0;
    bool openedHere = false;
    if (params != m_dbParams) {
        KeskError err = OpenDb(params, static_cast<DBMODE>(0));
        if (err.IsError()) return err.Push(IDX_HERE);
        openedHere = true;
    }
    CommonView* view = nullptr;
    KeskError result = OpenCommonView(view);
    if (result.IsSuccess()) {
        uint64_t lastFull = 0;
        const uint64_t bound = toTime == 0 ? UINT64_MAX : toTime;  // 0: no bound
        result = ValidityComputation::GetLastFullJobTime(view, backupSets, bound, lastFull, includeAged);
        if (result.IsSuccess()) time = lastFull;
    }
    if (openedHere) (void)CloseDb();  // open only for this call; closing tells the caller nothing
    return result.IsError() ? result.Push(IDX_HERE) : result;
}

// Lists the valid archive files from the last full job up to the request's time. It works on the
// caller's view and neither opens nor closes a database. With a last full at 1000 and a request up
// to 5000, the window is 1000 to 5000 and the backup set's cycle time is 1000.
KeskError IdxFSApp::FillVersionFilterForACLOnlyFile(BinGuidStr_t& backupSet, CommonView* view,
                                                    databrowse::BrowseRequest& request, AfileFilter& out) {
    const uint64_t toTime = BrowseRequestView::ToTimeBoundOf(request);
    uint64_t lastFull = 0;
    const bool includeAged = request.get(BrowseRequest::kOptions).get(BrowseOptions::kAged) != 0;
    KeskError err = ValidityComputation::GetLastFullJobTime(view, {backupSet}, toTime, lastFull, includeAged);
    if (err.IsError()) return err.Push(IDX_HERE);
    ValidityParam_t validity;
    err = FillValidityParam(request, view, validity);
    if (err.IsError()) return err.Push(IDX_HERE);
    // These overrides must come after FillValidityParam, which would otherwise put back the
    // request's own job, from-time and subclient cycle times. The upper bound needs no override,
    // as both take it from ToTimeBoundOf.
    validity.jobFilter.jobId = 0;
    validity.fromTime = lastFull;
    validity.cycleTimes = {{backupSet, static_cast<long long>(lastFull)}};
    std::set<unsigned int> copyAfiles;
    (void)GetValidAfilesForCopy(validity, view, copyAfiles);  // success or raised: a failure passes to our caller
    return ValidityComputation::GetValidAfileList(view, validity, out, copyAfiles);
}

}  // namespace I2
