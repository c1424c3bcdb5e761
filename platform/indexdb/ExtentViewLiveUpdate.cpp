#include <vector>

#include "base/IdxUtils.h"
#include "indexdb/CommonView.h"
#include "indexdb/ExtentView.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

constexpr int64_t kMoveExtents = 6;
constexpr int64_t kMarkExtentsUnusable = 7;

// Whether the numbers of an update fit the index's own: extent ids and installations are 32-bit,
// archive-file numbers and offsets never negative. Cut to fit, a number would name another extent
// or archive file.
bool FitsTheIndex(KeskCRef<Indexing::IdxExtentUpdate> update) {
    return Utils::FitsUint32(update.get(Indexing::IdxExtentUpdate::kExtentId)) &&
           Utils::FitsUint32(update.get(Indexing::IdxExtentUpdate::kOrbinNumber)) &&
           update.get(Indexing::IdxExtentUpdate::kAfileNumber) >= 0 &&
           update.get(Indexing::IdxExtentUpdate::kOffset) >= 0;
}

}  // namespace

KeskError ExtentView::DoLiveUpdate(KeskCRef<Indexing::IdxLiveUpdateReq> request) {
    if (!IsOpen() || m_common == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Extent view [%s] is not open", GetPath().c_str());
    }
    const int64_t type = request.get(Indexing::IdxLiveUpdateReq::kUpdateType);
    if (type != kMoveExtents && type != kMarkExtentsUnusable) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Update type [%lld] is not an extent update",
                                       static_cast<long long>(type));
    }
    for (auto update : request.get(Indexing::IdxLiveUpdateReq::kExtentUpdates)) {
        if (!FitsTheIndex(update)) {
            return FXErrorUtil::ErrorErrNo(
                IDX_HERE, 22, "Extent update of extent [%lld] names a number out of range: archive file [%lld], "
                "installation [%lld], offset [%lld]",
                static_cast<long long>(update.get(Indexing::IdxExtentUpdate::kExtentId)),
                static_cast<long long>(update.get(Indexing::IdxExtentUpdate::kAfileNumber)),
                static_cast<long long>(update.get(Indexing::IdxExtentUpdate::kOrbinNumber)),
                static_cast<long long>(update.get(Indexing::IdxExtentUpdate::kOffset)));
        }
        const uint32_t extentId = static_cast<uint32_t>(update.get(Indexing::IdxExtentUpdate::kExtentId));
        uint32_t afileId = 0;
        if (type == kMoveExtents) {
            KeskError err = m_common->GetOrCreateAfileId(
                static_cast<uint64_t>(update.get(Indexing::IdxExtentUpdate::kAfileNumber)),
                static_cast<uint32_t>(update.get(Indexing::IdxExtentUpdate::kOrbinNumber)), 0, afileId);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        // The rows are found first and changed after: a change never moves the walk that finds them.
        std::vector<uint64_t> rows;
        for (ExtentTableCursor* row = m_extents.SearchByExtentIdOrder(extentId, 0, kCompareNextUp);
             row->IsOK() && row->GetExtentId() == extentId; (*row)++) {
            rows.push_back(row->GetId());
        }
        for (uint64_t id : rows) {
            ExtentTableCursor* row = m_extents.SearchById(id, kCompareExact);
            if (!row->IsOK()) return TableFailure(IDX_HERE, m_extents, "find an extent");
            if (type == kMoveExtents) {
                row->SetAfileId(afileId);
                row->SetOffset(static_cast<uint64_t>(update.get(Indexing::IdxExtentUpdate::kOffset)));
            } else {
                row->SetFlags(static_cast<uint16_t>(row->GetFlags() | ExtentRowFlags::kUnusable));
            }
            if (row->UpdateRecord() != 0) return TableFailure(IDX_HERE, m_extents, "update an extent");
        }
    }
    return KeskError();
}

}  // namespace I2
