#include "indexdb/IndexTables.h"

#include <sqlite3.h>

#include "indexdb/IndexStore.h"

namespace I2 {

namespace {
constexpr ColumnType I = ColumnType::kInteger;
constexpr ColumnType B = ColumnType::kBlob;
constexpr ColumnType T = ColumnType::kText;
}  // namespace

VersionTable::VersionTable()
    : TypedTable(TableDef{"version",
                          {{"id", I}, {"node", I}, {"parent", I}, {"name_id", I}, {"afile", I}, {"offset", I},
                           {"app_size", I}, {"disk_size", I}, {"mtime", I}, {"ctime", I}, {"flags", I},
                           {"idx_flags", I}, {"order_by", I}, {"birth", I}, {"death", I}, {"guid", B}},
                          true,
                          {{"by_id", {0}}, {"by_node_order", {1, 12}}, {"by_parent", {2}},
                           {"by_afile", {4}, false, nullptr, true}, {"by_birth", {13}, false, nullptr, true},
                           {"by_death", {14}, false, "death != 0"}, {"by_mtime", {8, 0}}},
                          {VersionTableCursor::kNameId, VersionTableCursor::kNode, kNameIdOfNode},
                          // A file's size on disk is its size, and its change time most often its
                          // modification time.
                          {{VersionTableCursor::kDiskSize, VersionTableCursor::kAppSize, "disk_size_unless_app_size"},
                           {VersionTableCursor::kCtime, VersionTableCursor::kMtime, "ctime_unless_mtime"}}}) {}

VersionTable::~VersionTable() = default;

void VersionTable::ShareGuidSet(std::shared_ptr<RowGuidSet> set) {
    m_guids.Share(std::move(set));
    Reattached();
}

void VersionTable::Reattached() { m_guids.Attached(GetStore()); }

VersionTableCursor* VersionTable::SearchByVersionGuid(const char* guid, size_t size, int comparator) {
    VersionTableCursor* cursor = GetCursor();
    if (comparator != kCompareExact) {
        SetFailed(*cursor, FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "A version GUID is searched exactly, not by [%d]",
                                                   comparator));
        return cursor;
    }
    SearchByVersionGuid(*cursor, std::string(guid, size));
    return cursor;
}

void VersionTable::SearchByVersionGuid(VersionTableCursor& cursor, const std::string& guid) {
    IndexStore* store = GetStore();
    if (store == nullptr) return Search(cursor, kById, {uint64_t{0}}, kCompareExact);  // fails: not open
    uint64_t id = 0;
    KeskError err = m_guids.Find(*store, GetTableName(), guid, id);
    if (err.IsError()) return SetFailed(cursor, err.Push(IDX_HERE));
    if (id == 0) return SetNotFound(cursor);
    Search(cursor, kById, {id}, kCompareExact);
    // The set names a row by id; a rolled-back row's id may name another row until it hears of it.
    if (cursor.IsOK() && cursor.GetVersionGuid() != guid) SetNotFound(cursor);
}

NodeTable::NodeTable()
    : TypedTable(TableDef{"node",
                          {{"id", I}, {"parent", I}, {"name_id", I}, {"name", T, true}, {"object_guid", B},
                           {"is_folder", I}},
                          true,
                          {{"by_id", {0}}, {"by_parent_name", {1, 3}, true}},
                          {NodeTableCursor::kNameId, NodeTableCursor::kId, kNameIdOfNode},
                          {},
                          {NodeTableCursor::kObjectGuid, {NodeTableCursor::kParent, NodeTableCursor::kName}}}) {}

void NodeTable::ShareGuidSet(std::shared_ptr<RowGuidSet> set) {
    m_guids.Share(std::move(set));
    Reattached();
}

void NodeTable::Reattached() {
    m_guids.Attached(GetStore());
    // The view's directory table: this table's name with its own suffix replaced.
    const std::string& table = GetTableName();
    const std::string directories = table.substr(0, table.size() - std::string(GetDef().suffix).size()) + "directory";
    m_parentPaths.Reset(directories);
}

NodeTableCursor* NodeTable::SearchByObjectGuid(const char* guid, size_t size, int comparator) {
    NodeTableCursor* cursor = GetCursor();
    IndexStore* store = GetStore();
    if (comparator != kCompareExact) {
        SetFailed(*cursor, FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "An object GUID is searched exactly, not by [%d]",
                                                   comparator));
        return cursor;
    }
    if (store == nullptr) {
        Search(*cursor, kById, {uint64_t{0}}, kCompareExact);  // fails: not open
        return cursor;
    }
    const std::string wanted(guid, size);
    uint64_t id = 0;
    KeskError err = m_guids.Find(*store, GetTableName(), wanted, id);
    if (err.IsError()) {
        SetFailed(*cursor, err.Push(IDX_HERE));
        return cursor;
    }
    if (id == 0) {
        SetNotFound(*cursor);
        return cursor;
    }
    Search(*cursor, kById, {id}, kCompareExact);
    // The set names a row by id; a rolled-back row's id may name another row until it hears of it.
    if (cursor->IsOK() && cursor->GetObjectGuid() != wanted) SetNotFound(*cursor);
    return cursor;
}

std::string NodeTable::DerivedColumnName(bool caseSensitive, char delimiter) const {
    NodeGuidRule rule;
    rule.delimiter = delimiter;
    rule.foldCase = !caseSensitive;
    return NodeGuidColumnName(rule);
}

bool NodeTable::TakeDerivedColumnName(const std::string& name) { return NodeGuidRuleOf(name, m_guidRule); }

