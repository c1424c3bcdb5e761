/*
 * Looks up a node's folder text, a node's object GUID and a version's metadata record by id,
 * writing the caller's string only when a row is found.
 */
#include "indexdb/TableView.h"

#include "indexdb/CommonView.h"

namespace I2 {

DBTreeTable::DBTreeTable() : TypedTable(Definition()) {}

DBVersionTable::DBVersionTable() : TypedTable(Definition()) {}

DBNodeTable::DBNodeTable() : TypedTable(Definition()) {}

// m_common is borrowed and stays null until SetCommonView is called; it is passed on unchecked.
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
    // A null pointer is the only sign of a miss here, so IsOK is not asked as in the lookups
    // above.
    const std::string* read = row->ValueRead();
    if (read == nullptr) return false;
    value = *read;
    return true;
}

}  // namespace I2
