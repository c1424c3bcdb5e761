// TableView is the view of a database application's objects (view type 3, "TABLEVIEW"): each row
// names an object (a table, a file, another database object) by a name id (the common view's names)
// and a parent node id, and points to its data by archive file and offset. The database
// applications keep their rows in the DB tree table; the extended database application keeps
// versions of its table objects in the DB version table, with the object's node (and GUID, in the
// DB node table). The DB directory table gives a node's folder text, the DB metadata table a
// version's stored metadata record.
//
// This stand-in holds what the database formatters read; the database applications' own playback
// fills it when they are built (tests fill it through their fixture builder).
//
// Ownership: the caller owns the view; the common view is borrowed. Thread rules: one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "indexdb/DbView.h"
#include "indexdb/IndexTables.h"

namespace I2 {

class CommonView;

constexpr const char* kTableViewId = "TABLEVIEW";

// Table-view row, flag word (DBRowCursor::Flags). Bits 1 and 2 are shown as item flags 8 and 3 by
// the extended database application's items.
namespace TableRowFlags {
constexpr uint32_t kDirectory = 0x1;
constexpr uint32_t kFlag1 = 0x2;
constexpr uint32_t kFlag2 = 0x4;
}  // namespace TableRowFlags

// A row of the DB tree or DB version table.
class DBRowCursor : public DBRowColumns {
public:
    using DBRowColumns::DBRowColumns;
};

class DBTreeTableCursor : public DBRowCursor {
public:
    using DBRowCursor::DBRowCursor;
};

class DBVersionTableCursor : public DBRowCursor {
public:
    using DBRowCursor::DBRowCursor;
};

// ---- DB tree: the database applications' rows, by version id.
class DBTreeTable : public TypedTable<DBTreeTableCursor>, public DBTreeOrders {
public:
    DBTreeTable();
    DBTreeTableCursor* SearchByVersion(uint64_t versionId) { return SearchOrder(kByVersion, {versionId}, kCompareExact); }
    DBTreeTableCursor* SearchByParentNodeId(uint32_t parent, int comparator) {
        return SearchOrder(kByParent, {parent}, comparator);
    }
};

// ---- DB version: the extended database application's versions of table objects.
class DBVersionTable : public TypedTable<DBVersionTableCursor>, public DBVersionOrders {
public:
    DBVersionTable();
    DBVersionTableCursor* SearchByVersionId(uint64_t versionId, int comparator) {
        return SearchOrder(kByVersion, {versionId}, comparator);
    }
};

// ---- DB node: a table object's node and its object GUID (16 bytes).
class DBNodeTableCursor : public DBNodeColumns {
public:
    using DBNodeColumns::DBNodeColumns;
};

class DBNodeTable : public TypedTable<DBNodeTableCursor>, public DBNodeOrders {
public:
    DBNodeTable();
    DBNodeTableCursor* SearchByNodeId(uint32_t id, int comparator) { return SearchOrder(kById, {id}, comparator); }
};

class TableView : public DbView {
public:
    // extended: the view of the extended database application (its rows in the DB version table).
    explicit TableView(bool extended = false) : DbView(kDbViewTable), m_extended(extended) {}

    bool IsExtended() const { return m_extended; }
    void SetCommonView(CommonView* common) { m_common = common; }
    CommonView* GetCommonView() const { return m_common; }

    DBTreeTable* GetDBTreeTable() { return &m_tree; }
    DBVersionTable* GetDBVersionTable() { return &m_versions; }
    DBNodeTable* GetDBNodeTable() { return &m_nodes; }
    // Node id -> the folder text of the node.
    DirectoryTable* GetDBDirectoryTable() { return &m_directories; }
    // Version id -> the stored metadata record (binary IdxMetaData).
    MetaDataTable* GetDBMetaDataTable() { return &m_metadata; }

    // The folder text of a node; false when the directory table does not hold it.
    bool GetDirectoryPath(uint32_t nodeId, std::string& path);
    // The object GUID (16 bytes) of a node; false when the node table does not hold it.
    bool GetObjectGuid(uint32_t nodeId, std::string& guid);
    // The stored metadata record of a version; false when there is none.
    bool GetMetaDataVal(uint64_t versionId, std::string& value);

protected:
    std::vector<CTreeTableBase*> Tables() override {
        return {&m_tree, &m_versions, &m_nodes, &m_directories, &m_metadata};
    }
    std::shared_ptr<IndexStore> SharedStore(const std::string& dbDir) const override;

private:
    bool m_extended;
    CommonView* m_common = nullptr;
    DBTreeTable m_tree;
    DBVersionTable m_versions;
    DBNodeTable m_nodes;
    DirectoryTable m_directories;
    MetaDataTable m_metadata;
};

}  // namespace I2
