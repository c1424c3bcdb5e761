#include "indexdb/ExtentView.h"

#include "indexdb/CommonView.h"
#include "indexdb/IndexStore.h"

namespace I2 {

std::shared_ptr<IndexStore> ExtentView::SharedStore(const std::string& dbDir) const {
    return StoreOfView(m_common, dbDir);
}

KeskError ExtentView::AddExtentNode(const ExtentNodeItem& item) {
    if (!IsOpen() || m_common == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Extent view [%s] is not open", GetPath().c_str());
    }
    uint32_t afileId = 0;
    KeskError err = m_common->GetOrCreateAfileId(item.afileNumber, item.orbinNumber, 0, afileId);
    if (err.IsError()) return err.Push(IDX_HERE);
    ExtentTableCursor* record = m_extents.NewRecord();
    record->SetExtentId(item.extentId);
    record->SetOrder(item.backupTime);
    record->SetAfileId(afileId);
    record->SetOffset(item.offset);
    record->SetSize(item.size);
    record->SetBackupTime(item.backupTime);
    record->SetCrc(item.crc);
    record->SetExtentCrc(item.extentCrc);
    if (m_extents.AddRecord() != kAddRecordAdded) return TableFailure(IDX_HERE, m_extents, "add an extent");
    if (!item.metadata.empty()) {
        MetaDataTableCursor* meta = m_metadata.NewRecord();
        meta->SetVersionId(record->GetId());
        meta->SetValue(item.metadata);
        if (m_metadata.AddRecord() != kAddRecordAdded) return TableFailure(IDX_HERE, m_metadata, "add metadata");
    }
    return KeskError();
}

}  // namespace I2
