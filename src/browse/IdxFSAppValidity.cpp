// IdxFSApp: the validity parameters of a request, the archive files of its copy, and the version
// filters built from them.
#include <memory>

#include "base/ConfigLoader.h"
#include "base/KESKGlobalParam.h"
#include "browse/BrowseRequestFields.h"
#include "browse/ValidityComputation.h"
#include "browse/VersionFilterFiller.h"
#include "core/ConfigKeys.h"
#include "core/IdxFSApp.h"
#include "core/TapzoRestore.h"
#include "core/ValidityParam.h"
#include "core/VersionFilters.h"
#include "indexdb/CommonView.h"
#include "indexdb/DbView.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

constexpr uint64_t kAppTypeExchange = 53;

int ReadConfigKey(const char* key) {
    int value = 0;
    // An unset key leaves 0; the error says only that.
    (void)Utils::ConfigLoader().GetProperty(key, "", value);
    return value;
}

// The cycle times of the request's subclients; SYNTHFULL_CROSS_CYCLE names the subclient whose
// cycle a synthetic full may cross.
std::map<BinGuidStr_t, long long> CycleTimes(const databrowse::BrowseRequest& request, int64_t& cross) {
    std::map<BinGuidStr_t, long long> times;
    for (const BrowseFields::SubclientEntry& subclient : BrowseFields::Subclients(request)) {
        long long cycleTime = subclient.cycleTime;
        if (subclient.subclientId == cross) {
            cycleTime = 0;
        } else {
            cross = 0;
        }
        times.emplace(BinGuidStr_t(subclient.guid), cycleTime);
    }
    return times;
}

bool JobInTimeFrame(CommonView* view, const JobIdFilter& filter, uint64_t from, uint64_t to) {
    ImageTable* table = view->GetImageTable();
    std::unique_ptr<ImageTableCursor> image = table->NewCursor();
    table->Search(*image, ImageTable::kByJobOrbinType, {filter.jobId, filter.orbinNumber, 0u}, kCompareNextUp);
    for (; image->IsOK() && image->GetJobId() == filter.jobId && image->GetOrbinNumber() == filter.orbinNumber;
         ++*image) {
        const uint64_t start = image->GetStartTime();
        const uint64_t end = image->GetEndTime();
        if (start == 0 || end == 0) continue;
        if ((start >= from && start <= to) || (end >= from && end <= to)) return true;
    }
    return false;
}

}  // namespace

KeskError IdxFSApp::FillValidityParam(databrowse::BrowseRequest& request, CommonView* view,
                                      ValidityParam_t& validity) {
    const bool synthetic = BrowseFields::Option(request, 35) != 0;
    int64_t cross = 0;
    if (synthetic && BrowseFields::Option(request, 32) == 0) {
        cross = ReadConfigKey(CONFIGID_SYNTHFULL_CROSS_CYCLE);
    }
    const int64_t selectionMark = BrowseFields::SelectionMark(request);
    std::map<BinGuidStr_t, long long> cycleTimes = CycleTimes(request, cross);

    // Times are the low 32 bits of the request's values, sign-extended.
    const int64_t from = static_cast<int32_t>(BrowseFields::FromTime(request));
    const int64_t to = static_cast<int32_t>(BrowseFields::ToTime(request));
    validity.fromTime = (cross == 0 && selectionMark == 0) ? static_cast<uint64_t>(from) : 0;
    // A request without a time range (to-time 0) sees every job: the record's default stays.
    if (to != 0) validity.toTime = static_cast<uint64_t>(to);
    validity.cycleTimes = cycleTimes;
    validity.forRestore = synthetic;  // the synthetic-full flag

    validity.copyPrecedence =
        BrowseFields::HasCopyPrecedence(request) ? static_cast<uint32_t>(BrowseFields::CopyPrecedence(request)) : 0;
    validity.archiveManagerId2 = BrowseFields::HasSecondArchiveManagerId(request)
                                     ? static_cast<uint32_t>(BrowseFields::SecondArchiveManagerId(request))
                                     : 0;
    validity.archiveManagerId1 = static_cast<uint32_t>(BrowseFields::FirstArchiveManagerId(request));
    validity.failedLocations = BrowseFields::OptionSet(request, 74);
    validity.fifthTrailingFlag = BrowseFields::OptionSet(request, 91);

    const int64_t opType = static_cast<int32_t>(BrowseFields::OpType(request));
    validity.fourthTrailingFlag = (opType == 0 || opType == 1) && BrowseFields::HasAdvancedConfig(request) &&
                                  BrowseFields::HasViewName(request) &&
                                  BrowseFields::ViewName(request) == "VSAFILEVIEW";

    const int64_t restoreMarker = BrowseFields::RestoreMarker(request);
    validity.volumeLevelRestore = BrowseFields::Option(request, 4) != 0 && restoreMarker != 0;

    validity.skipBlockLevelContent = false;
    if (BrowseFields::Option(request, 39) != 0) {
        if (!IsTapzoRestoreForVolumes(request, getDelimiter())) {
            m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__),
                           "This is tapzo restore for system state files, Skipping block level content");
            validity.skipBlockLevelContent = true;
        }
        if (ReadConfigKey(CONFIGID_SKIP_BLKLVL_FOR_TAPZORST) != 0) validity.skipBlockLevelContent = true;
    }

    validity.agedAfilesValid = false;
    if (BrowseFields::Option(request, 42) != 0 && !synthetic) {
        int showAged = 0;
        if (KESKGlobalParam::get("SHOW_AGED_DATA", showAged, nullptr) == 0 && showAged != 0) {
            m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__), "Considering valid aged afiles");
            validity.agedAfilesValid = true;
        }
    }
    if (BrowseFields::Option(request, 82) != 0 && !synthetic) {
        m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__), "Considering valid/invalid aged afiles data");
        validity.agedAfilesValid = true;
        validity.agedDataValidAndInvalid = true;
    }

    if (const KeskMessageList* entries = BrowseFields::AfileFilterEntries(request)) {
        validity.afileFilterEntries.clear();
        for (const KeskMessageBase& entry : *entries) {
            validity.afileFilterEntries.emplace_back(databrowse::AFileFilterEntry(entry));
        }
        validity.fromTime = 0;
    }

    const bool skipJobFilter =
        BrowseFields::HasOptions(request) &&
        (BrowseFields::Option(request, 5) != 0 || BrowseFields::Option(request, 21) != 0 ||
         BrowseFields::Option(request, 4) != 0 || BrowseFields::Option(request, 13) != 0 ||
         getAppType() == kAppTypeExchange);
    uint64_t jobId = 0;
    int64_t jobFlag = 0, orbinId = 0;
    BrowseFields::BrowseByJob(request, jobId, jobFlag, orbinId);
    if (!skipJobFilter && jobId != 0) {
        validity.jobFilter.jobId = jobId;
        validity.jobFilter.orbinNumber = m_orbinIdMapper.idToNumber(static_cast<uint32_t>(orbinId));
        validity.jobFilter.flag = jobFlag != 0;
        m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__), "Filter by jobId [%llu] OrbinNumber [%u]",
                          static_cast<unsigned long long>(jobId), validity.jobFilter.orbinNumber);
        if (view != nullptr && !JobInTimeFrame(view, validity.jobFilter, validity.fromTime, validity.toTime)) {
            m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__),
                           "WARNING: Job filter jobId [%llu] OrbinNumber [%u] does not match the time frame from [%llu] "
                           "to [%llu]",
                           static_cast<unsigned long long>(jobId), validity.jobFilter.orbinNumber,
                           static_cast<unsigned long long>(validity.fromTime),
                           static_cast<unsigned long long>(validity.toTime));
        }
    }

    validity.fifthFlag = synthetic || restoreMarker != 0 || BrowseFields::OptionSet(request, 85);  // restore mode
    return KeskError();
}

