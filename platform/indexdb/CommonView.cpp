#include "indexdb/CommonView.h"

namespace I2 {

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

KeskError CommonView::GetSIValueForId(uint32_t id, std::string& text) {
    SITableCursor* cursor = m_names.SearchById(id, kCompareExact);
    if (!cursor->IsOK()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No name with id [%u]", id);
    text = cursor->GetValue();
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

KeskError CommonView::GetOrCreateAfileId(uint64_t afileNumber, uint32_t orbinNumber, uint32_t imageId,
                                         uint32_t& afileId) {
    if (GetAfileId(afileNumber, orbinNumber, afileId).IsSuccess()) return KeskError();
    ArchiveFileTableCursor* record = m_afiles.NewRecord();
    record->SetAfileNumber(afileNumber);
    record->SetOrbinNumber(orbinNumber);
    record->SetImageId(imageId);
    if (m_afiles.AddRecord() != kAddRecordAdded) return TableFailure(IDX_HERE, m_afiles, "add an archive file");
    afileId = record->GetAfileId();
    return KeskError();
}

KeskError CommonView::GetAfileNumberForAfileId(uint32_t afileId, uint64_t& afileNumber) {
    ArchiveFileTableCursor* cursor = m_afiles.SearchByAfileId(afileId, kCompareExact);
    if (!cursor->IsOK()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No archive file with id [%u]", afileId);
    afileNumber = cursor->GetAfileNumber();
    return KeskError();
}

uint32_t CommonView::GetMaxAFile() {
    ArchiveFileTableCursor* cursor = m_afiles.SearchByAfileId(0xFFFFFFFFu, kCompareNextDown);
    return cursor->IsOK() ? cursor->GetAfileId() : 0;
}

uint32_t CommonView::GetImageId(uint64_t jobId, uint32_t orbinNumber, uint32_t backupType) {
    ImageTableCursor* cursor = m_images.SearchByJobOrbinNumberType(jobId, orbinNumber, backupType, kCompareExact);
    return cursor->IsOK() ? cursor->GetImageId() : 0;
}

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

}  // namespace I2
