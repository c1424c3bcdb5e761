// IdxFSApp: the image of a stream's job and its commit state, read from the common view, and the
// once-per-job decision whether the job is played out of order.
#include "base/Clock.h"
#include "core/IdxFSApp.h"
#include "framework/BackupJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/IndexTables.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

Indexing::JobInfo JobInfoOfStream(const Indexing::StreamInfo& stream) {
    Indexing::JobInfo job;
    job.set(Indexing::JobInfo::kJob, stream.get(Indexing::StreamInfo::kJob));
    job.set(Indexing::JobInfo::kJobType, stream.get(Indexing::StreamInfo::kBackupType));
    job.set(Indexing::JobInfo::kGuid, stream.get(Indexing::StreamInfo::kSubclientGuid));
    job.set(Indexing::JobInfo::kOrbinNo, stream.get(Indexing::StreamInfo::kOrbinNo));
    job.set(Indexing::JobInfo::kFlags, stream.get(Indexing::StreamInfo::kStreamOptions));
    return job;
}

// The image flags of imageId; false when there is no such image.
bool ImageFlags(CommonView& common, unsigned int imageId, uint32_t& flags) {
    ImageTableCursor* cursor = common.GetImageTable()->SearchByImageId(imageId, 0);
    if (cursor == nullptr || !cursor->IsOK()) return false;
    flags = cursor->GetFlags();
    return true;
}

}  // namespace

unsigned int IdxFSApp::GetImageId(Indexing::StreamInfo& stream) {
    CommonView* common = nullptr;
    // A common view that cannot be opened reads as "no image": the log is refused.
    if (OpenCommonView(common).IsError()) return 0;
    const Indexing::JobInfo job = JobInfoOfStream(stream);
    uint32_t imageId = 0;
    const uint32_t type = static_cast<uint32_t>(job.get(Indexing::JobInfo::kJobType)) & ~kBackupTypeAdmitIntoCommittedImage;
    KeskError err = common->GetOrCreateImage(static_cast<uint64_t>(job.get(Indexing::JobInfo::kJob)),
                                             static_cast<uint32_t>(job.get(Indexing::JobInfo::kOrbinNo)), type,
                                             static_cast<uint32_t>(Utils::Clock::Now()),
                                             job.get(Indexing::JobInfo::kGuid), imageId);
    return err.IsSuccess() ? imageId : 0;
}

bool IdxFSApp::isImageCommitted(unsigned int imageId, bool) {
    CommonView* common = nullptr;
    uint32_t flags = 0;
    if (OpenCommonView(common).IsError() || !ImageFlags(*common, imageId, flags)) return false;
    return (flags & kImageFlagCommitted) != 0;
}

bool IdxFSApp::isImageCommittedForCatalog(unsigned int imageId, bool) {
    CommonView* common = nullptr;
    uint32_t flags = 0;
    if (OpenCommonView(common).IsError() || !ImageFlags(*common, imageId, flags)) return false;
    return (flags & kImageFlagCommittedForCatalog) != 0;
}

KeskError IdxFSApp::CheckAndSetOutofOrderPlayback(BackupJobInfo* job) {
    if (job == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    if (job->GetOutOfOrderPlayback() >= 0) return KeskError();  // decided by an earlier log
    CommonView* common = nullptr;
    KeskError err = OpenCommonView(common);
    if (err.IsError()) return err.Push(IDX_HERE);

    // Out of order: a later job of the same installation and application is committed already.
    const uint64_t jobId = job->GetJobId();
    const std::string appGuid = job->GetAppGUID();
    bool outOfOrder = false;
    for (ImageTableCursor* cursor = common->GetImageTable()->ScanByJobOrbinNumberType(-1);
         cursor != nullptr && cursor->IsOK(); ++(*cursor)) {
        if (cursor->GetJobId() <= jobId) break;  // newest job first: nothing later remains
        if (cursor->GetOrbinNumber() == job->GetOrbinNumber() && cursor->GetAppGuid() == appGuid &&
            (cursor->GetFlags() & kImageFlagCommitted) != 0) {
            outOfOrder = true;
            break;
        }
    }
    job->SetOutOfOrderPlayback(outOfOrder);
    if (outOfOrder) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "Detected Out of order playback of job [%llu]",
                          static_cast<unsigned long long>(jobId));
    }
    return KeskError();
}

}  // namespace I2
