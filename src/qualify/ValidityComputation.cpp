/*
 * Works out which archive files, images and jobs a request may read, by joining the image table
 * and the archive file table of the common view on the image id. GetValidAfileList applies the
 * time frame, the job filter and the archive file flags, and fills an AfileFilter. Its imageAfiles
 * map is the input of GetValidImageList, GetValidFullImages and FetchLatestSystemStateJobAfiles,
 * so the filter has to be filled before they are called. The last of these narrows the filters to
 * one job and can put a test to each candidate, such as the one HeldInComponents builds.
 */
#include "qualify/ValidityComputation.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/BitMappedValue.h"
#include "core/BackupTypes.h"
#include "core/IdxFSApp.h"
#include "core/ValidityParam.h"
#include "core/VersionFilters.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"

namespace I2 {

namespace {

// The fields the rules below need from one image, copied out so that they outlive the cursor. The
// application GUID is kept parsed, so that it can be compared and used as a map key.
struct ImageRow {
    uint64_t jobId = 0;
    uint32_t orbinNumber = 0;
    uint32_t startTime = 0;
    uint32_t endTime = 0;
    uint32_t flags = 0;
    uint32_t type = 0;
    BinGuidStr_t appGuid;
};

// Every image of the view by id. The image table is small (one row per job and backup type).
KeskError ReadImages(CommonView* view, std::map<uint32_t, ImageRow>& images) {
    ImageTable* table = view->GetImageTable();
    std::unique_ptr<ImageTableCursor> cursor = table->NewCursor();
    table->ScanOrder(*cursor, ImageTable::kById, 0);
    for (; cursor->IsOK(); ++*cursor) {
        ImageRow row;
        row.jobId = cursor->GetJobId();
        row.orbinNumber = cursor->GetOrbinNumber();
        row.startTime = cursor->GetStartTime();
        row.endTime = cursor->GetEndTime();
        row.flags = cursor->GetFlags();
        row.type = cursor->GetType();
        row.appGuid = AppGuidOfImage(cursor->GetAppGuid());
        // The map keeps the images in ascending id order, and GetLatestCycleJobInfoForBlkLvl
        // relies on that order to find where a cycle starts.
        images[cursor->GetImageId()] = row;
    }
    // A scan that stops short must fail: the archive files of an image missed here would look as
    // if they belonged to no job, and GetValidAfileList would silently drop them.
    if (cursor->GetErrorCode() != kCursorScanComplete) return TableFailure(IDX_HERE, *table, "scan the images");
    return KeskError();
}

// The job's end time decides, with both bounds included. A cycle time for the image's application
// can raise the lower bound but not reduce it: with fromTime 100 and cycle time 250, an image that
// ended at 200 is out, and one that ended at 250 is in if toTime allows.
bool ImageInTimeFrame(const ValidityParam_t& validity, const ImageRow& image) {
    if (image.endTime == 0) return false;  // the job has not ended: nothing of it is browsable yet
    uint64_t lower = validity.fromTime;
    auto cycle = validity.cycleTimes.find(image.appGuid);
    if (cycle != validity.cycleTimes.end() && cycle->second > 0 && static_cast<uint64_t>(cycle->second) > lower) {
        lower = static_cast<uint64_t>(cycle->second);
    }
    return image.endTime >= lower && image.endTime <= validity.toTime;
}

// Failed and aged archive files are refused unless validity admits them, each by its own switch.
// An empty copyAfiles means no restriction to a copy, not that nothing counts.
bool AfileCounts(const ValidityParam_t& validity, const ArchiveFileTableCursor& afile,
                 const std::set<unsigned int>& copyAfiles) {
    if ((afile.GetIdxFlags() & kAfileIdxFlagFailed) != 0 && !validity.failedLocations) return false;
    if ((afile.GetFlags() & kAfileFlagAged) != 0 && !validity.agedAfilesValid) return false;
    return copyAfiles.empty() || copyAfiles.count(afile.GetAfileId()) != 0;
}

// A filter with job id 0 admits every image. Otherwise the job id alone is not enough; orbinNumber
// must match as well.
bool MatchesJobFilter(const ValidityParam_t& validity, const ImageRow& image) {
    const JobIdFilter& filter = validity.jobFilter;
    return filter.jobId == 0 || (image.jobId == filter.jobId && image.orbinNumber == filter.orbinNumber);
}

}  // namespace

// Text that is not a valid GUID gives the default value and no error, so all images with such text
// fall under one application key.
BinGuidStr_t AppGuidOfImage(const std::string& text) {
    return BinGuidStr_t::IsValidText(text) ? BinGuidStr_t(text) : BinGuidStr_t();
}

KeskError ValidityComputation::GetValidAfileList(CommonView* view, const ValidityParam_t& validity, AfileFilter& out,
                                                 const std::set<unsigned int>& copyAfiles) {
    if (view == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    std::map<uint32_t, ImageRow> images;
    KeskError err = ReadImages(view, images);
    if (err.IsError()) return err.Push(IDX_HERE);

    // One past the highest id, so that this id has a bit too: a maximum of 500 asks for 501.
    // Widening before the addition keeps the largest 32-bit id from wrapping the size to 0. The
    // output is cleared only now, so a failure to read the images leaves it as it was.
    out.validAfiles.reset(uint64_t{view->GetMaxAFile()} + 1);
    out.imageAfiles.clear();
    out.snapAfileInfos.clear();
    ArchiveFileTable* table = view->GetArchiveFileTable();
    std::unique_ptr<ArchiveFileTableCursor> afile = table->NewCursor();
    table->ScanOrder(*afile, ArchiveFileTable::kById, 0);
    for (; afile->IsOK(); ++*afile) {
        auto image = images.find(afile->GetImageId());
        if (image == images.end()) continue;  // an archive file of no known job belongs to no browse
        if (!ImageInTimeFrame(validity, image->second) || !MatchesJobFilter(validity, image->second)) continue;
        if (!AfileCounts(validity, *afile, copyAfiles)) continue;
        out.validAfiles.setId(afile->GetAfileId());
        // An image gets an entry only with its first admitted archive file, so an image whose
        // archive files were all refused is absent from the map.
        out.imageAfiles[afile->GetImageId()].push_back(afile->GetAfileId());
        // A snapshot is known by when its job started and whose it is.
        if ((afile->GetFlags() & kAfileFlagSnapshot) != 0) {
            out.snapAfileInfos[afile->GetAfileId()] = SnapAfileInfo{image->second.startTime, image->second.appGuid};
        }
    }
    if (afile->GetErrorCode() != kCursorScanComplete) {
        return TableFailure(IDX_HERE, *table, "scan the archive files");
    }
    return KeskError();
}

// Applies no time frame, job filter or aged test: every archive file of the image counts unless it
// is flagged failed. An unknown imageId is no error; it gives success with no bit set and no entry
// in imageAfiles.
KeskError ValidityComputation::GetAfileFilterForImage(CommonView* view, uint32_t imageId, AfileFilter& out) {
    if (view == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    out.reset();
    out.validAfiles.reset(uint64_t{view->GetMaxAFile()} + 1);
    ArchiveFileTable* table = view->GetArchiveFileTable();
    std::unique_ptr<ArchiveFileTableCursor> afile = table->NewCursor();
    table->ScanOrder(*afile, ArchiveFileTable::kById, 0);
    for (; afile->IsOK(); ++*afile) {
        if (afile->GetImageId() != imageId || (afile->GetIdxFlags() & kAfileIdxFlagFailed) != 0) continue;
        out.validAfiles.setId(afile->GetAfileId());
        out.imageAfiles[imageId].push_back(afile->GetAfileId());
    }
    if (afile->GetErrorCode() != kCursorScanComplete) return TableFailure(IDX_HERE, *table, "scan the archive files");
    return KeskError();
}

KeskError ValidityComputation::GetValidImageList(CommonView* view, const ValidityParam_t& /*validity*/,
                                                 ImageFilter& out, const AfileFilter& afiles) {
    if (view == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    std::map<uint32_t, ImageRow> images;
    KeskError err = ReadImages(view, images);
    if (err.IsError()) return err.Push(IDX_HERE);

    out.validImages.reset(uint64_t{view->GetMaxImage()} + 1);
    out.jobs.clear();
    out.imageGuids.clear();
    for (const auto& [imageId, imageAfiles] : afiles.imageAfiles) {
        // An empty list must be passed over, because std::all_of answers true for an empty range
        // and would mark the job as live browse below.
        if (imageAfiles.empty()) continue;
        auto image = images.find(imageId);
        if (image == images.end()) continue;
        out.validImages.setId(imageId);
        out.imageGuids[imageId] = image->second.appGuid;
        // The first image of an application creates the entry and each later one overwrites the
        // fields set below. With images 3 and 7 of one application, the entry ends up describing
        // 7.
        JobInfo_t& job = out.jobs[image->second.appGuid];
        // The newest job of each application: images are walked by ascending id, which is the order
        // the jobs were indexed in.
        job.jobId = image->second.jobId;
        job.orbinNumber = image->second.orbinNumber;
        job.jobFlags = image->second.flags;
        job.imageId = imageId;
        job.isBlockLevel = (image->second.type & 0x40) != 0;
        // A job whose data the request may read only from snapshots is browsed live, from its
        // mount host; one with any copy on media is answered from the index.
        job.isLiveBrowse = std::all_of(imageAfiles.begin(), imageAfiles.end(), [&afiles](uint32_t afileId) {
            return afiles.snapAfileInfos.count(afileId) != 0;
        });
    }
    return KeskError();
}

KeskError ValidityComputation::GetValidFullImages(CommonView* view, const AfileFilter& afiles, FullImagesByApp& out) {
    if (view == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    std::map<uint32_t, ImageRow> rows;
    KeskError err = ReadImages(view, rows);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::map<uint32_t, size_t> afilesOfImage;
    ArchiveFileTable* table = view->GetArchiveFileTable();
    std::unique_ptr<ArchiveFileTableCursor> afile = table->NewCursor();
    table->ScanOrder(*afile, ArchiveFileTable::kById, 0);
    // Counts every archive file in the table, whatever its flags, to be held against the number
    // admitted. An image with 4 archive files of which 3 were admitted is left out below.
    for (; afile->IsOK(); ++*afile) ++afilesOfImage[afile->GetImageId()];
    if (afile->GetErrorCode() != kCursorScanComplete) return TableFailure(IDX_HERE, *table, "scan the archive files");
    // Cleared only after both tables were read to their end, so a failed scan leaves the caller's
    // earlier result in place.
    out.clear();
    for (const auto& [imageId, valid] : afiles.imageAfiles) {
        const auto row = rows.find(imageId);
        if (row == rows.end() || (row->second.type & kBackupTypeFullMask) == 0) continue;
        // A block-level job backs up volumes, not each file; and what a job with a failed or aged
        // archive file held cannot be told from what it left out.
        if ((row->second.type & kBackupTypeBlockLevel) != 0 || valid.size() != afilesOfImage[imageId]) continue;
        out[row->second.appGuid][imageId] = FullImageStart{row->second.startTime, row->second.jobId};
    }
    return KeskError();
}

KeskError ValidityComputation::GetLatestCycleJobInfoForBlkLvl(CommonView* view, const BinGuidStr_t& appGuid,
                                                              const Utils::BitMappedValue& images,
                                                              std::vector<blocklevel_info_t>& entries, bool tape) {
    if (view == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    std::map<uint32_t, ImageRow> rows;
    KeskError err = ReadImages(view, rows);
    if (err.IsError()) return err.Push(IDX_HERE);

    // Images with data of the asked kind: a copy on media, or a snapshot.
    std::set<uint32_t> withData;
    ArchiveFileTable* table = view->GetArchiveFileTable();
    std::unique_ptr<ArchiveFileTableCursor> afile = table->NewCursor();
    table->ScanOrder(*afile, ArchiveFileTable::kById, 0);
    for (; afile->IsOK(); ++*afile) {
        // The two comparisons together pick the kind: with tape true the archive files without the
        // snapshot flag count, with tape false only those that have it.
        if (((afile->GetFlags() & kAfileFlagSnapshot) == 0) == tape) withData.insert(afile->GetImageId());
    }
    if (afile->GetErrorCode() != kCursorScanComplete) return TableFailure(IDX_HERE, *table, "scan the archive files");

    // Points into rows, which must not change until the entries are built.
    std::vector<std::pair<uint32_t, const ImageRow*>> cycle;
    for (const auto& [imageId, row] : rows) {
        if (row.appGuid != appGuid || (row.type & kBackupTypeBlockLevel) == 0) continue;
        // Tested before the full image check below, so a full that is not in images, or has no
        // data of the asked kind, does not start a cycle. With usable images 4 (full), 5, 8 (full)
        // and 9, the entries are 8 and 9; if 8 has no such data, they are 4, 5 and 9. Without any
        // usable full, all usable images stay.
        if (!images.isIdSet(imageId) || withData.count(imageId) == 0) continue;
        // A full image starts a new cycle: what came before it is no longer the latest.
        if ((row.type & kBackupTypeFullMask) != 0) cycle.clear();
        cycle.emplace_back(imageId, &row);
    }
    entries.clear();
    for (const auto& [imageId, row] : cycle) {
        blocklevel_info_t entry;
        entry.imageId = imageId;
        entry.details.set(Dax::SnapJobDetails::kJobId, static_cast<int64_t>(row->jobId));
        entries.push_back(entry);
    }
    return KeskError();
}

// Gives one time for all the applications together: the latest end of a full image that ended by
// toTime. When none qualifies, time is 0 and the call still succeeds.
KeskError ValidityComputation::GetLastFullJobTime(CommonView* view, const std::set<BinGuidStr_t>& appGuids,
                                                  uint64_t toTime, uint64_t& time, bool includeAged) {
    if (view == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    std::map<uint32_t, ImageRow> images;
    KeskError err = ReadImages(view, images);
    if (err.IsError()) return err.Push(IDX_HERE);

    // A full image whose every archive file has aged out no longer starts a browsable cycle.
    std::set<uint32_t> imagesWithData;
    ArchiveFileTable* table = view->GetArchiveFileTable();
    std::unique_ptr<ArchiveFileTableCursor> afile = table->NewCursor();
    table->ScanOrder(*afile, ArchiveFileTable::kById, 0);
    for (; afile->IsOK(); ++*afile) {
        // One archive file that has not aged is enough to keep its image. An image without any
        // archive file is not inserted even with includeAged.
        if (includeAged || (afile->GetFlags() & kAfileFlagAged) == 0) imagesWithData.insert(afile->GetImageId());
    }
    time = 0;
    for (const auto& [imageId, image] : images) {
        if ((image.type & kBackupTypeFullMask) == 0 || image.endTime == 0 || image.endTime > toTime) continue;
        if (appGuids.count(image.appGuid) == 0 || imagesWithData.count(imageId) == 0) continue;
        if (image.endTime > time) time = image.endTime;
    }
    return KeskError();
}

// Narrows filters to the archive files of a single job, the newest that ended by toTime and passes
// the test. When there is none, the call succeeds with found false and the filters are not
// narrowed, so the caller must look at found.
KeskError ValidityComputation::FetchLatestSystemStateJobAfiles(CommonView* view, VersionFilters_t& filters,
                                                               uint64_t toTime, bool& found,
                                                               const SystemStateTest& holdsSystemState) {
    found = false;
    if (view == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    std::map<uint32_t, ImageRow> images;
    KeskError err = ReadImages(view, images);
    if (err.IsError()) return err.Push(IDX_HERE);

    // The newest end first; of two that ended together, the later image.
    std::vector<std::pair<uint32_t, uint32_t>> candidates;  // (end time, image id)
    for (const auto& [imageId, afiles] : filters.afileFilter.imageAfiles) {
        auto image = images.find(imageId);
        if (afiles.empty() || image == images.end() || image->second.endTime == 0) continue;
        if (image->second.endTime > toTime) continue;
        candidates.emplace_back(image->second.endTime, imageId);
    }
    // Sorting through reverse iterators puts the largest pair first: (800, 9), (900, 4), (900, 7)
    // becomes (900, 7), (900, 4), (800, 9).
    std::sort(candidates.rbegin(), candidates.rend());
    uint32_t latest = 0;
    for (const auto& candidate : candidates) {
        // Stays true when no test was given, so the newest candidate is then taken at once. With a
        // test, the search stops at the first job that passes, and older jobs are not asked about.
        bool holds = true;
        if (holdsSystemState) {
            err = holdsSystemState(filters.afileFilter.imageAfiles[candidate.second], holds);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        if (!holds) continue;
        found = true;
        latest = candidate.second;
        break;
    }
    if (!found) return KeskError();

    // Sized past the ids kept: an empty bitmap would admit every id.
    const std::vector<uint32_t> kept = filters.afileFilter.imageAfiles[latest];
    // Does not shrink the bitmap and leaves room for each id set below: a present size of 100, a
    // highest id of 119 in the view and a kept id of 130 give 131.
    uint64_t afileSize = std::max<uint64_t>(filters.afileFilter.validAfiles.getMaxSize(), uint64_t{view->GetMaxAFile()} + 1);
    for (uint32_t afile : kept) afileSize = std::max<uint64_t>(afileSize, uint64_t{afile} + 1);
    filters.afileFilter.validAfiles.reset(afileSize);
    for (uint32_t afile : kept) filters.afileFilter.validAfiles.setId(afile);
    // Cut down along with the bitmap so that the two agree; a later GetValidImageList on this
    // filter would otherwise still report the other jobs.
    filters.afileFilter.imageAfiles = {{latest, kept}};
    filters.imageFilter.validImages.reset(
        std::max<uint64_t>({filters.imageFilter.validImages.getMaxSize(), uint64_t{view->GetMaxImage()} + 1,
                            uint64_t{latest} + 1}));
    filters.imageFilter.validImages.setId(latest);
    return KeskError();
}

// The returned test holds a reference to app, so app must outlive it. It has its own copies of the
// view id and the component list, and its set of unopened components lasts from one call to the
// next, which is why the lambda is mutable.
ValidityComputation::SystemStateTest ValidityComputation::HeldInComponents(IdxFSApp& app, const std::string& viewId,
                                                                           std::vector<std::string> components,
                                                                           Asker asker) {
    // unopened: the components a request could not open, not tried again for older jobs.
    return [&app, viewId, components = std::move(components), asker, unopened = std::set<std::string>()](
               const std::vector<uint32_t>& afiles, bool& holds) mutable -> KeskError {
        holds = false;
        // Must come before the sizing below: for an empty list std::max_element returns the end
        // iterator, which may not be dereferenced.
        if (afiles.empty()) return KeskError();
        Utils::BitMappedValue wanted;
        wanted.reset(uint64_t{*std::max_element(afiles.begin(), afiles.end())} + 1);
        for (uint32_t afile : afiles) wanted.setId(afile);
        for (const std::string& component : components) {
            if (unopened.count(component) != 0) continue;
            FSView* view = nullptr;
            KeskError err = app.OpenFsView(viewId, component, view);
            // A request goes on with the remaining components, so its answer of false can also
            // mean that a component could not be opened. For a run, a failed open is an error.
            if (err.IsError() && asker == Asker::kRequest) {
                unopened.insert(component);
                continue;
            }
            if (err.IsError()) return err.Push(IDX_HERE);
            err = view->AnyAfileExists(wanted, holds);
            // Closed before the result of the look-up is checked, so that a run leaves no view
            // open when the look-up fails. For a request, the view stays open.
            if (asker == Asker::kRun) (void)app.CloseDbView(viewId, component);  // always success
            if (err.IsError()) return err.Push(IDX_HERE);
            if (holds) return KeskError();
        }
        return KeskError();
    };
}

}  // namespace I2
