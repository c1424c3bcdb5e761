// How a version table made from now on stores its versions' GUIDs. Nearly every version's GUID is
// the one the agent makes from the version's path, modification time, job, size and flags: such a
// row stores no bytes, and a read derives the GUID from its node's row (the parent folder's path and
// the name), its birth image's job and its own columns. A GUID of any other origin is stored whole,
// and a version without one stores a single 0 byte (as node GUIDs are, NodeObjectGuids.h). The job
// is read from the common view's image table, which must live in the same file: its name is kept in
// the stored column's name, so every connection derives alike. Tables made before, and those of a
// view without a common view in its file, keep every GUID whole under "guid". Pure functions, the
// SQL function idx_version_guid, and VersionGuidSources; thread-safe except where said.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "indexdb/NodeObjectGuids.h"

struct sqlite3;

namespace I2 {

class IndexStore;

// The stored column name of a version table that reads jobs from imageTable, and the image table
// an existing column's name tells (false: a column of whole GUIDs, or no version GUID column).
std::string VersionGuidColumnName(const std::string& imageTable);
bool VersionGuidImageTableOf(const std::string& columnName, std::string& imageTable);

// What a version's GUID is made from, as its rows store it.
struct VersionGuidInputs {
    bool parentIsNone = false;     // its node is a root: the name is the path
    std::string_view parentPath;   // the path of its node's parent folder
    std::string_view name;         // its node's name
    int64_t mtime = 0;             // the version row's modification time (32 bits)
    uint64_t job = 0;              // the job of its birth image
    int64_t appSize = 0;           // the row's size: not used for a folder, whose size the commit rewrites
    int64_t flags = 0;             // the row's flag word
    // The object GUID of the node's path as the agent names it (DerivedNodeGuidDigest by the
    // default rule), when known: it spares hashing parentPath and name, which are then not read.
    const KeskMD5::Digest* pathGuid = nullptr;
};

// Whether the GUID of a version with this flag word takes its size: a folder's does not, since the
// commit rewrites a folder's size.
bool VersionGuidTakesSize(int64_t flags);

// The 16 bytes of the GUID a version of inputs derives, as text bytes or as the digest they are.
std::string DerivedVersionGuid(const VersionGuidInputs& inputs);
KeskMD5::Digest DerivedVersionGuidDigest(const VersionGuidInputs& inputs);

// The last step of that derivation: what is hashed with the object GUID of the version's path.
struct VersionGuidOfObject {
    KeskMD5::Digest objectGuid{};  // of the path as the agent names it: '/' between names, no folding
    uint64_t mtime = 0;
    uint64_t job = 0;
    uint64_t size = 0;
    uint64_t flags = 0;

    bool operator==(const VersionGuidOfObject&) const = default;
};
// What a version of a row's modification time, job, size and flag word hashes with objectGuid.
VersionGuidOfObject VersionGuidOfRow(const KeskMD5::Digest& objectGuid, int64_t mtime, uint64_t job, int64_t appSize,
                                     int64_t flags);
KeskMD5::Digest VersionGuidDigestOf(const VersionGuidOfObject& of);
// Offers guid to the calling thread's next derivations that come to exactly of (as
// OfferPathDigest does for paths): a GUID worked out ahead on another thread spares the hash.
// REQUIRES: guid is VersionGuidDigestOf(of).
void OfferVersionGuidDigest(const VersionGuidOfObject& of, const KeskMD5::Digest& guid);

// The node of a version as the version's writer knows it from rows of the node table it wrote or
// read in the store's current undo epoch: the node's parent and name exactly as its row holds them
// (a node's parent and name never change once written).
struct KnownNodeOfVersion {
    uint64_t node = 0;
    uint64_t parent = 0;
    std::string_view name;
    const std::string* parentPath = nullptr;  // as parent's folder row holds it; null: read it
    // The object GUID of the node's path as a version's GUID hashes it (VersionGuidInputs::pathGuid);
    // null: derive it from the path.
    const KeskMD5::Digest* pathGuid = nullptr;
};

// The name a version table made from now on keeps its size column under, a folder's size stored
// with a bit flipped (WidthKeptColumnDef); a table made before keeps "app_size". A derived GUID
// takes no folder's size, so either column serves the GUID's SQL as stored.
inline constexpr const char* kVersionSizeKeptWideColumn = "app_size_kept_wide_in_folders";

// The SQL expression of the GUID of a version row (null for none): ref is the version table's name
// or alias in the statement, viewPrefix the "v<N>_" of its view's tables, sizeColumn the name of its
// size column.
std::string VersionGuidExpression(const std::string& column, const std::string& ref, const std::string& viewPrefix,
                                  const std::string& imageTable, const std::string& sizeColumn);

// Registers idx_version_guid(stored, parent, parentPath, name, mtime, job, appSize, flags) on db,
// which VersionGuidExpression uses; SQLite's result code.
int RegisterVersionGuidFunction(sqlite3* db);

// Reads what a version row's GUID derives from beyond the row: its node's parent and name, the
// parent folder's path and its birth image's job. Inside a transaction the last folder's path and
// the last image's job stay known until a rollback may have given their ids to other rows (a job
// writes the versions of one image, folder by folder). Thread rules: those of the store it reads.
class VersionGuidSources {
public:
    void Reset(const std::string& viewPrefix, const std::string& imageTable);
    // The GUID of the version of node born in image birth with the row's own inputs, into guid;
    // false when the node, its parent folder or the image has no row (or cannot be read). A known
    // node of the same id spares the read of its row.
    bool Derive(IndexStore& store, uint64_t node, uint64_t birth, int64_t mtime, int64_t appSize, int64_t flags,
                KeskMD5::Digest& guid, const KnownNodeOfVersion* known = nullptr);

private:
    // The job of image birth into job; false when it has no row.
    bool JobOf(IndexStore& store, uint64_t birth, uint64_t& job);
    // The parent and name of node (the name valid until the next call); false when it has no row.
    bool NodeOf(IndexStore& store, uint64_t node, uint64_t& parent, std::string_view& name);

    std::string m_nodeTable;
    std::string m_nodeSql;
    std::string m_imageTable;
    std::string m_jobSql;
    FolderPaths m_paths;
    uint64_t m_epoch = UINT64_MAX;  // the undo epoch what is known was read in
    bool m_jobKnown = false;
    uint64_t m_jobImage = 0;
    uint64_t m_job = 0;
    std::string m_name;
};

}  // namespace I2
