#include "indexdb/FSViewSearch.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "indexdb/CTreeRowStore.h"
#include "indexdb/CommonView.h"
#include "indexdb/DamagedIndex.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "indexdb/QueryParser.h"
#include "indexdb/ResultSet.h"
#include "indexdb/SpareBuffers.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

// 16 bytes from 32 hex digits; dashes and braces around them are ignored. Empty when malformed.
std::string GuidBytes(const std::string& text) {
    std::string hex;
    for (char c : text) {
        if (c == '-' || c == '{' || c == '}') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::string();
        hex += c;
    }
    if (hex.size() != 32) return std::string();
    std::string bytes;
    for (size_t i = 0; i < 32; i += 2) bytes += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return bytes;
}

bool ParseNumber(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

enum class TermKind { kParent, kPath, kAncestor, kObjectGuid, kObjectGuidAncestor, kVersionGuid,
                      kVersionGuidAncestor, kVersionGuidParent, kAfile, kMountPoint, kFileName, kHasExtent,
                      kBlockLevelMetadata, kModificationTime, kSize, kDeleted, kFailed, kAccess, kUnknown };

TermKind KindOf(const std::string& field) {
    static const struct {
        const char* name;
        TermKind kind;
    } kFields[] = {
        {"l_parent", TermKind::kParent}, {"parent", TermKind::kParent}, {"l_path", TermKind::kPath},
        {"path", TermKind::kPath}, {"l_ancestor", TermKind::kAncestor}, {"ancestor", TermKind::kAncestor},
        {"object_guid", TermKind::kObjectGuid}, {"object_guid_ancestor", TermKind::kObjectGuidAncestor},
        {"version_guid", TermKind::kVersionGuid}, {"version_guid_ancestor", TermKind::kVersionGuidAncestor},
        {"version_guid_parent", TermKind::kVersionGuidParent}, {"afile", TermKind::kAfile},
        {"mountpoint", TermKind::kMountPoint}, {"filename", TermKind::kFileName},
        {"hasExtent", TermKind::kHasExtent}, {"bl_metadata_file", TermKind::kBlockLevelMetadata},
        {"mtime", TermKind::kModificationTime}, {"size", TermKind::kSize}, {"deleted", TermKind::kDeleted}, {"failed", TermKind::kFailed},
        {"access", TermKind::kAccess},
    };
    for (const auto& entry : kFields) {
        if (field == entry.name) return entry.kind;
    }
    return TermKind::kUnknown;
}

constexpr uint32_t kBlockLevelMetadataFlag = 1u << 31;
// The names of a name search's matches kept for the find's sort (FSView::KeepNodeNames).
constexpr size_t kMostNamesKept = 1000000;

// Rows of other folders a walk of a folder's run of children steps over before it leaves the rest
// to the parent order, beside a quarter of the children met.
constexpr uint64_t kMostRowsSteppedOverInRun = 64;

// The lowest and highest ids that may hold a version whose parent is parent (from its runs of ids,
// or the two ends of an older file's parent index); false when there is none or they could not be
// read.
bool ChildIdBounds(VersionTable& versions, uint32_t parent, uint64_t& first, uint64_t& last) {
    if (versions.GetStore() == nullptr) return false;
    int64_t lowest = 0;
    int64_t highest = 0;
    bool found = false;
    if (versions.IdBoundsOfValue(VersionTable::kByParent, parent, lowest, highest, found).IsError() || !found) {
        return false;
    }
    first = static_cast<uint64_t>(lowest);
    last = static_cast<uint64_t>(highest);
    return true;
}

// A matching version, with its order-by value: a walk newest first then orders the set unread.
void AddRow(const VersionTableCursor& row, ResultSet& result) { result.AddVersion(row.GetVersionId(), row.GetOrderBy()); }

// "true" or "false".
bool ParseTruth(const std::string& text, bool& value) {
    if (text != "true" && text != "false") return false;
    value = text == "true";
    return true;
}

// A condition on a number of the version row (a modification time, a size): "<n", "<=n", ">n",
// ">=n", "=n" or "!=n", n a signed decimal.
struct NumberCondition {
    std::string op;
    int64_t bound = 0;
    bool Holds(int64_t value) const {
        if (op == "<") return value < bound;
        if (op == "<=") return value <= bound;
        if (op == ">") return value > bound;
        if (op == ">=") return value >= bound;
        if (op == "!=") return value != bound;
        return value == bound;
    }
};

bool ParseNumberCondition(const std::string& text, NumberCondition& condition) {
    static const char* kOperators[] = {"<=", ">=", "!=", "<", ">", "="};
    for (const char* op : kOperators) {
        const size_t length = std::strlen(op);
        if (text.compare(0, length, op) != 0) continue;
        std::string digits = text.substr(length);
        const bool negative = !digits.empty() && digits[0] == '-';
        if (negative) digits.erase(0, 1);
        uint64_t magnitude = 0;
        if (!ParseNumber(digits, magnitude) || magnitude > 0x7FFFFFFFFFFFFFFFull) return false;
        condition.op = op;
        condition.bound = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        return true;
    }
    return false;
}

// Whether a security text ("id:T:ppp" entries joined by ';', T 'A' allow or 'D' deny) lets one of
// the ACL ids in: some id allowed and none denied. A text without entries, or a malformed one,
// lets nobody in.
bool SecurityTextAdmits(const std::string& text, const std::set<int64_t>& ids) {
    bool allowed = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        const std::string entry = text.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        const size_t colon = entry.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 2 >= entry.size() || entry[colon + 2] != ':') {
            return false;
        }
        char* parsedEnd = nullptr;
        const std::string idText = entry.substr(0, colon);
        const long long id = std::strtoll(idText.c_str(), &parsedEnd, 10);
        if (parsedEnd == nullptr || *parsedEnd != '\0') return false;
        if (ids.count(id) == 0) continue;
        if (entry[colon + 1] == 'D') return false;
        if (entry[colon + 1] == 'A') allowed = true;
    }
    return allowed;
}

