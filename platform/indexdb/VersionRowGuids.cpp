/*
 * Works out the GUIDs of version rows that store none. There are two routes: SQL text from
 * VersionGuidExpression that calls VersionGuidFunction, and VersionGuidSources::Derive, which
 * reads the same tables with its own statements. Both fill a VersionGuidInputs and end in
 * DerivedVersionGuidDigest, so they must keep feeding it alike. That step first looks at a digest
 * offered earlier on the same thread and hashes only when the offer is for other values. Derive
 * yields nothing until Reset has named the tables, and the SQL function must be registered on a
 * connection before the expression is used there.
 */
#include "indexdb/VersionRowGuids.h"

#include <sqlite3.h>

#include <cctype>
#include <cstring>

#include "base/IdxUtils.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "indexdb/NodeObjectGuids.h"
#include "indexdb/SqliteBytes.h"

namespace I2 {

namespace {

constexpr const char* kColumnPrefix = "guid_unless_derived_with_jobs_of_";

// idx_version_guid(stored, parent, parentPath, name, mtime, job, appSize, flags): the version's
// GUID, or null for none (also when a derived GUID's node, parent folder or image is missing, which
// no stored row allows).
void VersionGuidFunction(sqlite3_context* context, int, sqlite3_value** argv) {
    if (ResultOfStoredGuid(context, argv[0])) return;
    // A scalar subquery that finds no row gives NULL, and sqlite3_value_int64 reads NULL as 0.
    // Without this check a missing node would pass for a root (parent 0) and a missing image for
    // job 0.
    if (sqlite3_value_type(argv[1]) == SQLITE_NULL || sqlite3_value_type(argv[5]) == SQLITE_NULL) {
        return sqlite3_result_null(context);
    }
    VersionGuidInputs inputs;
    inputs.parentIsNone = sqlite3_value_int64(argv[1]) == 0;
    if (!inputs.parentIsNone && sqlite3_value_type(argv[2]) == SQLITE_NULL) return sqlite3_result_null(context);
    inputs.parentPath = BytesOf(argv[2]);
    inputs.name = BytesOf(argv[3]);
    inputs.mtime = sqlite3_value_int64(argv[4]);
    inputs.job = static_cast<uint64_t>(sqlite3_value_int64(argv[5]));
    inputs.appSize = sqlite3_value_int64(argv[6]);
    inputs.flags = sqlite3_value_int64(argv[7]);
    const KeskMD5::Digest guid = DerivedVersionGuidDigest(inputs);
    // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, as guid is a local.
    sqlite3_result_blob(context, guid.data(), static_cast<int>(guid.size()), SQLITE_TRANSIENT);
}

}  // namespace

std::string VersionGuidColumnName(const std::string& imageTable) { return kColumnPrefix + imageTable; }

// Undoes VersionGuidColumnName, so the two must change together. imageTable is written only when
// the answer is true.
bool VersionGuidImageTableOf(const std::string& columnName, std::string& imageTable) {
    const size_t prefix = std::strlen(kColumnPrefix);
    if (columnName.compare(0, prefix, kColumnPrefix) != 0) return false;
    // Only a table name of the form "v<N>_image" is taken: it is named in SQL text.
    const std::string rest = columnName.substr(prefix);
    const std::string suffix = "_image";
    // "_image" has 6 characters, so a name needs at least 8: "v1_image" passes and "v_image" does
    // not. The length test comes first because the subtraction below would wrap on a shorter name.
    if (rest.size() <= suffix.size() + 1 || rest[0] != 'v' ||
        rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    for (size_t i = 1; i < rest.size() - suffix.size(); ++i) {
        // The cast matters: isdigit is undefined for a negative char, which a byte above 127 may
        // be.
        if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
    }
    imageTable = rest;
    return true;
}

bool VersionGuidTakesSize(int64_t flags) { return (static_cast<uint64_t>(flags) & VersionFlags::kFolder) == 0; }

std::string DerivedVersionGuid(const VersionGuidInputs& inputs) {
    const KeskMD5::Digest digest = DerivedVersionGuidDigest(inputs);
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

namespace {

// The version GUID last offered to the thread (OfferVersionGuidDigest).
struct OfferedVersionGuid {
    // Tells an empty slot from an offer whose fields all happen to be 0.
    bool known = false;
    VersionGuidOfObject of;
    KeskMD5::Digest guid{};
};

OfferedVersionGuid& ThreadsOfferedVersionGuid() {
    thread_local OfferedVersionGuid offered;
    return offered;
}

}  // namespace

KeskMD5::Digest DerivedVersionGuidDigest(const VersionGuidInputs& inputs) {
    // A version keeps its GUID when the end user erases it: the erase flag is left out, so that an
    // erase rewrites no stored GUID. No version is written with the flag; one erased before kept its
    // GUID whole, which reads as it was.
    // The agent names the path by its object GUID as made without case folding, with '/'.
    const VersionGuidOfObject of = VersionGuidOfRow(
        inputs.pathGuid != nullptr ? *inputs.pathGuid
                                   : DerivedNodeGuidDigest(NodeGuidRule{}, inputs.parentIsNone, inputs.parentPath, inputs.name),
        inputs.mtime, inputs.job, inputs.appSize, inputs.flags & ~int64_t{VersionFlags::kErased});
    const OfferedVersionGuid& offered = ThreadsOfferedVersionGuid();
    // The match covers every field that is hashed, so an offer left from another version is passed
    // over and costs only the comparison.
    if (offered.known && offered.of == of) return offered.guid;
    return VersionGuidDigestOf(of);
}

VersionGuidOfObject VersionGuidOfRow(const KeskMD5::Digest& objectGuid, int64_t mtime, uint64_t job, int64_t appSize,
                                     int64_t flags) {
    VersionGuidOfObject of;
    of.objectGuid = objectGuid;
    // Cut to the low 32 bits: 4294967297 becomes 1, and -1 becomes 4294967295.
    of.mtime = static_cast<uint32_t>(mtime);
    of.job = job;
    of.size = VersionGuidTakesSize(flags) ? static_cast<uint64_t>(appSize) : 0;
    of.flags = static_cast<uint64_t>(flags);
    return of;
}

KeskMD5::Digest VersionGuidDigestOf(const VersionGuidOfObject& of) {
    return Utils::VersionGuidDigest(of.objectGuid, std::string_view(), of.mtime, of.job, of.size, of.flags);
}

// Each thread has one slot. An offer stays there after use, until the thread's next offer replaces
// it.
void OfferVersionGuidDigest(const VersionGuidOfObject& of, const KeskMD5::Digest& guid) {
    OfferedVersionGuid& offered = ThreadsOfferedVersionGuid();
    offered.of = of;
    offered.guid = guid;
    offered.known = true;
}

std::string VersionGuidExpression(const std::string& column, const std::string& ref, const std::string& viewPrefix,
                                  const std::string& imageTable, const std::string& sizeColumn) {
    const std::string node = viewPrefix + "node";
    const std::string ofNode = " FROM " + node + " AS gn WHERE gn.id = " + ref + ".node)";
    // The arguments stand in the order VersionGuidFunction reads them. ofNode ends with the
    // parenthesis that closes the subquery opened before it. ref must not be gn, gd or gi: inside
    // the subqueries those aliases would hide the version row.
    return "idx_version_guid(" + ref + "." + column + ", (SELECT gn.parent" + ofNode + ", (SELECT gd.path FROM " + node +
           " AS gn JOIN " + viewPrefix + "directory AS gd ON gd.node = gn.parent WHERE gn.id = " + ref +
           ".node), (SELECT gn.name" + ofNode + ", " + ref + ".mtime, (SELECT gi.job FROM " + imageTable +
           " AS gi WHERE gi.id = " + ref + ".birth), " + ref + "." + sizeColumn + ", " + ref + ".flags)";
}

int RegisterVersionGuidFunction(sqlite3* db) {
    // The 8 lets VersionGuidFunction index argv up to 7 without looking at its argument count.
    return sqlite3_create_function_v2(db, "idx_version_guid", 8, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                      nullptr, VersionGuidFunction, nullptr, nullptr, nullptr);
}

void VersionGuidSources::Reset(const std::string& viewPrefix, const std::string& imageTable) {
    m_nodeTable = viewPrefix + "node";
    m_nodeSql = "SELECT parent, name FROM " + m_nodeTable + " WHERE id = ?1";
    m_imageTable = imageTable;
    m_jobSql = "SELECT job FROM " + imageTable + " WHERE id = ?1";
    m_paths.Reset(viewPrefix + "directory");
    // With this value the next Derive forgets whatever was read from the former tables, where the
    // same ids may mean other rows.
    m_epoch = UINT64_MAX;
    m_jobKnown = false;
}

bool VersionGuidSources::JobOf(IndexStore& store, uint64_t birth, uint64_t& job) {
    if (m_jobKnown && m_jobImage == birth) {
        job = m_job;
        return true;
    }
    sqlite3_stmt* stmt = nullptr;
    if (store.PrepareReading(m_imageTable, m_jobSql, stmt).IsError()) return false;
    sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(birth));
    const bool found = sqlite3_step(stmt) == SQLITE_ROW;
    // Only a row that was found is remembered; a missing image is asked for again each time.
    if (found) {
        m_job = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
        m_jobImage = birth;
        m_jobKnown = true;
        job = m_job;
    }
    sqlite3_reset(stmt);
    return found;
}

bool VersionGuidSources::NodeOf(IndexStore& store, uint64_t node, uint64_t& parent, std::string_view& name) {
    sqlite3_stmt* stmt = nullptr;
    if (store.PrepareReading(m_nodeTable, m_nodeSql, stmt).IsError()) return false;
    sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(node));
    const bool found = sqlite3_step(stmt) == SQLITE_ROW;
    if (found) {
        parent = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
        // SQLite's column bytes end with the reset below, so the name is copied and the caller's
        // view points at the copy.
        m_name.assign(ColumnBytes(stmt, 1));
        name = m_name;
    }
    sqlite3_reset(stmt);
    return found;
}

bool VersionGuidSources::Derive(IndexStore& store, uint64_t node, uint64_t birth, int64_t mtime, int64_t appSize,
                                int64_t flags, KeskMD5::Digest& guid, const KnownNodeOfVersion* known) {
    if (m_nodeSql.empty()) return false;
    // Outside a transaction other connections may change rows between calls, so nothing is kept.
    // Inside one, calls at epochs 4, 4 and 5 keep what is known for the second and drop it for the
    // third.
    const uint64_t epoch = store.InTransaction() ? store.UndoEpoch() : UINT64_MAX;
    if (epoch == UINT64_MAX || epoch != m_epoch) {
        m_paths.Forget();
        m_jobKnown = false;
    }
    m_epoch = epoch;
    uint64_t parent = 0;
    VersionGuidInputs inputs;
    const std::string* parentPath = nullptr;
    // A known node with another id is ignored and the row is read instead.
    if (known != nullptr && known->node == node) {
        parent = known->parent;
        inputs.name = known->name;
        parentPath = known->parentPath;
        inputs.pathGuid = known->pathGuid;
    } else if (!NodeOf(store, node, parent, inputs.name)) {
        return false;
    }
    if (!JobOf(store, birth, inputs.job)) return false;
    inputs.parentIsNone = parent == 0;
    if (!inputs.parentIsNone && inputs.pathGuid == nullptr) {
        const std::string* path = parentPath != nullptr ? parentPath : m_paths.PathOf(store, parent);
        if (path == nullptr) return false;  // no folder row: nothing to derive from
        // inputs holds only a view of the path, so the string must stay unchanged until the digest
        // is made below.
        inputs.parentPath = *path;
    }
    inputs.mtime = mtime;
    inputs.appSize = appSize;
    inputs.flags = flags;
    guid = DerivedVersionGuidDigest(inputs);
    return true;
}

}  // namespace I2
