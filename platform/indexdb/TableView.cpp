#include "indexdb/TableView.h"

#include "indexdb/CommonView.h"

namespace I2 {

namespace {

constexpr ColumnType I = ColumnType::kInteger;
constexpr ColumnType B = ColumnType::kBlob;

TableDef RowTableDef(const char* suffix, const char* secondOrder, int secondColumn) {
    return TableDef{suffix,
                    {{"version", I}, {"node", I}, {"parent", I}, {"name_id", I}, {"afile", I}, {"offset", I},
                     {"flags", I}, {"idx_flags", I}},
                    true,
                    {{"by_version", {DBRowCursor::kVersion}}, {secondOrder, {secondColumn}}}};
}

}  // namespace

DBTreeTable::DBTreeTable() : TypedTable(RowTableDef("db_tree", "by_parent", DBRowCursor::kParent)) {}

DBVersionTable::DBVersionTable() : TypedTable(RowTableDef("db_version", "by_node", DBRowCursor::kNode)) {}

DBNodeTable::DBNodeTable()
    : TypedTable(TableDef{"db_node", {{"id", I}, {"object_guid", B}}, true, {{"by_id", {0}}}}) {}

std::shared_ptr<IndexStore> TableView::SharedStore(const std::string& dbDir) const {
    return StoreOfView(m_common, dbDir);
}

bool TableView::GetDirectoryPath(uint32_t nodeId, std::string& path) {
    DirectoryTableCursor* row = m_directories.SearchByNodeId(nodeId, kCompareExact);
    if (!row->IsOK()) return false;
    path = row->GetPath();
    return true;
}

bool TableView::GetObjectGuid(uint32_t nodeId, std::string& guid) {
    DBNodeTableCursor* row = m_nodes.SearchByNodeId(nodeId, kCompareExact);
    if (!row->IsOK()) return false;
    guid = row->GetObjectGuid();
    return true;
}

bool TableView::GetMetaDataVal(uint64_t versionId, std::string& value) {
    MetaDataTableCursor* row = m_metadata.SearchByVersionId(versionId, kCompareExact);
    const std::string* read = row->ValueRead();
    if (read == nullptr) return false;
    value = *read;
    return true;
}

}  // namespace I2
