#include "indexdb/NodeObjectGuids.h"

#include <sqlite3.h>

#include <cctype>

#include "base/IdxUtils.h"
#include "base/KeskMD5.h"
#include "indexdb/IndexStore.h"
#include "indexdb/SqliteBytes.h"

namespace I2 {

namespace {

constexpr const char* kColumnPrefix = "object_guid_unless_path_";
constexpr const char* kFolded = "folded_";

// idx_node_guid(stored, parent, parentPath, name, delimiter, foldCase): the node's GUID, or null
// for none (also when a derived GUID's parent folder is missing, which no stored row allows).
void NodeGuidFunction(sqlite3_context* context, int, sqlite3_value** argv) {
    if (ResultOfStoredGuid(context, argv[0])) return;
    const bool parentIsNone = sqlite3_value_int64(argv[1]) == 0;
    if (!parentIsNone && sqlite3_value_type(argv[2]) == SQLITE_NULL) return sqlite3_result_null(context);
    NodeGuidRule rule;
    rule.delimiter = static_cast<char>(sqlite3_value_int(argv[4]));
    rule.foldCase = sqlite3_value_int(argv[5]) != 0;
    const std::string guid = DerivedNodeGuid(rule, parentIsNone, BytesOf(argv[2]), BytesOf(argv[3]));
    sqlite3_result_blob(context, guid.data(), static_cast<int>(guid.size()), SQLITE_TRANSIENT);
}

// A path text as its parts: head, then the delimiter when joined, then tail.
struct PathParts {
    std::string_view head;
    bool joined = false;
    char delimiter = 0;
    std::string_view tail;

    size_t Size() const { return head.size() + (joined ? 1 : 0) + tail.size(); }
    bool IsText(const std::string& text) const {
        return text.size() == Size() && text.compare(0, head.size(), head) == 0 &&
               (!joined || text[head.size()] == delimiter) &&
               text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }
    void WriteTo(std::string& text) const {
        text.assign(head);
        if (joined) text.push_back(delimiter);
        text.append(tail);
    }
};

// A text's digest a thread knows without hashing it again.
struct KnownDigest {
    bool known = false;
    bool folded = false;
    std::string text;
    KeskMD5::Digest digest{};

