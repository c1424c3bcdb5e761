// Data validation of one backup job: whether the job is committed in the index and, when asked,
// whether the extents it recorded pass the application's extent validation. A job whose extents
// fail is marked so on its image, and reads of it are refused from then on; a refusal to validate
// them (core/ExtentValidationRefusal.h) is answered and marks nothing. One request per job
// works at a time: the job name held in the database manager keeps a second one out.
#include <string>
#include <vector>

#include "base/EvDebug.h"
#include "base/IdxUtils.h"
#include "core/DataReq.h"
#include "core/ExtentValidationRefusal.h"
#include "core/IdxCTreeApp.h"
#include "core/IdxFSApp.h"
#include "core/RequestWorkerSupport.h"
#include "core/VersionFilters.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/BackupJobInfo.h"
#include "framework/MsgHandlerParam.h"
#include "indexdb/CommonView.h"
#include "indexdb/ImageValidation.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

constexpr uint32_t kJobTypeBackup = 1;

}  // namespace

KeskError IdxCTreeApp::ProcessDataValidationReq(MsgHandlerParam* param) {
    if (param == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    std::unique_ptr<Indexing::DataValidationReq> copy;
    Indexing::DataValidationReq* request = RequestAs(*param, copy);
    if (request == nullptr) {
        const KeskError result = NotARequestOf(IDX_HERE, "data validation");
        AnswerDataValidation(*param, result);
        return result;
    }
    const std::string dbGroup = request->get(Indexing::DataValidationReq::kGroupName);
    const std::string dbName = request->get(Indexing::DataValidationReq::kDbName);
    const int64_t jobId = request->get(Indexing::DataValidationReq::kJob);
    const std::string jobName = Utils::FormBackupSetAndDbName(dbGroup, dbName) + "_validateData_" + std::to_string(jobId);
    Indexing::DataValidationResp response;

    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    bool created = false;
    IndexingJobInfo* job = manager->GetJobInfo(kJobTypeBackup, jobName, dbGroup, dbName, created,
                                               static_cast<uint64_t>(jobId));
    KeskError result;
    if (job == nullptr) {
        result = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                         "Failed to get job info object for data validation request for job [%lld].",
                                         static_cast<long long>(jobId));
    } else if (!created) {
        // The name is another request's: its job information stays with it.
        result = FXErrorUtil::ErrorErrNo(
            IDX_HERE, 1001, "Ignoring data validation request for job [%lld] as another request is already being processed.",
            static_cast<long long>(jobId));
    } else {
        SetJobInfoObject(job);
        result = OpenDb(db_params_t(dbGroup, dbName), DBMODE_WRITE);
        if (result.IsSuccess()) {
            result = ValidateData(*request, response);
            (void)CloseDb();  // the marking of a failed image is committed or rolled back already
        }
        // The job information goes below: the application must not keep pointing at it.
        SetJobInfoObject(nullptr);
        (void)manager->ReleaseJobInfo(jobName, false, false);  // harmless when already gone
    }
    response.set(Indexing::DataValidationResp::kErrorCode, FXErrorUtil::GetErrNo(result));
    response.set(Indexing::DataValidationResp::kErrorText, result.AsString());
    (void)param->ReplyRequest(response, "data validation", kReplyTimeout);  // the worker logs a failure either way
    return result;
}