KeskError IdxFSApp::GetValidAfilesForCopy(ValidityParam_t& validity, CommonView* /*view*/,
                                          std::set<unsigned int>& /*afiles*/) {
    if (validity.copyPrecedence == 0) return KeskError();
    // The archive manager that knows the archive files of a copy is not reachable from this index
    // server; a request for a copy therefore fails rather than silently browsing the primary copy.
    throw FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to get Archive files for copy precedence [%d] from [%d] to [%d]",
                                  static_cast<int>(validity.copyPrecedence), static_cast<int>(validity.fromTime),
                                  static_cast<int>(validity.toTime));
}

KeskError IdxFSApp::FillVersionFilters(databrowse::BrowseRequest& request, VersionFilters_t& filters) {
    const db_params_t wanted(BrowseFields::FirstDatabaseText(request), BrowseFields::SecondDatabaseText(request));
    bool openedHere = false;
    if (wanted.dbGroup != m_dbParams.dbGroup || wanted.dbName != m_dbParams.dbName) {
        KeskError err = OpenDb(wanted, static_cast<DBMODE>(0));
        if (err.IsError()) return err.Push(IDX_HERE);
        openedHere = true;
    }
    CommonView* view = nullptr;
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

KeskError IdxFSApp::GetLastFullJobTime(std::set<BinGuidStr_t>& backupSets, const unsigned int& toTime,
                                       unsigned long& time, const db_params_t& params, bool includeAged) {
    time = 0;
    bool openedHere = false;
    if (params.dbGroup != m_dbParams.dbGroup || params.dbName != m_dbParams.dbName) {
        KeskError err = OpenDb(params, static_cast<DBMODE>(0));
        if (err.IsError()) return err.Push(IDX_HERE);
        openedHere = true;
    }
    CommonView* view = nullptr;
    KeskError result = OpenCommonView(view);
    if (result.IsSuccess()) {
        uint64_t lastFull = 0;
        result = ValidityComputation::GetLastFullJobTime(view, backupSets, toTime, lastFull, includeAged);
        if (result.IsSuccess()) time = lastFull;
    }
    if (openedHere) (void)CloseDb();  // open only for this call; closing tells the caller nothing
    return result.IsError() ? result.Push(IDX_HERE) : result;
}

KeskError IdxFSApp::FillVersionFilterForACLOnlyFile(BinGuidStr_t& backupSet, CommonView* view,
                                                    databrowse::BrowseRequest& request, AfileFilter& out) {
    const uint32_t toTime = static_cast<uint32_t>(BrowseFields::ToTime(request));
    uint64_t lastFull = 0;
    KeskError err = ValidityComputation::GetLastFullJobTime(view, {backupSet}, toTime, lastFull,
                                                            BrowseFields::OptionSet(request, 42));
    if (err.IsError()) return err.Push(IDX_HERE);
    ValidityParam_t validity;
    err = FillValidityParam(request, view, validity);
    if (err.IsError()) return err.Push(IDX_HERE);
    validity.jobFilter.jobId = 0;
    validity.fromTime = lastFull;
    validity.cycleTimes = {{backupSet, static_cast<long long>(lastFull)}};
    std::set<unsigned int> copyAfiles;
    (void)GetValidAfilesForCopy(validity, view, copyAfiles);  // success or raised: a failure passes to our caller
    return ValidityComputation::GetValidAfileList(view, validity, out, copyAfiles);
}

}  // namespace I2