    bool Answers(const PathParts& path, bool foldCase) const {
        return known && folded == foldCase && path.IsText(text);
    }
};

// The digests the calling thread knows: the last it was told to keep, and the last offered to it
// for an item's path and for its folder's.
struct KnownDigests {
    KnownDigest kept;
    KnownDigest offered;
    KnownDigest offeredFolder;
    std::string unkept;  // the room of a text hashed and not kept
};

KnownDigests& ThreadsKnownDigests() {
    thread_local KnownDigests known;
    return known;
}

// The MD5 of a path text, folded to lower case when foldCase. Each thread keeps the last answer it
// was told to keep: playback hashes an item's path for its object GUID, and the node row it writes
// hashes the same path again, from the folder's path and the name, to store nothing for a GUID the
// path gives. A merge derives the GUIDs of many nodes, each once: those answers are not kept. The
// digest offered ahead for the item being played is kept apart, so that hashing its folder's path
// does not push it out. The path is compared with a known one part by part, and put together only
// to be hashed. The offered digests are asked first: playback asks three times for the path of the
// item it plays (its object GUID, its node row's, its version's) and once for its folder's, and a
// merge, which is offered none, loses only comparisons that the lengths mostly end.
KeskMD5::Digest DigestOfPath(const PathParts& path, bool foldCase, bool keep) {
    KnownDigests& known = ThreadsKnownDigests();  // the thread's object, found once
    if (known.offered.Answers(path, foldCase)) return known.offered.digest;
    if (known.offeredFolder.Answers(path, foldCase)) return known.offeredFolder.digest;
    if (known.kept.Answers(path, foldCase)) return known.kept.digest;
    KnownDigest& kept = known.kept;
    if (keep) kept.known = false;  // not an answer until whole
    std::string& text = keep ? kept.text : known.unkept;
    path.WriteTo(text);
    const KeskMD5::Digest digest = foldCase ? KeskMD5::OfFolded(text) : KeskMD5::Of(text);
    if (keep) {
        kept.digest = digest;
        kept.folded = foldCase;
        kept.known = true;
    }
    return digest;
}

std::string BytesOfDigest(const KeskMD5::Digest& digest) {
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

bool ResultOfStoredGuid(sqlite3_context* context, sqlite3_value* stored) {
    const std::string_view bytes = BytesOf(stored);
    if (bytes.empty()) return false;
    if (bytes.size() == 16) {
        sqlite3_result_blob(context, bytes.data(), 16, SQLITE_TRANSIENT);
    } else {
        sqlite3_result_null(context);
    }
    return true;
}

std::string NodeGuidColumnName(const NodeGuidRule& rule) {
    return kColumnPrefix + std::string(rule.foldCase ? kFolded : "") +
           std::to_string(static_cast<int>(static_cast<unsigned char>(rule.delimiter)));
}

bool NodeGuidRuleOf(const std::string& columnName, NodeGuidRule& rule) {
    const std::string prefix = kColumnPrefix;
    if (columnName.compare(0, prefix.size(), prefix) != 0) return false;
    std::string rest = columnName.substr(prefix.size());
    const std::string folded = kFolded;
    const bool foldCase = rest.compare(0, folded.size(), folded) == 0;
    if (foldCase) rest.erase(0, folded.size());
    if (rest.empty() || rest.size() > 3) return false;
    int code = 0;
    for (char c : rest) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        code = code * 10 + (c - '0');
    }
    if (code == 0 || code > 255) return false;
    rule.delimiter = static_cast<char>(static_cast<unsigned char>(code));
    rule.foldCase = foldCase;
    return true;
}

std::string PathGuidBytes(const std::string& path, bool foldCase, char delimiter) {
    return BytesOfDigest(PathGuidDigest(path, foldCase, delimiter));
}

KeskMD5::Digest PathGuidDigest(std::string_view path, bool foldCase, char delimiter) {
    PathParts whole;
    whole.head = path.substr(0, Utils::FixedLength(path, delimiter));
    return DigestOfPath(whole, foldCase, true);
}

std::string DerivedNodeGuid(const NodeGuidRule& rule, bool parentIsNone, std::string_view parentPath,
                            std::string_view name) {
    return BytesOfDigest(DerivedNodeGuidDigest(rule, parentIsNone, parentPath, name));
}

KeskMD5::Digest DerivedNodeGuidDigest(const NodeGuidRule& rule, bool parentIsNone, std::string_view parentPath,
                                      std::string_view name) {
    // The node's path as PathGuidBytes hashes it (this runs for every node a merge reads and every
    // node playback writes).
    PathParts path;
    path.tail = name;
    if (!parentIsNone) {
        path.head = parentPath;
        path.joined = parentPath.empty() || parentPath.back() != rule.delimiter;
        path.delimiter = rule.delimiter;
    }
    return DigestOfPath(path, rule.foldCase, false);
}

namespace {

void Offer(KnownDigest& offered, std::string_view text, bool foldCase, const KeskMD5::Digest& digest) {
    offered.text.assign(text);  // the thread's own room: what another thread made is not kept
    offered.folded = foldCase;
    offered.digest = digest;
    offered.known = true;
}

}  // namespace

void OfferPathDigest(std::string_view text, bool foldCase, const KeskMD5::Digest& digest) {
    Offer(ThreadsKnownDigests().offered, text, foldCase, digest);
}

void OfferFolderPathDigest(std::string_view text, bool foldCase, const KeskMD5::Digest& digest) {
    Offer(ThreadsKnownDigests().offeredFolder, text, foldCase, digest);
}

std::string StoredNodeGuid(const std::string& guid, const KeskMD5::Digest* derived) {
    if (guid.size() != 16) return std::string(1, '\0');
    return derived != nullptr && GuidIsDigest(guid, *derived) ? std::string() : guid;
}

void FolderPaths::Reset(const std::string& directoryTable) {
    m_table = directoryTable;
    m_sql = "SELECT path FROM " + directoryTable + " WHERE node = ?1";
    m_known = false;
}

const std::string* FolderPaths::PathOf(IndexStore& store, uint64_t node) {
    if (m_known && m_node == node) return &m_path;
    m_known = false;
    sqlite3_stmt* stmt = nullptr;
    if (store.PrepareReading(m_table, m_sql, stmt).IsError()) return nullptr;
    sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(node));
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        m_path.assign(ColumnBytes(stmt, 0));
        m_node = node;
        m_known = true;
    }
    sqlite3_reset(stmt);
    return m_known ? &m_path : nullptr;
}

std::string NodeGuidExpression(const std::string& column, const NodeGuidRule& rule, const std::string& ref,
                               const std::string& directoryTable) {
    return "idx_node_guid(" + ref + "." + column + ", " + ref + ".parent, (SELECT path FROM " + directoryTable +
           " WHERE node = " + ref + ".parent), " + ref + ".name, " +
           std::to_string(static_cast<int>(static_cast<unsigned char>(rule.delimiter))) + ", " +
           (rule.foldCase ? "1" : "0") + ")";
}

int RegisterNodeGuidFunction(sqlite3* db) {
    return sqlite3_create_function_v2(db, "idx_node_guid", 6, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                      nullptr, NodeGuidFunction, nullptr, nullptr, nullptr);
}

}  // namespace I2
