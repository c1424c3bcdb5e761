/*
 * Turns names, ACL keys, archive file numbers and backup jobs into the numeric ids of their rows
 * in the name, archive file and image tables, and reads those rows back by id. The methods that
 * may add a row search by its natural key first, and take the new row's id from the record only
 * once the add has succeeded. Two small memories, one of ACL ids and one of the last archive file,
 * spare repeated searches; each carries the undo epoch it was filled in and is used only while
 * Remembers accepts that epoch.
 */
#include "indexdb/CommonView.h"

#include <memory>
#include "indexdb/IndexStore.h"

#include <algorithm>
#include <set>

namespace I2 {

// The exact search comes first, so asking again for a text gives the id it already has. When the
// add fails, id is left as the caller passed it.
KeskError CommonView::GenerateUniqueId(const std::string& text, uint32_t& id) {
    SITableCursor* cursor = m_names.SearchByValue(text, kCompareExact);
    if (cursor->IsOK()) {
        id = cursor->GetId();
        return KeskError();
    }
    SITableCursor* record = m_names.NewRecord();
    record->SetValue(text);
    if (m_names.AddRecord() != kAddRecordAdded) return TableFailure(IDX_HERE, m_names, "add a name");
    id = record->GetId();
    return KeskError();
}

// Puts a memory in front of GenerateUniqueId. The map is keyed by the bare sid, while the name
// table holds the text AclKeyText makes of it.
KeskError CommonView::GenerateAclId(const std::string& sid, uint32_t& id) {
    const uint64_t epoch = CurrentUndoEpoch();
    // The map holds ids of one epoch only: it is emptied before the lookup, so an id learnt under
    // another epoch is never handed out.
    if (epoch != m_aclIdsEpoch) {
        m_aclIds.clear();
        m_aclIdsEpoch = epoch;
    }
    if (Remembers(m_aclIdsEpoch)) {
        const auto known = m_aclIds.find(sid);
        if (known != m_aclIds.end()) {
            id = known->second;
            return KeskError();
        }
    }
    KeskError err = GenerateUniqueId(AclKeyText(sid), id);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (Remembers(m_aclIdsEpoch)) m_aclIds.emplace(sid, id);
    return KeskError();
}

// Only looks: an unknown sid gives error 2 and adds no row. It must build its key with AclKeyText
// as GenerateAclId does, or it would miss the rows added there.
KeskError CommonView::LookUpAclId(const std::string& sid, uint32_t& id) {
    SITableCursor* cursor = m_names.SearchByValue(AclKeyText(sid), kCompareExact);
    if (!cursor->IsOK()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No ACL id for [%s]", sid.c_str());
    id = cursor->GetId();
    return KeskError();
}

KeskError CommonView::GetSIValueForId(uint32_t id, std::string& text) {
    // Items walked newest first ask for their names by descending id.
    const bool descending = m_nameCursor.IsOK() && id < m_nameCursor.GetId();
    // The cursor stays where the last call left it, and the direction is judged from there:
    // standing at 90, a request for 89 seeks descending, one for 90 or 95 ascending.
    if (!m_names.SeekId(m_nameCursor, SITable::kById, id, descending)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No name with id [%u]", id);
    }
    text = m_nameCursor.GetValue();
    return KeskError();
}

KeskError CommonView::GetAfileId(uint64_t afileNumber, uint32_t orbinNumber, uint32_t& afileId) {
    ArchiveFileTableCursor* cursor = m_afiles.SearchByAfileOrbin(afileNumber, orbinNumber, kCompareExact);
    if (!cursor->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No archive file [%llu] of installation [%u]",
                                       static_cast<unsigned long long>(afileNumber), orbinNumber);
    }
    afileId = cursor->GetAfileId();
    return KeskError();
}

// The image id goes only into a row added here; an archive file already known keeps the image it
// has.
KeskError CommonView::GetOrCreateAfileId(uint64_t afileNumber, uint32_t orbinNumber, uint32_t imageId,
                                         uint32_t& afileId) {
    // Both number and installation must match, as the same file number may occur under another
    // installation.
    if (Remembers(m_lastAfile.epoch) && m_lastAfile.number == afileNumber && m_lastAfile.orbin == orbinNumber) {
        afileId = m_lastAfile.id;
        return KeskError();
    }
    if (GetAfileId(afileNumber, orbinNumber, afileId).IsError()) {
        ArchiveFileTableCursor* record = m_afiles.NewRecord();
        record->SetAfileNumber(afileNumber);
        record->SetOrbinNumber(orbinNumber);
        record->SetImageId(imageId);
        if (m_afiles.AddRecord() != kAddRecordAdded) return TableFailure(IDX_HERE, m_afiles, "add an archive file");
        afileId = record->GetAfileId();
    }
    m_lastAfile = KnownAfile{CurrentUndoEpoch(), afileNumber, orbinNumber, afileId};
    return KeskError();
}

KeskError CommonView::GetAfileNumberForAfileId(uint32_t afileId, uint64_t& afileNumber) {
    ArchiveFileTableCursor* cursor = m_afiles.SearchByAfileId(afileId, kCompareExact);
    if (!cursor->IsOK()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No archive file with id [%u]", afileId);
    afileNumber = cursor->GetAfileNumber();
    return KeskError();
}

// Searches downwards from the largest 32-bit id, which lands on the highest one present: with ids
// 3, 7 and 12 it gives 12. Without a row it gives 0.
uint32_t CommonView::GetMaxAFile() {
    ArchiveFileTableCursor* cursor = m_afiles.SearchByAfileId(0xFFFFFFFFu, kCompareNextDown);
    return cursor->IsOK() ? cursor->GetAfileId() : 0;
}

// Goes from the archive file to its image with cursors of its own, freed on return. The three
// results are written only when both rows are found.
KeskError CommonView::GetImageInfoForAFileId(uint32_t afileId, int& imageId, int& flags, int& order) {
    std::unique_ptr<ArchiveFileTableCursor> afile = m_afiles.NewCursor();
    m_afiles.Search(*afile, ArchiveFileTable::kById, {afileId}, kCompareExact);
    if (!afile->IsOK()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No archive file [%u]", afileId);
    std::unique_ptr<ImageTableCursor> image = m_images.NewCursor();
    m_images.Search(*image, ImageTable::kById, {afile->GetImageId()}, kCompareExact);
    if (!image->IsOK()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No image [%u] of archive file [%u]", afile->GetImageId(), afileId);
    imageId = static_cast<int>(image->GetImageId());
    flags = static_cast<int>(image->GetFlags());
    // The order is the image's end time, not a position in the table.
    order = static_cast<int>(image->GetEndTime());
    return KeskError();
}

// Gives 0 for no image, which GetOrCreateImage takes as the sign to add one.
uint32_t CommonView::GetImageId(uint64_t jobId, uint32_t orbinNumber, uint32_t backupType) {
    ImageTableCursor* cursor = m_images.SearchByJobOrbinNumberType(jobId, orbinNumber, backupType, kCompareExact);
    return cursor->IsOK() ? cursor->GetImageId() : 0;
}

// Job, installation and type identify the image. The start time and GUID are stored only in a new
// row and do not change an existing one.
KeskError CommonView::GetOrCreateImage(uint64_t jobId, uint32_t orbinNumber, uint32_t backupType, uint32_t startTime,
                                       const std::string& appGuid, uint32_t& imageId) {
    imageId = GetImageId(jobId, orbinNumber, backupType);
    if (imageId != 0) return KeskError();
    ImageTableCursor* record = m_images.NewRecord();
    record->SetJobId(jobId);
    record->SetOrbinNumber(orbinNumber);
    record->SetType(backupType);
    record->SetStartTime(startTime);
    record->SetAppGuid(appGuid);
    if (m_images.AddRecord() != kAddRecordAdded) return TableFailure(IDX_HERE, m_images, "add an image");
    imageId = record->GetImageId();
    return KeskError();
}

uint32_t CommonView::GetMaxImage() {
    ImageTableCursor* cursor = m_images.SearchByImageId(0xFFFFFFFFu, kCompareNextDown);
    return cursor->IsOK() ? cursor->GetImageId() : 0;
}

// Only command 3 may introduce an archive file; any other command on an unknown one gets error
// 1001. A known file is merged into its row whatever the command.
KeskError CommonView::HandleArchiveFile(uint32_t imageId, const ArchiveFileInfo& info, int commandType) {
    ArchiveFileTableCursor* record = m_afiles.SearchByAfileOrbin(info.afileNumber, info.orbinNumber, kCompareExact);
    if (!record->IsOK()) {
        if (commandType != 3) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Archive file [%llu] of installation [%u] is not known",
                                           static_cast<unsigned long long>(info.afileNumber), info.orbinNumber);
        }
        record = m_afiles.NewRecord();
        record->SetAfileNumber(info.afileNumber);
        record->SetOrbinNumber(info.orbinNumber);
        record->SetImageId(imageId);
        record->SetGroup(info.group);
        record->SetCreationTime(info.time);
        record->SetFlags(info.flags);
        if (info.hasOffset) record->SetValidOffset(info.offset);
        if (m_afiles.AddRecord() != kAddRecordAdded) return TableFailure(IDX_HERE, m_afiles, "add an archive file");
        return KeskError();
    }
    // An archive file first met through an item add has no image yet.
    if (record->GetImageId() == 0) record->SetImageId(imageId);
    // Flags only gather: a row with 1 that is reported with 2 ends with 3, and no bit is cleared
    // here.
    record->SetFlags(record->GetFlags() | info.flags);
    // Data once reported written stays valid: a smaller offset reported later does not shrink it.
    if (info.hasOffset && info.offset > record->GetValidOffset()) record->SetValidOffset(info.offset);
    if (record->UpdateRecord() != 0) return TableFailure(IDX_HERE, m_afiles, "update an archive file");
    return KeskError();
}

// Walks the images to collect those of the given jobs, then the archive files to pick those
// belonging to them. An empty job list selects nothing, and on failure the caller's list is left
// untouched.
KeskError CommonView::SelectAFilesForJobs(const std::vector<uint64_t>& jobIds, bool snap,
                                          std::vector<uint32_t>& afileIds) {
    std::set<uint32_t> images;
    auto image = m_images.NewCursor();
    m_images.ScanOrder(*image, ImageTable::kById, 0);
    for (; image->IsOK(); (*image)++) {
        if (std::find(jobIds.begin(), jobIds.end(), image->GetJobId()) != jobIds.end()) {
            images.insert(image->GetImageId());
        }
    }
    // The walk stops at the table's end and at a failed read alike; the error code tells them
    // apart, so a partial set of images is not taken for the whole.
    if (image->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_images, "read images");
    std::set<uint32_t> selected;
    auto afile = m_afiles.NewCursor();
    m_afiles.ScanOrder(*afile, ArchiveFileTable::kById, 0);
    for (; afile->IsOK(); (*afile)++) {
        // The flags are compared as a whole: a file with 3 counts as not snap, though it has the
        // bit of 2.
        const bool isSnap = afile->GetFlags() == 2;
        if (images.count(afile->GetImageId()) != 0 && isSnap == snap) selected.insert(afile->GetAfileId());
    }
    if (afile->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_afiles, "read archive files");
    // Replaces what the caller's list held; the set makes the ids ascending and free of
    // duplicates.
    afileIds.assign(selected.begin(), selected.end());
    return KeskError();
}

}  // namespace I2
