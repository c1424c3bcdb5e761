// How a node table made from now on stores the object GUIDs of its nodes. Nearly every node's
// object GUID is the one its path gives (an MD5 of the path, lowered for a view that ignores case):
// such a node stores no bytes, and a read derives the GUID from the node's parent folder path (the
// directory table) and its name. A GUID of any other origin is stored whole, and a node without one
// stores a single 0 byte. The rule of derivation (the delimiter, and whether case is folded) is
// fixed when the table is made and kept in the stored column's name, so every connection derives
// alike whatever view properties it opened with. Tables made before keep every GUID whole under
// "object_guid". Pure functions, and the SQL function idx_node_guid; thread-safe.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "base/KeskMD5.h"

struct sqlite3;
struct sqlite3_context;
struct sqlite3_value;

namespace I2 {

class IndexStore;

struct NodeGuidRule {
    char delimiter = '/';
    bool foldCase = false;
};

// The stored column name of a node table made under rule, and the rule an existing column's name
// tells (false: a column of whole GUIDs, or no object GUID column).
std::string NodeGuidColumnName(const NodeGuidRule& rule);
bool NodeGuidRuleOf(const std::string& columnName, NodeGuidRule& rule);

// The 16 bytes of path's object GUID, as text bytes or as the digest they are.
std::string PathGuidBytes(const std::string& path, bool foldCase, char delimiter);
KeskMD5::Digest PathGuidDigest(std::string_view path, bool foldCase, char delimiter);
// The object GUID that a node named name below the folder parentPath derives (parentIsNone: the
// node has no parent, it is a root, and its name is its path): PathGuidBytes of the node's path.
std::string DerivedNodeGuid(const NodeGuidRule& rule, bool parentIsNone, std::string_view parentPath,
                            std::string_view name);
KeskMD5::Digest DerivedNodeGuidDigest(const NodeGuidRule& rule, bool parentIsNone, std::string_view parentPath,
                                      std::string_view name);

// Offers digest as the MD5 of text (folded to lower case when foldCase) to the calling thread's
// next hashes of exactly that text: a digest worked out ahead on another thread (the reader of an
// action log) spares the playing thread its hash. A text that differs in any byte, or in folding,
// is hashed as before. REQUIRES: digest is that MD5.
void OfferPathDigest(std::string_view text, bool foldCase, const KeskMD5::Digest& digest);
// The same for the path of the folder the item lies in, kept beside the item's own: an item whose
// folder the items before it did not name (a job that changes a file here and there) hashes it
// too. An offer stands until the next one of its kind.
void OfferFolderPathDigest(std::string_view text, bool foldCase, const KeskMD5::Digest& digest);

// What a node row stores for its GUID guid (16 bytes, or empty for none) when derived is what the
// row would derive (null: the row derives none).
std::string StoredNodeGuid(const std::string& guid, const KeskMD5::Digest* derived);
// Whether guid holds exactly the bytes of digest.
inline bool GuidIsDigest(const std::string& guid, const KeskMD5::Digest& digest) {
    return guid.size() == digest.size() && std::memcmp(guid.data(), digest.data(), digest.size()) == 0;
}
// Whether stored bytes are a GUID to derive; any other than 16 bytes are none.
inline bool IsDerivedNodeGuid(const std::string& stored) { return stored.empty(); }
// Turns stored bytes into the GUID they hold, in place (empty for none); true when the GUID is to be
// derived instead. Version GUIDs are stored in the same form.
inline bool ReadStoredGuid(std::string& stored) {
    if (IsDerivedNodeGuid(stored)) return true;
    if (stored.size() != 16) stored.clear();
    return false;
}
// For the SQL functions that derive a GUID: gives the result of a stored GUID that is not derived
// (its 16 bytes, or null for none) and returns true; false for one to derive.
bool ResultOfStoredGuid(sqlite3_context* context, sqlite3_value* stored);

// The paths of a view's folders by node id, read from its directory table through one statement;
// the last path read is kept, since nodes of one folder come one after another. Thread rules: one
// thread at a time.
class FolderPaths {
public:
    void Reset(const std::string& directoryTable);
    // The path of the folder node (0: none), or null when it has no directory row (or the row
    // cannot be read); valid until the next call. REQUIRES: a path kept from before is still true
    // of what store sees (Forget otherwise).
    const std::string* PathOf(IndexStore& store, uint64_t node);
    void Forget() { m_known = false; }
    // The folder node's path is path.
    void Know(uint64_t node, const std::string& path) {
        if (m_known && m_node == node) return;
        m_node = node;
        m_path = path;
        m_known = true;
    }

private:
    std::string m_table;
    std::string m_sql;
    bool m_known = false;
    uint64_t m_node = 0;
    std::string m_path;
};

// The SQL expression of the object GUID of a node row: ref is the node table's name or alias in the
// statement, directoryTable the view's directory table. Null for a node without a GUID.
std::string NodeGuidExpression(const std::string& column, const NodeGuidRule& rule, const std::string& ref,
                               const std::string& directoryTable);

// Registers idx_node_guid(stored, parent, parentPath, name, delimiter, foldCase) on db, which
// NodeGuidExpression uses; SQLite's result code.
int RegisterNodeGuidFunction(sqlite3* db);

}  // namespace I2
