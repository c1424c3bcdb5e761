// ExtentView is the view of a component's block-level extents ("EXTENTVIEW"): the extent table and
// the extents' metadata. It lives in <database directory>/EXTENTVIEW/<component id>/ and keeps its
// tables in the database's store, sharing the common view's connection when handed it before open.
//
// Ownership: the caller owns the view; the common view is borrowed. Thread rules: one thread at a time.
#pragma once

#include "indexdb/DbView.h"
#include "indexdb/IndexTables.h"

namespace I2 {

class CommonView;

class ExtentView : public DbView {
public:
    ExtentView() : DbView(kDbViewExtent) {}

    void SetCommonView(CommonView* common) { m_common = common; }
    CommonView* GetCommonView() const { return m_common; }
    ExtentTable* GetExtentTable() { return &m_extents; }
    MetaDataTable* GetMetaDataTable() { return &m_metadata; }

protected:
    std::vector<CTreeTableBase*> Tables() override { return {&m_extents, &m_metadata}; }
    std::shared_ptr<IndexStore> SharedStore(const std::string& dbDir) const override;

private:
    CommonView* m_common = nullptr;
    ExtentTable m_extents;
    MetaDataTable m_metadata;
};

}  // namespace I2