bool IsTermOf(const QExpression* expression, TermKind kind) {
    const auto* term = dynamic_cast<const QTermExpression*>(expression);
    return term != nullptr && KindOf(term->GetField()) == kind;
}

// The operand of a chain that takes the folders a name match is restricted to: in an OR chain
// every operand (S AND (A OR B) is (S AND A) OR (S AND B)), in an AND chain the first operand or
// one joined by AND ((A AND_NOTIN B) AND S is (A AND S) AND_NOTIN B); -1 for none, 0 for the first,
// i + 1 for the i-th link.
int ReceiverOfBelowFolders(const QChainExpression& chain);

// Whether the expression's result is exactly the versions of one name term: the term alone, or
// the name matches below the folders of an ancestor term (one AND, nothing after it).
bool IsNameMatchesAlone(const QExpression* expression) {
    if (IsTermOf(expression, TermKind::kFileName)) return true;
    const auto* chain = dynamic_cast<const QChainExpression*>(expression);
    if (chain == nullptr || !IsTermOf(chain->GetFirst(), TermKind::kAncestor)) return false;
    const auto& links = chain->GetLinks();
    return links.size() == 1 && links[0].op == QOperator::kAnd && IsTermOf(links[0].operand.get(), TermKind::kFileName);
}

// Whether expression can be evaluated with its name matches restricted to folders: a name term,
// or a chain whose receiving operands can.
bool TakesBelowFolders(const QExpression* expression) {
    if (IsTermOf(expression, TermKind::kFileName)) return true;
    const auto* chain = dynamic_cast<const QChainExpression*>(expression);
    if (chain == nullptr) return false;
    if (!chain->IsOrChain()) return ReceiverOfBelowFolders(*chain) >= 0;
    if (!TakesBelowFolders(chain->GetFirst())) return false;
    for (const QChainExpression::Link& link : chain->GetLinks()) {
        if (!TakesBelowFolders(link.operand.get())) return false;
    }
    return true;
}

int ReceiverOfBelowFolders(const QChainExpression& chain) {
    if (TakesBelowFolders(chain.GetFirst())) return 0;
    const auto& links = chain.GetLinks();
    for (size_t i = 0; i < links.size(); ++i) {
        if (links[i].op == QOperator::kAnd && TakesBelowFolders(links[i].operand.get())) return static_cast<int>(i) + 1;
    }
    return -1;
}

}  // namespace

struct FSViewSearch::BelowFolders {
    std::set<uint32_t> folders;
    // Folders met on the way up from a match: whether they lead to one of folders.
    std::unordered_map<uint32_t, bool> leadsBelow;
    std::unordered_map<uint32_t, bool> mountPoints;
    std::unique_ptr<DirectoryTableCursor> directory;
};