std::string NodeTable::DerivedStoredBytes(const CTreeCursorBase& cursor) {
    const std::string& guid = cursor.GetBytes(NodeTableCursor::kObjectGuid);
    if (guid.size() != 16) return StoredNodeGuid(guid, std::string());
    return StoredNodeGuid(guid, PathGuidOf(static_cast<uint32_t>(cursor.GetInt(NodeTableCursor::kParent)),
                                           cursor.GetBytes(NodeTableCursor::kName)));
}

bool NodeTable::ReadStoredBytes(std::string& bytes) {
    if (IsDerivedNodeGuid(bytes)) return true;
    if (bytes.size() != 16) bytes.clear();  // no GUID
    return false;
}

void NodeTable::DeriveBytes(const CTreeCursorBase& cursor, std::string& value) {
    value = PathGuidOf(static_cast<uint32_t>(cursor.GetInt(NodeTableCursor::kParent)),
                       cursor.GetBytes(NodeTableCursor::kName));
}

std::string NodeTable::PathGuidOf(uint32_t parent, const std::string& name) {
    if (parent == 0) return DerivedNodeGuid(m_guidRule, true, std::string_view(), name);
    IndexStore* store = GetStore();
    if (store == nullptr) return std::string();
    // Playback writes the children of one folder one after another: inside a transaction, the
    // folder's path stays known until a rollback may have freed its id.
    const uint64_t epoch = store->InTransaction() ? store->UndoEpoch() : UINT64_MAX;
    if (epoch == UINT64_MAX || epoch != m_pathsEpoch) m_parentPaths.Forget();
    m_pathsEpoch = epoch;
    const std::string* path = m_parentPaths.PathOf(*store, parent);
    if (path == nullptr) return std::string();  // no folder row: nothing to derive from
    return DerivedNodeGuid(m_guidRule, false, *path, name);
}

KeskError NodeTable::NoteObjectGuidGiven(uint32_t nodeId, const std::string& guid) {
    if (GetStore() == nullptr) return KeskError();
    KeskError err = m_guids.NoteGuidGiven(*GetStore(), GetTableName(), nodeId, guid);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError NodeTable::FindNames(const std::string& pattern, bool caseSensitive,
                               const std::function<void(uint32_t id, std::string_view name)>& found) {
    IndexStore* store = GetStore();
    if (store == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Table [%s] is not open", "node");
    sqlite3_stmt* stmt = nullptr;
    // The (parent, name) index holds both columns: the walk reads it, not the rows.
    KeskError err =
        store->Prepare("SELECT id, name FROM " + GetTableName() + " WHERE idx_name_matches(name, ?1, ?2)", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_text(stmt, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
    sqlite3_bind_int(stmt, 2, caseSensitive ? 1 : 0);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
        found(static_cast<uint32_t>(sqlite3_column_int64(stmt, 0)),
              std::string_view(name != nullptr ? name : "", static_cast<size_t>(sqlite3_column_bytes(stmt, 1))));
    }
    if (rc != SQLITE_DONE) err = store->SqlError(IDX_HERE, "find names");
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);  // the pattern is bound without a copy
    return err;
}

DirectoryTable::DirectoryTable()
    : TypedTable(TableDef{"directory",
                          {{"node", I}, {"parent", I}, {"path", T, true}},
                          true,
                          {{"by_node", {0}}, {"by_parent", {1}}, {"by_path", {2}, true}}}) {}

MetaDataTable::MetaDataTable()
    : TypedTable(TableDef{"metadata", {{"version", I}, {"value", B}}, true, {{"by_version", {0}}}}) {}

StubTable::StubTable()
    : TypedTable(TableDef{"stub",
                          {{"id", I}, {"version", I}, {"data_guid", B}, {"type", I}},
                          true,
                          {{"by_id", {0}}, {"by_version", {1}}, {"by_guid_id", {2, 0}},
                           {"by_type_guid_id", {3, 2, 0}}}}) {}

LocationTable::LocationTable()
    : TypedTable(TableDef{"location",
                          {{"version", I}, {"afile", I}, {"offset", I}, {"flags", I}},
                          false,
                          {{"by_version_afile_offset", {0, 1, 2}, true}}}) {}

FSExtentTable::FSExtentTable()
    : TypedTable(TableDef{"fs_extent",
                          {{"version", I}, {"extent_id", I}, {"afile", I}, {"offset", I}, {"flags", I},
                           {"backup_time", I}},
                          false,
                          {{"by_version_time", {0, 5}}}}) {}

ExtentTable::ExtentTable()
    : TypedTable(TableDef{"extent",
                          {{"id", I}, {"extent_id", I}, {"ord", I}, {"afile", I}, {"offset", I}, {"size", I},
                           {"backup_time", I}, {"flags", I}, {"crc", I}, {"extent_crc", B}, {"checksum", I},
                           {"metadata", B}},
                          true,
                          {{"by_id", {0}}, {"by_extent_order", {1, 2}}}}) {}

SITable::SITable()
    : TypedTable(TableDef{"si", {{"id", I}, {"value", T}}, true, {{"by_id", {0}}, {"by_value", {1}, true}}}) {}

ImageTable::ImageTable()
    : TypedTable(TableDef{"image",
                          {{"id", I}, {"job", I}, {"orbin", I}, {"start_time", I}, {"end_time", I}, {"flags", I},
                           {"type", I}, {"app_guid", B}, {"state", I}},
                          true,
                          {{"by_id", {0}}, {"by_job_orbin_type", {1, 2, 6}}}}) {}

ArchiveFileTable::ArchiveFileTable()
    : TypedTable(TableDef{"afile",
                          {{"id", I}, {"number", I}, {"grp", I}, {"image", I}, {"orbin", I}, {"flags", I},
                           {"idx_flags", I}, {"valid_offset", I}, {"creation_time", I}},
                          true,
                          {{"by_id", {0}}, {"by_number_orbin", {1, 4}, true}}}) {}

}  // namespace I2
