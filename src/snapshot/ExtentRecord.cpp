/*
 * Builds the restore record of one extent, forms its three-part sort key and stores both in the
 * sort cache in a single call.
 */
#include "snapshot/ExtentRecord.h"

#include "core/RestoreRecord.h"
#include "indexdb/TVarlenSortCache.h"

namespace I2 {

KeskError StoreExtentRecord(TVarlenSortCache& sorter, uint64_t afileNumber, uint32_t installationId, uint64_t offset,
                            uint64_t appSize) {
    RestoreRecord record;
    record.SetFlags(RestoreRecordFlags::kExtent | RestoreRecordFlags::kQualified);
    record.SetAfileId(afileNumber);
    record.SetAfileOffset(offset);
    record.SetOrbinId(installationId);
    record.SetAppSize(appSize);
    // The order of these three calls is the sort order: archive file first, then installation,
    // then offset. Swapping them would change the order in which the records come out.
    sorter.AddFieldToKey(afileNumber);
    sorter.AddFieldToKey(installationId);
    sorter.AddFieldToKey(offset);
    (void)sorter.FinishKey();  // a key that did not finish is refused by the store below
    const int stored = sorter.StoreCurrentKeywithVal(&record);
    // The cache's own code goes into the message only; the caller sees 22 whatever the cause.
    if (stored != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to add to sorter with error [%d] for afileId [%llu] offset [%llu]",
                                       stored, static_cast<unsigned long long>(afileNumber),
                                       static_cast<unsigned long long>(offset));
    }
    return KeskError();
}

}  // namespace I2