void FSViewSearch::CollectFolders(const QTermExpression& term, BelowFolders& below) {
    for (const std::string& value : term.GetValue().items) {
        const uint32_t node = m_view->DirectoryExists(m_view->NormalizePath(value));
        if (node == 0) {
            m_missingPaths.insert(value);
            continue;
        }
        below.folders.insert(node);
    }
}

bool FSViewSearch::IsBelow(uint32_t parent, uint32_t node, BelowFolders& below) {
    auto isMountPoint = [&](uint32_t id) {
        auto known = below.mountPoints.find(id);
        if (known != below.mountPoints.end()) return known->second;
        const bool mountPoint = IsMountPoint(id);
        below.mountPoints.emplace(id, mountPoint);
        return mountPoint;
    };
    // A walk down from the folders skips an item that is a mount point, and does not enter a folder
    // that is one (unless it is one of the folders themselves).
    if (m_skipMountPoints && isMountPoint(node)) return false;
    if (!below.directory) below.directory = m_view->GetDirectoryTable()->NewCursor();
    std::vector<uint32_t> met;
    // Folder rows name their parents, however deep the tree; a folder met again on the way up
    // means a damaged chain that loops, and leads nowhere. Most walks end within a few steps at a
    // folder known already: only a long one keeps a set of the folders it met.
    constexpr size_t kShortWalk = 64;
    std::unordered_set<uint32_t> metOnALongWalk;
    bool leads = false;
    uint32_t at = parent;
    while (met.size() < kShortWalk || metOnALongWalk.insert(at).second) {
        if (below.folders.count(at) != 0) {
            leads = true;
            break;
        }
        auto known = below.leadsBelow.find(at);
        if (known != below.leadsBelow.end()) {
            leads = known->second;
            break;
        }
        met.push_back(at);
        if (m_skipMountPoints && isMountPoint(at)) break;
        m_view->GetDirectoryTable()->Search(*below.directory, DirectoryTable::kByNode, {at}, kCompareExact);
        if (!below.directory->IsOK() || below.directory->GetParentId() == at) break;
        at = below.directory->GetParentId();
    }
    for (uint32_t folder : met) below.leadsBelow[folder] = leads;
    return leads;
}

KeskError FSViewSearch::AddAccessMatches(const std::vector<std::string>& sids, ResultSet& result) {
    CommonView* common = m_view->GetCommonView();
    std::set<int64_t> ids;
    for (const std::string& sid : sids) {
        uint32_t id = 0;
        // A SID the index never met is named by no security text.
        if (common != nullptr && common->LookUpAclId(sid, id).IsSuccess()) ids.insert(static_cast<int32_t>(id));
    }
    if (ids.empty()) return KeskError();
    AddScanMatches(
        [&](VersionTableCursor& version) {
            std::string value;
            if (m_view->GetMetaDataVal(version.GetVersionId(), value).IsError()) return false;
            IdxMetadata::IdxMetaData metadata;
            if (metadata.UnserializeBinary(value.data(), value.size()) != 0) return false;
            if (!metadata.has(IdxMetadata::IdxMetaData::kSecurity)) return false;
            return SecurityTextAdmits(
                metadata.get(IdxMetadata::IdxMetaData::kSecurity).get(IdxMetadata::SecurityMetadata::kSecurity), ids);
        },
        result);
    return KeskError();
}

namespace {
std::atomic<uint64_t> g_evaluations{0};
std::atomic<bool> g_keepNameMatchRows{true};
}  // namespace

uint64_t FSViewSearch::EvaluationCount() { return g_evaluations.load(); }

void FSViewSearch::KeepNameMatchRows(bool keep) { g_keepNameMatchRows.store(keep); }

