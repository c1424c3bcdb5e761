// Data aging on the common view: archive files marked aged, and what the host asks of them.
#include <map>
#include <set>

#include "indexdb/CommonView.h"
#include "indexdb/IndexStore.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

// The ids of the not yet aged archive files of number, of every installation.
KeskError UnagedAfilesOfNumber(ArchiveFileTable& afiles, uint64_t number, std::vector<uint32_t>& ids) {
    auto afile = afiles.NewCursor();
    // The order sorts by number, then installation, so matching on the first part alone lands on
    // the number's first row and the loop stops at the first row with another number. A number the
    // index lacks adds no ids and is no error.
    afiles.Search(*afile, ArchiveFileTable::kByAfileOrbin, {number}, kCompareFirstPart);
    for (; afile->IsOK() && afile->GetAfileNumber() == number; (*afile)++) {
        if ((afile->GetFlags() & kAfileFlagAged) != 0) continue;
        ids.push_back(afile->GetAfileId());
    }
    // The loop ends the same way after the last row and on a failed read; only the error code
    // tells a complete list from a cut-off one.
    if (afile->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, afiles, "read archive files");
    return KeskError();
}

}  // namespace

KeskError CommonView::AgeAfiles(Indexing::AfileTobackupSetGUID* request, uint32_t& aged,
                                std::vector<uint64_t>& invalidJobs) {
    if (request == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    const std::vector<int64_t> numbers = request->get(Indexing::AfileTobackupSetGUID::kAfileNumbers);
    IndexTransaction unit(GetStoreShared());
    KeskError err = unit.Begin();
    if (err.IsError()) return err.Push(IDX_HERE);

    std::vector<uint32_t> toAge;
    // The set drops repeated numbers. Nothing is marked until the next loop, so with 7, 7, 9 a
    // plain walk would collect the archive files of 7 twice and count them twice in aged.
    for (const int64_t number : std::set<int64_t>(numbers.begin(), numbers.end())) {
        err = UnagedAfilesOfNumber(m_afiles, static_cast<uint64_t>(number), toAge);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    for (const uint32_t id : toAge) {
        ArchiveFileTableCursor* afile = m_afiles.SearchByAfileId(id, kCompareExact);
        if (!afile->IsOK()) return TableFailure(IDX_HERE, m_afiles, "find an archive file to age");
        // ORed in, so that the record's other flags survive.
        afile->SetFlags(afile->GetFlags() | kAfileFlagAged);
        if (afile->UpdateRecord() != 0) return TableFailure(IDX_HERE, m_afiles, "age an archive file");
    }

    // A job is invalid once none of the archive files of any of its images is left unaged.
    std::map<uint32_t, uint64_t> jobOfImage;
    auto image = m_images.NewCursor();
    m_images.ScanOrder(*image, ImageTable::kById, 0);
    for (; image->IsOK(); (*image)++) jobOfImage[image->GetImageId()] = image->GetJobId();
    if (image->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_images, "read images");
    std::set<uint64_t> jobsWithAgedAfiles;
    std::set<uint64_t> jobsWithUnagedAfiles;
    auto afile = m_afiles.NewCursor();
    // Scanned after the marking and inside the same unit, so the flags set above already count
    // here.
    m_afiles.ScanOrder(*afile, ArchiveFileTable::kById, 0);
    for (; afile->IsOK(); (*afile)++) {
        auto job = jobOfImage.find(afile->GetImageId());
        // An archive file whose image is not in the table can be tied to no job, so it neither
        // makes a job invalid nor keeps one valid.
        if (job == jobOfImage.end()) continue;
        ((afile->GetFlags() & kAfileFlagAged) != 0 ? jobsWithAgedAfiles : jobsWithUnagedAfiles).insert(job->second);
    }
    if (afile->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_afiles, "read archive files");

    err = unit.Commit();
    if (err.IsError()) return err.Push(IDX_HERE);
    // The outputs are written only after the commit succeeded; on any error the caller's values
    // stay as they were.
    aged = static_cast<uint32_t>(toAge.size());
    invalidJobs.clear();
    // A job with one aged and one unaged archive file is in both sets and is left out; a job
    // without archive files is in neither. The set's order gives the increasing order.
    for (const uint64_t job : jobsWithAgedAfiles) {
        if (jobsWithUnagedAfiles.count(job) == 0) invalidJobs.push_back(job);
    }
    return KeskError();
}

KeskError CommonView::GetAfileNumList(Indexing::AfileTobackupSetGUID* request) {
    if (request == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    std::set<uint64_t> numbers;
    auto afile = m_afiles.NewCursor();
    m_afiles.ScanOrder(*afile, ArchiveFileTable::kById, 0);
    for (; afile->IsOK(); (*afile)++) numbers.insert(afile->GetAfileNumber());
    if (afile->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_afiles, "read archive files");
    // Replaces whatever numbers the request held; a number used by several installations appears
    // once.
    request->edit(Indexing::AfileTobackupSetGUID::kAfileNumbers).assign(numbers.begin(), numbers.end());
    return KeskError();
}

// First means first in the image id order, not the earliest start time. startTime is left
// untouched when no image qualifies.
KeskError CommonView::GetFirstCommitedFullJobStartTime(uint32_t& startTime) {
    auto image = m_images.NewCursor();
    m_images.ScanOrder(*image, ImageTable::kById, 0);
    for (; image->IsOK(); (*image)++) {
        if ((image->GetType() & kBackupTypeFullMask) == 0) continue;
        if ((image->GetFlags() & kImageFlagCommitted) == 0) continue;
        startTime = image->GetStartTime();
        return KeskError();
    }
    // Checked before the 2 below, so that a failed read is not taken for an index without a full
    // job.
    if (image->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_images, "read images");
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "The index holds no committed full job");
}

}  // namespace I2
