// ExtentView is the view of a component's block-level extents ("EXTENTVIEW"): the extent table and
// the extents' metadata. It lives in <database directory>/EXTENTVIEW/<component id>/ and keeps its
// tables in the database's store, sharing the common view's connection when handed it before open.
//
// Ownership: the caller owns the view; the common view is borrowed. Thread rules: one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "indexdb/DbView.h"
#include "indexdb/ExtentValidator.h"
#include "indexdb/IndexTables.h"
#include "messages/KeskTypedMessage.h"

namespace Indexing {
class IdxLiveUpdateReq;
}

namespace I2 {

// Extent row, flag word (ExtentTableCursor::Flags): the extent's data can no longer be read from
// where the row says.
namespace ExtentRowFlags {
constexpr uint16_t kUnusable = 0x4000;
}

class CommonView;

// What an extent add stores of a block-level extent item.
struct ExtentNodeItem {
    uint32_t extentId = 0;
    uint64_t size = 0;
    uint64_t afileNumber = 0;
    uint32_t orbinNumber = 0;
    uint64_t offset = 0;
    uint64_t backupTime = 0;  // the extent's order
    int32_t crc = 0;
    std::string extentCrc;    // the 16-byte extent checksum, or empty
    std::string metadata;     // serialized metadata; empty for none
};

class ExtentView : public DbView {
public:
    ExtentView() : DbView(kDbViewExtent) {}

    void SetCommonView(CommonView* common) { m_common = common; }
    CommonView* GetCommonView() const { return m_common; }
    ExtentTable* GetExtentTable() { return &m_extents; }
    MetaDataTable* GetMetaDataTable() { return &m_metadata; }
    // Stores one extent row; its archive file is found (or made, without an image) in the common view.
    // REQUIRES: the view is open for write and was handed its common view.
    KeskError AddExtentNode(const ExtentNodeItem& item);
    ExtentValidator* GetExtentValidator() { return &m_validator; }
    // Compaction (see DbView): the copy's extents whose archive file is pruned go, with their
    // metadata rows. empty: no extent is left.
    KeskError compaction(const std::string& destDir, const Utils::BitMappedValue& pruned,
                         const Utils::BitMappedValue& kept, const std::set<uint32_t>& prunedAfiles, bool& empty,
                         bool isComponent) override;
    // Split (see DbView): the copy keeps the extents of the subclient's archive files, with their
    // metadata; the others' go. empty: no extent is left.
    KeskError split(const std::string& destDir, const Utils::BitMappedValue& afiles, bool& empty) override;
    // The extent update of a live update (ExtentViewLiveUpdate.cpp): every row of each extent id
    // the request lists is moved to the archive file and offset listed with it (update type 6), or
    // marked kUnusable (type 7). Rows are changed, never deleted. 22 for another update type.
    // REQUIRES: the view is open for write and was handed its common view.
    KeskError DoLiveUpdate(KeskCRef<Indexing::IdxLiveUpdateReq> request);

protected:
    std::vector<CTreeTableBase*> Tables() override { return {&m_extents, &m_metadata}; }
    std::shared_ptr<IndexStore> SharedStore(const std::string& dbDir) const override;

private:
    CommonView* m_common = nullptr;
    ExtentTable m_extents;
    MetaDataTable m_metadata;
    ExtentValidator m_validator{&m_extents};
};

}  // namespace I2
