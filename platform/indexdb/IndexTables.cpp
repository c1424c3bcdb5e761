#include "indexdb/IndexTables.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "indexdb/GuidKeyBlocks.h"
#include "indexdb/IndexStore.h"
#include "indexdb/NamePattern.h"
#include "indexdb/SqliteBytes.h"

namespace I2 {

VersionTable::VersionTable() : TypedTable(Definition()) {
    // A job appends its versions: the indexes by id, node and image take them at their end.
    HoldAddedRows();
}

VersionTable::~VersionTable() = default;

void VersionTable::ShareGuidSet(std::shared_ptr<RowGuidSet> set) {
    m_guids.Share(std::move(set));
    Reattached();
}

void VersionTable::Reattached() { m_guids.Attached(GetStore()); }

std::string VersionTable::DerivedColumnName(bool, char) const {
    // The jobs are read in SQL beside the version rows: only an image table of the same file serves.
    if (m_images == nullptr || !m_images->IsAttached() || m_images->GetStore() != GetStore()) return std::string();
    return VersionGuidColumnName(m_images->GetTableName());
}

bool VersionTable::TakeDerivedColumnName(const std::string& name) {
    std::string imageTable;
    if (!VersionGuidImageTableOf(name, imageTable)) return false;
    const std::string& table = GetTableName();
    m_sources.Reset(table.substr(0, table.size() - std::strlen(GetDef().suffix)), imageTable);
    return true;
}

bool VersionTable::DerivedGuidOf(const CTreeCursorBase& cursor, KeskMD5::Digest& guid) {
    IndexStore* store = GetStore();
    if (store == nullptr) return false;
    return m_sources.Derive(*store, static_cast<uint64_t>(cursor.GetInt(VersionTableCursor::kNode)),
                            static_cast<uint64_t>(cursor.GetInt(VersionTableCursor::kBirthImage)),
                            cursor.GetInt(VersionTableCursor::kMtime), cursor.GetInt(VersionTableCursor::kAppSize),
                            cursor.GetInt(VersionTableCursor::kFlags), guid, m_knownNode);
}

int VersionTable::AddRecordOfKnownNode(const KnownNodeOfVersion& node) {
    m_knownNode = &node;
    const int added = AddRecord();
    m_knownNode = nullptr;
    return added;
}

std::string VersionTable::DerivedStoredBytes(const CTreeCursorBase& cursor) {
    // Stored in the form of a node's GUID: nothing for a derived one, one 0 byte for none.
    const std::string& guid = cursor.GetBytes(VersionTableCursor::kGuid);
    KeskMD5::Digest derived;
    const bool derives = guid.size() == 16 && DerivedGuidOf(cursor, derived);
    return StoredNodeGuid(guid, derives ? &derived : nullptr);
}

bool VersionTable::ReadStoredBytes(std::string& bytes) { return ReadStoredGuid(bytes); }

void VersionTable::DeriveBytes(const CTreeCursorBase& cursor, std::string& value) {
    KeskMD5::Digest guid;
    if (!DerivedGuidOf(cursor, guid)) return value.clear();
    value.assign(reinterpret_cast<const char*>(guid.data()), guid.size());
}

bool VersionTable::DerivedValueTakes(const CTreeCursorBase& cursor, int column, uint64_t read) const {
    // The commit rewrites the size of every folder a job touched: a folder's GUID does not take its
    // size, so such a write need not derive the GUID (as read, nor as it would be stored) nor
    // write it. Without its flags read, the row may be a file's.
    constexpr uint64_t kFlags = uint64_t{1} << VersionTableCursor::kFlags;
    if (column == VersionTableCursor::kAppSize && (read & kFlags) != 0) {
        return VersionGuidTakesSize(cursor.GetInt(VersionTableCursor::kFlags));
    }
    return CTreeTableBase::DerivedValueTakes(cursor, column, read);
}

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
    KeskError err = m_guids.Find(*store, GetTableName(), RowWrites(), guid, m_guidCandidates);
    if (err.IsError()) return SetFailed(cursor, err.Push(IDX_HERE));
    // Lowest first, the first row with the GUID: the others have another GUID of its key, or are
    // rolled-back ids given to other rows since.
    for (uint64_t id : m_guidCandidates) {
        Search(cursor, kById, {id}, kCompareExact);
        if (cursor.IsOK() ? cursor.GetVersionGuid() == guid : cursor.GetErrorCode() == kCursorFailed) return;
    }
    SetNotFound(cursor);
}

std::string VersionTable::CompanionTablesSql() const { return GuidKeyBlocks::CreateSql(GetTableName()); }