KeskError IdxFSApp::ValidateData(Indexing::DataValidationReq& request, Indexing::DataValidationResp& response) {
    auto* job = dynamic_cast<BackupJobInfo*>(GetJobInfoObject());
    if (job == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Found invalid job info.");
    const uint64_t jobId = static_cast<uint64_t>(request.get(Indexing::DataValidationReq::kJob));
    const uint32_t orbinNumber = static_cast<uint32_t>(request.get(Indexing::DataValidationReq::kOrbinNumber));
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);

    DbCache* cache = nullptr;
    KeskError err = IdxCTreeDbManager::Instance()->GetDbCache(getDBParams(), cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    Indexing::DbProps props = cache->GetDbProps();
    CommonView* common = nullptr;
    err = OpenCommonView(common);
    if (err.IsError()) return err.Push(IDX_HERE);

    Utils::data_req query;
    auto byJob = databrowse::BrowseAdvancedConfigBrowseByJob::Ref(query.browseByJob);
    byJob.set(databrowse::BrowseAdvancedConfigBrowseByJob::kJob, static_cast<int64_t>(jobId));
    byJob.set(databrowse::BrowseAdvancedConfigBrowseByJob::kJobType, request.get(Indexing::DataValidationReq::kJobType));
    byJob.set(databrowse::BrowseAdvancedConfigBrowseByJob::kOrbinId, request.get(Indexing::DataValidationReq::kOrbinNumber));
    query.option84 = true;
    bool committed = false;
    ImageState state = static_cast<ImageState>(1);
    err = IsJobCommitted(query, committed, state);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!committed) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                       "Image for job id [%llu], bkpType [%u], OrbinNumber [%u] is not committed in the index",
                                       static_cast<unsigned long long>(jobId), job->GetBkpType(), orbinNumber);
    }
    if (static_cast<uint32_t>(state) == kImageStateHardCommitted) return KeskError();

    err = job->ReadIdxDataValidationInfo(IdxDbManager::Instance()->GetIndexPath());
    if (err.IsError()) return err.Push(IDX_HERE);
    // A request's job information carries no backup type unless its record gave one: the job's
    // committed image is then the one validated.
    const uint32_t imageId = job->GetBkpType() != 0
                                 ? common->GetImageId(jobId, orbinNumber, job->GetBkpType())
                                 : GetCommittedImageId(*common, jobId, orbinNumber);
    if (imageId == 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get image for job id [%llu], bkpType [%u], OrbinNumber [%u]",
                                       static_cast<unsigned long long>(jobId), job->GetBkpType(), orbinNumber);
    }

    VersionFilters_t filters(false);
    const std::vector<int64_t>& listed = request.get(Indexing::DataValidationReq::kValidAfiles);
    const std::vector<uint64_t> afileNumbers(listed.begin(), listed.end());
    err = GetAfileFilterFromValidAfiles(*common, imageId, orbinNumber, afileNumbers, filters.afileFilter.validAfiles);
    if (err.IsError()) return err.Push(IDX_HERE);
    m_logger.DebugLvl(3, caller, "Valid afiles [%s]", filters.afileFilter.validAfiles.getValidIds(" ").c_str());
    if (request.get(Indexing::DataValidationReq::kOpType) != 0) return KeskError();

    m_logger.DebugLvl(0, caller, "Performing extent validation for Job [%llu]",
                      static_cast<unsigned long long>(job->GetJobId()));
    Indexing::ExtentValidationInfo info(request.get(Indexing::DataValidationReq::kExtentValidationInfo).message());
    Indexing::ExtentValidationResp validated;
    err = ValidateExtents(cache, &info, props, filters, &validated);
    if (!validated.get(Indexing::ExtentValidationResp::kComponents).empty()) {
        response.set(Indexing::DataValidationResp::kExtentValidationResp, validated);
    }
    if (err.IsError()) {
        if (IsBlockLevelValidationRefusal(err)) {
            // Nothing was found wrong with the extents: the job stays readable.
            m_logger.DebugLvl(-1, caller, "Extents of job [%llu] not validated, image left unmarked: %s",
                              static_cast<unsigned long long>(job->GetJobId()), err.GetText().c_str());
        } else if (FXErrorUtil::GetErrNo(err) == kExtentsFailedValidation) {
            KeskError marked = MarkExtentValidationFailedForImage(*common, imageId);
            if (marked.IsError()) {
                m_logger.DebugLvl(-1, caller, "Failed to mark extent validation failed for image [%d]. Error [%s]",
                                  static_cast<int>(imageId), marked.GetText().c_str());
            }
        }
        return err;
    }
    m_logger.DebugLvl(2, caller, "Successfully validated extents for job [%llu]",
                      static_cast<unsigned long long>(job->GetJobId()));
    return KeskError();
}

KeskError IdxFSApp::ValidateReqwithDb(Utils::data_req& request) {
    CommonView* common = nullptr;
    KeskError err = OpenCommonView(common);
    if (err.IsError()) return err.Push(IDX_HERE);
    bool committed = false;
    ImageState state = static_cast<ImageState>(1);
    err = IsJobCommitted(request, committed, state);
    if (err.IsError()) return err;  // as the committed check answered it
    if (!committed) {
        const auto byJob = databrowse::BrowseAdvancedConfigBrowseByJob::CRef(request.browseByJob);
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Job [%lld] is not committed in the index",
                                       static_cast<long long>(byJob.get(databrowse::BrowseAdvancedConfigBrowseByJob::kJob)));
    }
    return KeskError();
}

}  // namespace I2