KeskError FSViewSearch::Evaluate(const QExpression* expression, ResultSet& result, IProgressCallback* progress) {
    g_evaluations.fetch_add(1);
    if (expression == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    if (m_view == nullptr || !m_view->IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View is not open");
    m_progress = progress;
    m_missingPaths.clear();
    if (m_keptRows != nullptr) m_keptRows->Clear();
    // Only for one parent term are the rows read whole exactly the result: other terms read fewer
    // columns, and a chain's operators would take rows out again.
    const auto* term = dynamic_cast<const QTermExpression*>(expression);
    m_keepingRows = m_keptRows != nullptr && term != nullptr && KindOf(term->GetField()) == TermKind::kParent;
    m_keepingNameMatches = m_keptRows != nullptr && g_keepNameMatchRows.load() && IsNameMatchesAlone(expression);
    try {
        ResultSet matches;
        KeskError err = EvaluateNode(expression, matches);
        if (err.IsError()) {
            if (m_keptRows != nullptr) m_keptRows->Clear();  // part of a result is no result
            return err.Push(IDX_HERE);
        }
        if (result.Empty() && result.IsSorted() && matches.IsSorted()) {
            // What Union would copy into an empty set, handed over instead: a folder's children
            // are a set of many ids, each with its order-by value.
            result = std::move(matches);
        } else {
            result.Union(matches);
        }
    } catch (const std::exception& e) {
        if (m_keptRows != nullptr) m_keptRows->Clear();
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Query evaluation failed: %s", e.what());
    }
    return KeskError();
}

KeskError FSViewSearch::EvaluateNode(const QExpression* expression, ResultSet& result, BelowFolders* below) {
    if (m_progress != nullptr && !m_progress->Callback()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "Query evaluation stopped");
    }
    if (auto term = dynamic_cast<const QTermExpression*>(expression)) return EvaluateTerm(*term, result, below);
    auto chain = dynamic_cast<const QChainExpression*>(expression);
    if (chain == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Unknown query expression");
    const auto& links = chain->GetLinks();
    // Which operands take below: all of an OR chain, one of an AND chain.
    const int receiver = below == nullptr ? -1 : chain->IsOrChain() ? -2 : ReceiverOfBelowFolders(*chain);
    auto belowFor = [&](int operand) { return receiver == -2 || receiver == operand ? below : nullptr; };
    size_t next = 0;
    KeskError err;
    BelowFolders folders;
    if (below == nullptr && IsTermOf(chain->GetFirst(), TermKind::kAncestor) && !links.empty() &&
        links[0].op == QOperator::kAnd && TakesBelowFolders(links[0].operand.get())) {
        // Everything below the folders AND name matches: the matches that lie below them.
        CollectFolders(*static_cast<const QTermExpression*>(chain->GetFirst()), folders);
        err = EvaluateNode(links[0].operand.get(), result, &folders);
        next = 1;
    } else {
        err = EvaluateNode(chain->GetFirst(), result, belowFor(0));
    }
    if (err.IsError()) return err.Push(IDX_HERE);
    for (; next < links.size(); ++next) {
        const QChainExpression::Link& link = links[next];
        ResultSet operand;
        err = EvaluateNode(link.operand.get(), operand, belowFor(static_cast<int>(next) + 1));
        if (err.IsError()) return err.Push(IDX_HERE);
        switch (link.op) {
            case QOperator::kAnd: result.Intersect(operand); break;
            case QOperator::kOr: result.Union(operand); break;
            case QOperator::kAndNotIn: result.Subtract(operand); break;
        }
    }
    return KeskError();
}

void FSViewSearch::AddVersionsOfNode(uint32_t node, ResultSet& result) {
    AddVersionsOfNodes({node}, result, nullptr, false);
}

void FSViewSearch::AddVersionsOfNodes(const std::vector<uint32_t>& nodes, ResultSet& result, BelowFolders* below,
                                      bool keep) {
    VersionTable* versions = m_view->GetVersionTable();
    auto cursor = versions->NewCursor();
    if (keep) {
        // Each row is read from the table beside its index entry: what the later walk would read
        // again by a search of its own per version.
        constexpr uint64_t kSearched = uint64_t{1} << VersionTableCursor::kId |
                                       uint64_t{1} << VersionTableCursor::kNode |
                                       uint64_t{1} << VersionTableCursor::kParent |
                                       uint64_t{1} << VersionTableCursor::kOrderBy;
        cursor->ReadOnlyColumnMask(m_keptColumns | kSearched);
        cursor->ReadBasesAlone(true);
    } else if (below == nullptr) {
        // Without folders to check, the node order's index holds all that is read.
        cursor->ReadOnlyColumns({VersionTableCursor::kId, VersionTableCursor::kOrderBy});
    } else {
        cursor->ReadOnlyColumns({VersionTableCursor::kId, VersionTableCursor::kParent, VersionTableCursor::kOrderBy});
    }
    for (uint32_t node : nodes) {
        // Within the node's key: its last version ends the search, where a search from it on read
        // the next node's first version too (with kept rows, a row of the table).
        versions->SearchWithinKey(*cursor, VersionTable::kByNodeOrderBy, {node}, false);
        for (; cursor->IsOK() && cursor->GetNodeId() == node; (*cursor)++) {
            if (below != nullptr && !IsBelow(cursor->GetParentId(), node, *below)) continue;
            AddRow(*cursor, result);
            if (keep) m_keptRows->Keep(*cursor);
        }
    }
}

void FSViewSearch::AddVersionsWithParent(uint32_t parent, ResultSet& result) {
    VersionTable* versions = m_view->GetVersionTable();
    auto cursor = versions->NewCursor();
    if (!m_keepingRows) {
        // The search reads each row from the table anyway (the parent index holds no other column).
        cursor->ReadOnlyColumns({VersionTableCursor::kId, VersionTableCursor::kNode, VersionTableCursor::kOrderBy});
        versions->Search(*cursor, VersionTable::kByParent, {parent}, kCompareExact);
        for (; cursor->IsOK() && cursor->GetParentId() == parent; (*cursor)++) {
            if (m_skipMountPoints && IsMountPoint(cursor->GetNodeId())) continue;
            AddRow(*cursor, result);
        }
        return;
    }
    // Kept rows cost the decoding of the columns kept, and of those the search itself reads.
    constexpr uint64_t kSearched = uint64_t{1} << VersionTableCursor::kId | uint64_t{1} << VersionTableCursor::kNode |
                                   uint64_t{1} << VersionTableCursor::kParent |
                                   uint64_t{1} << VersionTableCursor::kOrderBy;
    cursor->ReadOnlyColumnMask(m_keptColumns | kSearched);
    // The walk writes nothing: flags kept without the sizes stored against them.
    cursor->ReadBasesAlone(true);
    // The children of one folder, the whole result, kept for the session's later pages: gathered
    // first, so that the result is allocated at their number instead of grown to twice it.
    using Rows = std::vector<std::pair<uint64_t, uint64_t>>;
    Rows rows = SpareBuffers<Rows>::Take();
    // A job writes a folder's items one after another, so the children of a folder most often lie
    // in one run of version ids. Walked in the table's own order, a row costs about a third less
    // than through the parent order, whose every entry costs an index step and a seek from the
    // entry to its row. Rows of other folders inside the run are stepped over while they stay few
    // against the children met; past that, the rest is left to the parent order.
    uint64_t keptThrough = 0;  // every child up to this id is met
    const auto keep = [&] {
        rows.emplace_back(cursor->GetVersionId(), cursor->GetOrderBy());
        m_keptRows->Keep(*cursor);
    };
    // A page sorted by name asks for the name of every child, which lies in the child's node row:
    // read beside the versions, where the nodes of children written together follow each other,
    // and kept for the view's reads of this snapshot.
    KeptNodeNames names;
    const auto keepRun = [&] {
        uint64_t first = 0;
        uint64_t last = 0;
        if (!ChildIdBounds(*versions, parent, first, last)) return false;
        uint64_t others = 0;
        bool whole = true;
        const auto visit = [&](CTreeCursorBase&, const std::string_view* name) {
            if (cursor->GetParentId() != parent) {
                whole = ++others <= kMostRowsSteppedOverInRun + rows.size() / 4;
                return whole;
            }
            keptThrough = cursor->GetVersionId();
            if (m_skipMountPoints && IsMountPoint(cursor->GetNodeId())) return true;
            keep();
            // Only a name id that names the version's own node names the node's row.
            if (name != nullptr && cursor->GetNameId() == (cursor->GetNodeId() | kNameIdOfNode)) {
                names.Add(cursor->GetNodeId(), *name);
            }
            return true;
        };
        const bool readsNameIds = ((m_keptColumns | kSearched) >> VersionTableCursor::kNameId & 1) != 0;
        const bool read =
            readsNameIds && m_keepsNames && m_view->KeepsNodeNames()
                ? versions->VisitIdRange(*cursor, VersionTable::kById, first, last,
                                         {m_view->GetNodeTable(), VersionTableCursor::kNode, NodeTableCursor::kName},
                                         visit)
                : versions->VisitIdRange(*cursor, VersionTable::kById, first, last,
                                         [&](CTreeCursorBase& row) { return visit(row, nullptr); });
        // A failed read leaves the rest to the parent order.
        return read && whole;
    };
    if (!keepRun()) {
        // The parent order holds a folder's children by ascending id: those met in the run come first.
        versions->Search(*cursor, VersionTable::kByParent, {parent}, kCompareExact);
        for (; cursor->IsOK() && cursor->GetParentId() == parent; (*cursor)++) {
            if (cursor->GetVersionId() <= keptThrough) continue;
            if (m_skipMountPoints && IsMountPoint(cursor->GetNodeId())) continue;
            keep();
        }
    }
    result.AddVersions(rows);
    SpareBuffers<Rows>::Give(rows);
    if (!names.Empty()) m_view->KeepNodeNames(std::move(names));
}

bool FSViewSearch::IsMountPoint(uint32_t node) {
    VersionTable* versions = m_view->GetVersionTable();
    auto cursor = versions->NewCursor();
    cursor->ReadOnlyColumns({VersionTableCursor::kFlags});
    versions->Search(*cursor, VersionTable::kByNodeOrderBy, {node}, kCompareNextUp);
    for (; cursor->IsOK() && cursor->GetNodeId() == node; (*cursor)++) {
        if ((cursor->GetFlags() & VersionFlags::kMountPoint) != 0) return true;
    }
    return false;
}

KeskError FSViewSearch::AddVersionsBelow(uint32_t folder, ResultSet& result) {
    DirectoryTable* directories = m_view->GetDirectoryTable();
    // A folder row has one parent, so a sound tree meets each folder once on the way down; one met
    // again means folder rows that name each other as parents, which no walk down would leave.
    std::unordered_set<uint32_t> met{folder};
    std::vector<uint32_t> pending{folder};
    while (!pending.empty()) {
        uint32_t current = pending.back();
        pending.pop_back();
        AddVersionsWithParent(current, result);
        auto cursor = directories->NewCursor();
        directories->Search(*cursor, DirectoryTable::kByParent, {current}, kCompareExact);
        for (; cursor->IsOK() && cursor->GetParentId() == current; (*cursor)++) {
            if (cursor->GetNodeId() == current) continue;
            if (m_skipMountPoints && IsMountPoint(cursor->GetNodeId())) continue;
            if (!met.insert(cursor->GetNodeId()).second) {
                return DamagedIndexError(IDX_HERE, m_view->GetStore()->GetDbDir(),
                                         "the parents of folder [" + std::to_string(cursor->GetNodeId()) + "] loop");
            }
            pending.push_back(cursor->GetNodeId());
        }
    }
    return KeskError();
}

uint32_t FSViewSearch::NodeOfVersionGuid(const std::string& guidText) {
    std::string guid = GuidBytes(guidText);
    if (guid.empty()) return 0;
    VersionTableCursor* cursor = m_view->GetVersionTable()->SearchByVersionGuid(guid.data(), guid.size(), kCompareExact);
    return cursor->IsOK() ? cursor->GetNodeId() : 0;
}

void FSViewSearch::AddScanMatches(const std::function<bool(VersionTableCursor&)>& matches, ResultSet& result,
                                  uint64_t columns) {
    VersionTable* versions = m_view->GetVersionTable();
    auto cursor = versions->NewCursor();
    cursor->ReadOnlyColumnMask(columns | uint64_t{1} << VersionTableCursor::kId |
                               uint64_t{1} << VersionTableCursor::kOrderBy);
    versions->Scan(*cursor);
    for (; cursor->IsOK(); (*cursor)++) {
        if (matches(*cursor)) AddRow(*cursor, result);
    }
}

void FSViewSearch::AddMountPointVersions(ResultSet& result) {
    VersionTable* versions = m_view->GetVersionTable();
    if (!versions->HasIndexOf(VersionTable::kByMountPoint)) {
        // A file made before the order: a search of it would read the rows through another index, a
        // seek each, where one walk of the table reads them in place.
        AddScanMatches([](VersionTableCursor& version) { return (version.GetFlags() & VersionFlags::kMountPoint) != 0; },
                       result, uint64_t{1} << VersionTableCursor::kFlags);
        return;
    }
    auto cursor = versions->NewCursor();
    cursor->ReadOnlyColumns({VersionTableCursor::kId, VersionTableCursor::kOrderBy});
    versions->ScanOrder(*cursor, VersionTable::kByMountPoint, 0);
    for (; cursor->IsOK(); (*cursor)++) AddRow(*cursor, result);
}

// Names live in the node rows, one per item however many versions it has: the pattern is matched
// over them, then the versions of the matching items are gathered, through the node order when few
// items match, else by one walk of the version table that keeps the rows of matching items.
KeskError FSViewSearch::AddFileNameMatches(const std::string& pattern, ResultSet& result, BelowFolders* below) {
    if (below != nullptr && below->folders.empty()) return KeskError();
    if (pattern == "*") {
        if (below != nullptr) {
            for (uint32_t folder : below->folders) {
                KeskError err = AddVersionsBelow(folder, result);
                if (err.IsError()) return err.Push(IDX_HERE);
            }
            return KeskError();
        }
        AddScanMatches([](VersionTableCursor&) { return true; }, result);
        return KeskError();
    }
    NodeTable* nodes = m_view->GetNodeTable();
    std::vector<uint32_t> matched;
    // A find sorted by name asks for the names of its matches again: they are kept for it, up to a
    // bound on the memory they take (past it, the rest are read from their rows as before).
    KeptNodeNames names;
    KeskError err = nodes->FindNames(pattern, m_view->GetIsCaseSensitive(), *m_view->GetDirectoryTable(), [&](uint32_t id, std::string_view name) {
        matched.push_back(id);
        if (names.Size() < kMostNamesKept) names.Add(id, name);
    });
    if (err.IsError()) return err.Push(IDX_HERE);
    m_view->KeepNodeNames(std::move(names));
    std::vector<bool> isMatched;
    for (uint32_t id : matched) {
        if (isMatched.size() <= id) isMatched.resize(static_cast<size_t>(id) + 1);
        isMatched[id] = true;
    }
    // Node ids are given in order: the highest tells how many items there are.
    const uint64_t items = nodes->GetHighestRowId();
    // A lookup per item costs about as much as reading some eight rows in a walk.
    constexpr uint64_t kLookupCost = 8;
    if (matched.size() * kLookupCost < items) {
        // In id order, the lookups of items indexed together read neighbouring pages.
        std::sort(matched.begin(), matched.end());
        AddVersionsOfNodes(matched, result, below, m_keepingNameMatches);
        return KeskError();
    }
    AddScanMatches(
        [&](VersionTableCursor& version) {
            const uint32_t id = version.GetNodeId();
            if (id >= isMatched.size() || !isMatched[id]) return false;
            return below == nullptr || IsBelow(version.GetParentId(), id, *below);
        },
        result, uint64_t{1} << VersionTableCursor::kNode | uint64_t{1} << VersionTableCursor::kParent);
    return KeskError();
}

KeskError FSViewSearch::EvaluateTerm(const QTermExpression& term, ResultSet& result, BelowFolders* below) {
    const TermKind kind = KindOf(term.GetField());
    const std::vector<std::string>& values = term.GetValue().items;
    if (kind == TermKind::kAccess) return AddAccessMatches(values, result);
    VersionTable* versions = m_view->GetVersionTable();
    for (const std::string& value : values) {
        uint64_t number = 0;
        switch (kind) {
            case TermKind::kParent:
            case TermKind::kPath:
            case TermKind::kAncestor: {
                const std::string path = m_view->NormalizePath(value);
                uint32_t node = kind == TermKind::kPath ? m_view->PathExists(path) : m_view->DirectoryExists(path);
                if (node == 0) {
                    m_missingPaths.insert(value);
                    break;
                }
                if (kind == TermKind::kPath) AddVersionsOfNode(node, result);
                if (kind == TermKind::kParent) AddVersionsWithParent(node, result);
                if (kind == TermKind::kAncestor) {
                    KeskError err = AddVersionsBelow(node, result);
                    if (err.IsError()) return err.Push(IDX_HERE);
                }
                break;
            }
            case TermKind::kObjectGuid:
            case TermKind::kObjectGuidAncestor: {
                std::string guid = GuidBytes(value);
                uint32_t node = guid.empty() ? 0 : m_view->NodeExists(guid.data());
                if (node == 0) break;
                if (kind == TermKind::kObjectGuid) {
                    AddVersionsOfNode(node, result);
                    break;
                }
                KeskError err = AddVersionsBelow(node, result);
                if (err.IsError()) return err.Push(IDX_HERE);
                break;
            }
            case TermKind::kVersionGuid: {
                std::string guid = GuidBytes(value);
                if (guid.empty()) break;
                VersionTableCursor* cursor = versions->SearchByVersionGuid(guid.data(), guid.size(), kCompareExact);
                if (cursor->IsOK()) AddRow(*cursor, result);
                break;
            }
            case TermKind::kVersionGuidAncestor:
            case TermKind::kVersionGuidParent: {
                uint32_t node = NodeOfVersionGuid(value);
                if (node == 0) break;
                if (kind == TermKind::kVersionGuidParent) {
                    AddVersionsWithParent(node, result);
                    break;
                }
                KeskError err = AddVersionsBelow(node, result);
                if (err.IsError()) return err.Push(IDX_HERE);
                break;
            }
            case TermKind::kAfile:
            case TermKind::kHasExtent:
            case TermKind::kBlockLevelMetadata: {
                if (!ParseNumber(value, number) || number > 0xFFFFFFFFull) {
                    return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Field [%s] wants a 32-bit number, not [%s]",
                                                   term.GetField().c_str(), value.c_str());
                }
                auto cursor = versions->NewCursor();
                int order = kind == TermKind::kAfile ? VersionTable::kByAfile : VersionTable::kByBirthImage;
                versions->Search(*cursor, order, {number}, kCompareExact);
                FSExtentTable* extents = m_view->GetFSExtentTable();
                for (; cursor->IsOK(); (*cursor)++) {
                    uint64_t key = kind == TermKind::kAfile ? cursor->GetAfileId() : cursor->GetBirthImage();
                    if (key != number) break;
                    if (kind == TermKind::kBlockLevelMetadata && !(cursor->GetFlags() & kBlockLevelMetadataFlag)) continue;
                    if (kind == TermKind::kHasExtent &&
                        !extents->SearchByVersionIdBackupTime(cursor->GetVersionId(), 0, kCompareFirstPart)->IsOK()) {
                        continue;
                    }
                    AddRow(*cursor, result);
                }
                break;
            }
            case TermKind::kMountPoint:
            case TermKind::kDeleted:
            case TermKind::kFailed: {
                bool wanted = false;
                if (!ParseTruth(value, wanted)) {
                    return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Field [%s] wants true or false, not [%s]",
                                                   term.GetField().c_str(), value.c_str());
                }
                if (kind == TermKind::kMountPoint && wanted) {
                    AddMountPointVersions(result);
                    break;
                }
                AddScanMatches(
                    [kind, wanted](VersionTableCursor& version) {
                        bool has = version.GetDeathImage() != 0;
                        if (kind == TermKind::kMountPoint) has = (version.GetFlags() & VersionFlags::kMountPoint) != 0;
                        if (kind == TermKind::kFailed) has = (version.GetFlags() & VersionFlags::kFailed) != 0;
                        return has == wanted;
                    },
                    result);
                break;
            }
            case TermKind::kModificationTime:
            case TermKind::kSize: {
                NumberCondition condition;
                if (!ParseNumberCondition(value, condition)) {
                    return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Field [%s] wants a comparison and a number, not [%s]",
                                                   term.GetField().c_str(), value.c_str());
                }
                AddScanMatches(
                    [&condition, kind](VersionTableCursor& version) {
                        if (kind == TermKind::kModificationTime) return condition.Holds(version.GetMtime());
                        // No size comes near the top of the signed range.
                        return condition.Holds(static_cast<int64_t>(
                            std::min<uint64_t>(version.GetAppSize(), std::numeric_limits<int64_t>::max())));
                    },
                    result);
                break;
            }
            case TermKind::kFileName: {
                KeskError err = AddFileNameMatches(value, result, below);
                if (err.IsError()) return err.Push(IDX_HERE);
                break;
            }
            case TermKind::kAccess:
            case TermKind::kUnknown:
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Unknown query field [%s]", term.GetField().c_str());
        }
    }
    if (kind == TermKind::kUnknown) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Unknown query field [%s]", term.GetField().c_str());
    }
    return KeskError();
}

}  // namespace I2