KeskError VersionTable::NoteVersionAdded(uint64_t versionId, const std::string& guid) {
    if (GetStore() == nullptr) return KeskError();
    KeskError err = m_guids.NoteRowAdded(*GetStore(), GetTableName(), RowWrites(), versionId, guid);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

NodeTable::NodeTable() : TypedTable(Definition()) {
    HoldAddedRows();
}

void NodeTable::ShareGuidSet(std::shared_ptr<RowGuidSet> set) {
    m_guids.Share(std::move(set));
    Reattached();
}

void NodeTable::Reattached() {
    m_guids.Attached(GetStore());
    m_judged.transaction = 0;
    m_madeStored = PathGuidOfRow{};
    m_addedPathGuid = PathGuidOfRow{};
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
    KeskError err = m_guids.Find(*store, GetTableName(), RowWrites(), wanted, m_guidCandidates);
    if (err.IsError()) {
        SetFailed(*cursor, err.Push(IDX_HERE));
        return cursor;
    }
    // Lowest first, the first row with the GUID: the others have another GUID of its key, or are
    // rolled-back ids given to other rows since.
    for (uint64_t id : m_guidCandidates) {
        Search(*cursor, kById, {id}, kCompareExact);
        if (cursor->IsOK() ? cursor->GetObjectGuid() == wanted : cursor->GetErrorCode() == kCursorFailed) return cursor;
    }
    SetNotFound(*cursor);
    return cursor;
}

std::string NodeTable::CompanionTablesSql() const { return GuidKeyBlocks::CreateSql(GetTableName()); }

std::string NodeTable::DerivedColumnName(bool caseSensitive, char delimiter) const {
    NodeGuidRule rule;
    rule.delimiter = delimiter;
    rule.foldCase = !caseSensitive;
    return NodeGuidColumnName(rule);
}

bool NodeTable::TakeDerivedColumnName(const std::string& name) { return NodeGuidRuleOf(name, m_guidRule); }

std::string NodeTable::DerivedStoredBytes(const CTreeCursorBase& cursor) {
    const std::string& guid = cursor.GetBytes(NodeTableCursor::kObjectGuid);
    KeskMD5::Digest derived;
    const bool derives = guid.size() == 16 && PathGuidOf(static_cast<uint32_t>(cursor.GetInt(NodeTableCursor::kParent)),
                                                         cursor.GetBytes(NodeTableCursor::kName), derived);
    // A version's GUID hashes its node's path by the default rule: a GUID this table derives by
    // the same rule is that path's.
    const NodeGuidRule versions;
    m_madeStored.isPathGuid = derives && GuidIsDigest(guid, derived) && m_guidRule.foldCase == versions.foldCase &&
                              m_guidRule.delimiter == versions.delimiter;
    m_madeStored.guid = derived;
    return StoredNodeGuid(guid, derives ? &derived : nullptr);
}

bool NodeTable::ReadStoredBytes(std::string& bytes) { return ReadStoredGuid(bytes); }

void NodeTable::DeriveBytes(const CTreeCursorBase& cursor, std::string& value) {
    KeskMD5::Digest guid;
    if (!PathGuidOf(static_cast<uint32_t>(cursor.GetInt(NodeTableCursor::kParent)),
                    cursor.GetBytes(NodeTableCursor::kName), guid)) {
        return value.clear();
    }
    value.assign(reinterpret_cast<const char*>(guid.data()), guid.size());
}

void NodeTable::NoteFolderPath(uint32_t node, const std::string& path) {
    const IndexStore* store = GetStore();
    if (store == nullptr || !store->InTransaction()) return;
    if (m_pathsEpoch != store->UndoEpoch()) m_parentPaths.Forget();
    m_pathsEpoch = store->UndoEpoch();
    m_parentPaths.Know(node, path);
}

bool NodeTable::PathGuidOf(uint32_t parent, const std::string& name, KeskMD5::Digest& guid) {
    if (parent == 0) {
        guid = DerivedNodeGuidDigest(m_guidRule, true, std::string_view(), name);
        return true;
    }
    IndexStore* store = GetStore();
    if (store == nullptr) return false;
    // Playback writes the children of one folder one after another: inside a transaction, the
    // folder's path stays known until a rollback may have freed its id. A read snapshot sees no
    // change at all: the items of a page of one folder derive their GUIDs from one read of its path.
    // Snapshot serials and undo epochs both count up from 0, far below kPathsOfSnapshot.
    constexpr uint64_t kPathsOfSnapshot = uint64_t{1} << 63;
    const uint64_t snapshot = store->SnapshotSerial();
    const uint64_t epoch = store->InTransaction() ? store->UndoEpoch()
                           : snapshot != 0        ? snapshot | kPathsOfSnapshot
                                                  : UINT64_MAX;
    if (epoch == UINT64_MAX || epoch != m_pathsEpoch) m_parentPaths.Forget();
    m_pathsEpoch = epoch;
    const std::string* path = m_parentPaths.PathOf(*store, parent);
    if (path == nullptr) return false;  // no folder row: nothing to derive from
    guid = DerivedNodeGuidDigest(m_guidRule, false, *path, name);
    return true;
}

bool NodeTable::IsKnownAbsent(uint32_t parent, const std::string& name) const {
    const IndexStore* store = GetStore();
    if (store == nullptr || !store->InTransaction()) return false;
    const uint64_t transaction = store->TransactionSerial();
    const uint64_t lineage = store->WriterLineage();
    const uint64_t rowWrites = RowWrites();
    JudgedChild& judged = m_judged;
    if (judged.transaction == transaction && judged.lineage == lineage && judged.rowWrites == rowWrites &&
        judged.parent == parent && judged.name == name) {
        return judged.absent;
    }
    judged.transaction = 0;  // not an answer until whole
    judged.hash = AddedChildren::ChildHash(parent, name);
    judged.absent = m_added->IsKnownAbsent(lineage, rowWrites, parent, judged.hash);
    judged.lineage = lineage;
    judged.rowWrites = rowWrites;
    judged.parent = parent;
    judged.name.assign(name);
    judged.transaction = transaction;
    return judged.absent;
}

NodeTableCursor* NodeTable::SearchByParentName(uint32_t parent, const std::string& name, int comparator) {
    NodeTableCursor* cursor = SearchOrder(kByParentName, {parent, KeyValue(name)}, comparator);
    const IndexStore* store = GetStore();
    if (comparator != kCompareExact || cursor->IsOK() || cursor->GetErrorCode() != kCursorScanComplete ||
        store == nullptr || !store->InTransaction()) {
        return cursor;
    }
    // The search saw every row of the table the store sees, held ones too (written first, or
    // none of them under parent): the key is free until the table's next row write.
    JudgedChild& judged = m_judged;
    judged.transaction = 0;  // not an answer until whole
    judged.hash = AddedChildren::ChildHash(parent, name);
    judged.absent = true;
    judged.lineage = store->WriterLineage();
    judged.rowWrites = RowWrites();
    judged.parent = parent;
    judged.name.assign(name);
    judged.transaction = store->TransactionSerial();
    return cursor;
}

uint64_t NodeTable::ChildHashOf(uint32_t parent, const std::string& name) const {
    if (m_judged.transaction != 0 && m_judged.parent == parent && m_judged.name == name) return m_judged.hash;
    return AddedChildren::ChildHash(parent, name);
}

bool NodeTable::HeldKeyIsFree(const CTreeCursorBase& record) const {
    return IsKnownAbsent(static_cast<uint32_t>(record.GetInt(NodeTableCursor::kParent)),
                         record.GetBytes(NodeTableCursor::kName));
}

void NodeTable::RowAdded(const CTreeCursorBase& record) {
    // Every row added in a table that stores GUIDs as derived made its stored bytes just before;
    // in one that stores them whole, none did, and no GUID is told.
    m_addedPathGuid = m_madeStored;
    m_addedPathGuid.node = static_cast<uint32_t>(record.GetRowId());
    m_madeStored.isPathGuid = false;
    const IndexStore* store = GetStore();
    if (store == nullptr || !store->InTransaction()) return m_added->Forget();
    const int64_t parent = record.GetInt(NodeTableCursor::kParent);
    m_added->NoteAddedHash(store->WriterLineage(), RowWrites(), record.GetRowId(), parent,
                           ChildHashOf(static_cast<uint32_t>(parent), record.GetBytes(NodeTableCursor::kName)));
}

KeskError NodeTable::NoteObjectGuidGiven(uint32_t nodeId, const std::string& guid) {
    if (GetStore() == nullptr) return KeskError();
    KeskError err = m_guids.NoteGuidGiven(*GetStore(), GetTableName(), nodeId, guid);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError NodeTable::NoteNodeAdded(uint32_t nodeId, const std::string& objectGuid) {
    if (GetStore() == nullptr) return KeskError();
    KeskError err = m_guids.NoteRowAdded(*GetStore(), GetTableName(), RowWrites(), nodeId, objectGuid);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

namespace {

// A seek in the (parent, name) index costs about as much as stepping over 40 of its entries
// (measured over 10 million names, 16 KB pages): a walk folder by folder, one or two seeks each,
// pays where folders hold more children than this.
constexpr double kLeastChildrenPerFolderToSeek = 64;
// Below this many nodes a whole walk is short whichever way it goes: no sample is taken.
constexpr uint64_t kLeastNodesToSample = 4096;
constexpr uint64_t kSampledNodes = 32;
constexpr int kMostChildrenCounted = 256;

}  // namespace

KeskError NodeTable::FindNames(const std::string& pattern, bool caseSensitive, const DirectoryTable& folders,
                               const NameFound& found, NameWalk walk) {
    if (GetStore() == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Table [%s] is not open", "node");
    const NamePattern match(pattern, caseSensitive);
    bool byFolder = walk != NameWalk::kWhole && !match.Head().empty() && folders.GetStore() == GetStore() &&
                    NameIndexOrdersBy(caseSensitive);
    if (byFolder && walk == NameWalk::kChosen) {
        byFolder = GetHighestRowId() >= kLeastNodesToSample && ChildrenPerFolder() >= kLeastChildrenPerFolderToSeek;
    }
    KeskError err = byFolder ? FindNamesByFolder(match, caseSensitive, folders, found)
                             : FindNamesWhole(pattern, caseSensitive, found);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError NodeTable::FindNamesWhole(const std::string& pattern, bool caseSensitive, const NameFound& found) {
    IndexStore* store = GetStore();
    sqlite3_stmt* stmt = nullptr;
    // The (parent, name) index holds both columns: the walk reads it, not the rows.
    KeskError err =
        store->Prepare("SELECT id, name FROM " + GetTableName() + " WHERE idx_name_matches(name, ?1, ?2)", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_text(stmt, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
    sqlite3_bind_int(stmt, 2, caseSensitive ? 1 : 0);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        found(static_cast<uint32_t>(sqlite3_column_int64(stmt, 0)), ColumnBytes(stmt, 1));
    }
    if (rc != SQLITE_DONE) err = store->SqlError(IDX_HERE, "find names");
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);  // the pattern is bound without a copy
    return err;
}

namespace {

// The least text that sorts after every text starting with head, bytes compared unsigned; empty
// when there is none (head is all 0xFF bytes). Compared under NOCASE it may fold to a greater
// text, which widens the range by names that the match then turns away, never narrows it.
std::string PastHead(std::string_view head) {
    std::string past(head);
    while (!past.empty() && static_cast<unsigned char>(past.back()) == 0xFF) past.pop_back();
    if (!past.empty()) past.back() = static_cast<char>(static_cast<unsigned char>(past.back()) + 1);
    return past;
}

}  // namespace

// The index orders each folder's names by the case rule: the names that start with the head lie
// together in each folder, from (folder, head) on. One statement walks the folders (every parent
// has a directory row) and, for each, the range of its names that start with the head: SQLite
// seeks the range inside the one step, where a statement reset, bound and stepped again per folder
// cost about twice as much over 100,000 folders. CROSS JOIN keeps the folders outermost: the
// planner would otherwise walk the whole index and look up each entry's folder.
KeskError NodeTable::FindNamesByFolder(const NamePattern& match, bool caseSensitive, const DirectoryTable& folders,
                                       const NameFound& found) {
    IndexStore* store = GetStore();
    const std::string table = GetTableName();
    const std::string nameColumn = std::string("n.name COLLATE ") + (caseSensitive ? "BINARY" : "NOCASE");
    const std::string_view head = match.Head();
    const std::string past = PastHead(head);
    const std::string folderNode = folders.GetDef().columns[DirectoryTableCursor::kNode].name;
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT n.id, n.name FROM (SELECT 0 AS node UNION ALL SELECT " + folderNode + " FROM " +
                            folders.GetTableName() + ") AS d CROSS JOIN " + table + " AS n INDEXED BY " + table +
                            "_by_parent_name ON n.parent = d.node AND " + nameColumn + " >= ?1" +
                            (past.empty() ? "" : " AND " + nameColumn + " < ?2");
    KeskError err = store->Prepare(sql, stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_text(stmt, 1, head.data(), static_cast<int>(head.size()), SQLITE_STATIC);
    if (!past.empty()) sqlite3_bind_text(stmt, 2, past.data(), static_cast<int>(past.size()), SQLITE_STATIC);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const std::string_view name = ColumnBytes(stmt, 1);
        if (match.Matches(name)) found(static_cast<uint32_t>(sqlite3_column_int64(stmt, 0)), name);
    }
    if (rc != SQLITE_DONE) err = store->SqlError(IDX_HERE, "find names by folder");
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);  // the bounds are bound without a copy
    return err;
}

bool NodeTable::NameIndexOrdersBy(bool caseSensitive) {
    sqlite3_stmt* stmt = nullptr;
    if (GetStore()->Prepare("SELECT coll FROM pragma_index_xinfo(?1) WHERE name = 'name'", stmt).IsError()) {
        return false;
    }
    const std::string index = GetTableName() + "_by_parent_name";
    sqlite3_bind_text(stmt, 1, index.data(), static_cast<int>(index.size()), SQLITE_STATIC);
    bool agrees = false;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        const std::string collation(ColumnBytes(stmt, 0));
        agrees = sqlite3_stricmp(collation.c_str(), caseSensitive ? "BINARY" : "NOCASE") == 0;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return agrees;
}

double NodeTable::ChildrenPerFolder() {
    IndexStore* store = GetStore();
    const std::string table = GetTableName();
    sqlite3_stmt* parentOf = nullptr;
    sqlite3_stmt* children = nullptr;
    if (store->Prepare("SELECT parent FROM " + table + " WHERE id >= ?1 ORDER BY id LIMIT 1", parentOf).IsError() ||
        store->Prepare("SELECT count(*) FROM (SELECT 1 FROM " + table + " INDEXED BY " + table +
                           "_by_parent_name WHERE parent = ?1 LIMIT " + std::to_string(kMostChildrenCounted) + ")",
                       children)
            .IsError()) {
        return 0;
    }
    const uint64_t highest = GetHighestRowId();
    double inverses = 0;
    uint64_t sampled = 0;
    for (uint64_t i = 0; i < kSampledNodes; ++i) {
        sqlite3_reset(parentOf);
        sqlite3_bind_int64(parentOf, 1, static_cast<int64_t>(1 + highest * (2 * i + 1) / (2 * kSampledNodes)));
        if (sqlite3_step(parentOf) != SQLITE_ROW) continue;
        sqlite3_reset(children);
        sqlite3_bind_int64(children, 1, sqlite3_column_int64(parentOf, 0));
        const int64_t count = sqlite3_step(children) == SQLITE_ROW ? sqlite3_column_int64(children, 0) : 0;
        if (count <= 0) continue;
        inverses += 1.0 / static_cast<double>(count);
        ++sampled;
    }
    sqlite3_reset(parentOf);
    sqlite3_reset(children);
    return inverses > 0 ? static_cast<double>(sampled) / inverses : 0;
}

DirectoryTable::DirectoryTable() : TypedTable(Definition()) {}

MetaDataTable::MetaDataTable() : TypedTable(Definition()) {
    // A job's items mostly each carry metadata: their rows, keyed by their versions' ids, follow one
    // another at the table's end like the versions, and are written a batch at a time with them. A
    // row whose version's id is not the next one (a version without metadata came between) is
    // added at once.
    HoldAddedRows();
}

void MetaDataTable::Reattached() { m_values.Attached(GetTableName()); }

std::string MetaDataTable::DerivedColumnName(bool, char) const { return kSharedValueColumn; }

bool MetaDataTable::TakeDerivedColumnName(const std::string& name) { return name == kSharedValueColumn; }

std::string MetaDataTable::DerivedStoredBytes(const CTreeCursorBase& cursor) {
    const std::string& value = cursor.GetBytes(MetaDataTableCursor::kValue);
    IndexStore* store = GetStore();
    return store == nullptr ? std::string() : m_values.Stored(*store, value);
}

void MetaDataTable::DeriveBytes(const CTreeCursorBase& cursor, std::string& value) {
    IndexStore* store = GetStore();
    const std::string stored = std::move(value);
    KeskError err = store == nullptr
                        ? FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "Metadata read from a table not open")
                        : m_values.Read(*store, stored, value);
    if (err.IsSuccess()) return;
    // The caller reading the value learns of it from the cursor, which is no longer OK: an empty
    // value must not pass for the version's metadata.
    value.clear();
    SetFailed(const_cast<CTreeCursorBase&>(cursor), err.Push(IDX_HERE));
}

std::string MetaDataTable::CompanionTablesSql() const { return SharedValues::CreateSql(GetTableName()); }

StubTable::StubTable() : TypedTable(Definition()) {}

LocationTable::LocationTable() : TypedTable(Definition()) {}

FSExtentTable::FSExtentTable() : TypedTable(Definition()) {}

ExtentTable::ExtentTable() : TypedTable(Definition()) {}

SITable::SITable() : TypedTable(Definition()) {}

ImageTable::ImageTable() : TypedTable(Definition()) {}

ArchiveFileTable::ArchiveFileTable() : TypedTable(Definition()) {}

}  // namespace I2
