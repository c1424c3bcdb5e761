/*
 * Decides whether a requester, known by a list of ACL ids, may see a version. The security text is
 * read from the version's metadata, parsed into entries keyed by id, and judged by plain allow and
 * deny rules or, with a permission mask, by the first id that has an entry. In strict mode the
 * folders above must pass too; that walk keeps verdicts in a cache per view, whose start nodes are
 * filled in first because they choose the mask.
 */
#include "qualify/AclChecks.h"

#include <cstdlib>

#include "base/ConfigLoader.h"
#include "base/EvDebug.h"
#include "base/IdxUtils.h"
#include "core/AppTypes.h"
#include "core/BrowseRequestView.h"
#include "core/ConfigKeys.h"
#include "indexdb/IndexTables.h"
#include "qualify/VersionLocations.h"
#include "core/VersionFilters.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

constexpr uint32_t kMaskRead = 1;
constexpr uint32_t kMaskExecute = 4;
constexpr uint32_t kMaskReadExecute = kMaskRead | kMaskExecute;


// Id 0 is the place of an everyone SID the index does not know (or the requester does not hold):
// no entry ever decides for it.
const ACLInfo* FindEntry(const ACLEntries& entries, uint32_t id) {
    if (id == 0) return nullptr;
    auto found = entries.find(static_cast<int32_t>(id));
    return found == entries.end() ? nullptr : &found->second;
}

// Splits one entry of the form id:type:permissions, where the type is exactly one character. For
// "12:A:101" the colons lie at 2 and 4, which gives id 12, type A and permissions "101". id and
// info are written only after the checks have passed.
bool ParseEntry(const std::string& item, int32_t& id, ACLInfo& info) {
    size_t first = item.find(':');
    size_t second = first == std::string::npos ? std::string::npos : item.find(':', first + 1);
    if (first == 0 || second == std::string::npos || second != first + 2) return false;
    const std::string idText = item.substr(0, first);
    char* end = nullptr;
    long long value = std::strtoll(idText.c_str(), &end, 10);
    // The x of "12x" leaves end short of the terminator; a number too long for long long comes
    // back saturated and falls outside the 32-bit range.
    if (end == nullptr || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
    id = static_cast<int32_t>(value);
    info.type = item[first + 1];
    info.permissions = item.substr(second + 1);
    return true;
}

// The version's security text; absent (false) when the metadata has no security record.
KeskError ReadSecurityText(FSView* view, uint64_t versionId, bool& present, std::string& text) {
    std::string value;
    KeskError err = view->GetMetaDataVal(versionId, value);
    if (err.IsError()) return err.Push(IDX_HERE);
    IdxMetadata::IdxMetaData metadata;
    KeskError parseError;
    if (metadata.UnserializeBinary(value.data(), value.size(), &parseError) != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Unreadable metadata of version [%llu]",
                                       static_cast<unsigned long long>(versionId));
    }
    present = metadata.has(IdxMetadata::IdxMetaData::kSecurity);
    if (!present) return KeskError();
    const auto security = metadata.get(IdxMetadata::IdxMetaData::kSecurity);
    text = security.get(IdxMetadata::SecurityMetadata::kSecurity);
    return KeskError();
}

}  // namespace

bool ACLHasOlderMask(const std::string& permissions) { return permissions.size() != 3; }

// The first of the three digits is read and the third is execute: "100" reads but does not
// execute, "101" does both. The middle digit is not consulted.
bool ACLHasReadPermission(const std::string& permissions) {
    return permissions.size() == 3 && permissions[0] == '1';
}

bool ACLHasExectuePermission(const std::string& permissions) {
    return permissions.size() == 3 && permissions[2] == '1';
}

// Empty pieces, as after a trailing semicolon, are skipped. An empty text gives success with no
// entries, which both rule methods treat as a refusal.
KeskError DeNormalizeSecurityInfoIntoAllowedDeniedList(const std::string& text, ACLEntries& entries) {
    entries.clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        start = end + 1;
        if (item.empty()) continue;
        int32_t id = 0;
        ACLInfo info;
        if (!ParseEntry(item, id, info)) {
            // Entries parsed so far are dropped, so that a caller cannot judge by a partial list
            // in which a later deny is lacking.
            entries.clear();
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Malformed security entry [%s]", item.c_str());
        }
        // When an id occurs twice the later entry replaces the earlier one: "5:D:000;5:A:101"
        // leaves an allow for 5.
        entries[id] = info;
    }
    return KeskError();
}

// Rewrites the entries with the SID in place of the ACL id, keeping type and permissions as they
// stand. out is assigned only after the last entry succeeded, so a failure leaves it as it was.
KeskError DeNormalizeSecurityInfo(FSView* view, const std::string& text, std::string& out) {
    CommonView* common = view != nullptr ? view->GetCommonView() : nullptr;
    if (common == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No common view to read ACL ids from");
    std::string converted;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        start = end + 1;
        if (item.empty()) continue;
        int32_t id = 0;
        ACLInfo info;
        if (!ParseEntry(item, id, info)) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Malformed security entry [%s]", item.c_str());
        }
        std::string key;
        KeskError err = common->GetSIValueForId(static_cast<uint32_t>(id), key);
        // AclKeyText of an empty SID gives the bare prefix; a value that does not begin with it is
        // no ACL key and is reported like an unknown id.
        const std::string prefix = CommonView::AclKeyText("");
        if (err.IsError() || key.compare(0, prefix.size(), prefix) != 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No SID for ACL id [%d]", id);
        }
        if (!converted.empty()) converted += ';';
        converted += key.substr(prefix.size()) + item.substr(item.find(':'));
    }
    out = converted;
    return KeskError();
}

// Judges without regard to order: a deny for one of the ids refuses even after an allow was seen,
// and otherwise one allow is enough. With 5 denied and 7 allowed, the ids 7, 5 are refused, but
// pass on the Mac file system because 5 is last.
bool AclChecker::ApplyACLRules(const ACLEntries& entries, const std::vector<uint32_t>& allowedIds) const {
    if (entries.empty() || allowedIds.empty()) return false;
    // The last allowed id is everyone's place (the version filters always put it last); for
    // the Mac file system a deny of everyone does not shut out a user that is allowed by another
    // of its ids.
    const uint32_t lastId = allowedIds.back();
    const bool ignoreLastDeny = m_appType == AppTypes::kMac;
    bool allowed = false;
    for (uint32_t id : allowedIds) {
        const ACLInfo* entry = FindEntry(entries, id);
        if (entry == nullptr) continue;
        if (entry->type == 'D') {
            if (ignoreLastDeny && id == lastId) continue;
            return false;
        }
        if (entry->type == 'A') allowed = true;
    }
    return allowed;
}

// The first id in the list with an allow or deny entry settles the matter, so the order of
// allowedIds counts. With mask 5 an allow of "100" refuses for want of execute, even if the next
// id has "101".
bool AclChecker::ApplyACLRulesOrderedWithMask(const ACLEntries& entries, const std::vector<uint32_t>& allowedIds,
                                              uint32_t mask) const {
    if (entries.empty()) return false;
    for (uint32_t id : allowedIds) {
        const ACLInfo* entry = FindEntry(entries, id);
        if (entry == nullptr || (entry->type != 'A' && entry->type != 'D')) continue;
        // Permissions in the older form cannot answer the mask, so an entry that carries them
        // refuses even when it is an allow.
        if (entry->type == 'D' || ACLHasOlderMask(entry->permissions)) return false;
        if ((mask & kMaskRead) != 0 && !ACLHasReadPermission(entry->permissions)) return false;
        if ((mask & kMaskExecute) != 0 && !ACLHasExectuePermission(entry->permissions)) return false;
        return true;
    }
    return false;
}

// Judges one version by its own security, leaving the folders above to the walk. passed is not
// written when an error is returned, so callers start it as false.
KeskError AclChecker::ApplyACLFilters(FSView* view, const VersionTableCursor& version,
                                      const VersionFilters_t& filters, uint32_t mask, bool& passed) const {
    if ((version.GetIdxFlags() & VersionFlags::kIdxFake) != 0 || (version.GetFlags() & VersionFlags::kPseudo) != 0) {
        passed = true;
        return KeskError();
    }
    // Every item a job sends carries its metadata; a folder version without any is the one a job's
    // commit made for a folder above what was backed up, whose security no one ever read.
    if ((version.GetFlags() & VersionFlags::kFolder) != 0 && (version.GetIdxFlags() & VersionFlags::kIdxMetadata) == 0) {
        passed = true;
        return KeskError();
    }
    if (view == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    const unsigned long long versionId = version.GetVersionId();
    bool present = false;
    std::string text;
    KeskError err = ReadSecurityText(view, version.GetVersionId(), present, text);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!present) {
        m_logger.DebugLvl(5, m_logger.CallerName(__PRETTY_FUNCTION__),
                          "ACLDEBUG:: Checking ACL permissions [%u] for nodeId [%u] version [%llu] STATUS [%s] as no "
                          "security info is present",
                          mask, version.GetNodeId(), versionId, "FAIL");
        passed = false;
        return KeskError();
    }
    ACLEntries entries;
    err = DeNormalizeSecurityInfoIntoAllowedDeniedList(text, entries);
    if (err.IsError()) return err.Push(IDX_HERE);
    passed = mask == 0 ? ApplyACLRules(entries, filters.allowedAclIds)
                       : ApplyACLRulesOrderedWithMask(entries, filters.allowedAclIds, mask);
    m_logger.DebugLvl(5, m_logger.CallerName(__PRETTY_FUNCTION__),
                      "ACLDEBUG:: Checking ACL permissions [%u] for nodeId [%u] version [%llu] is [%s]. STATUS [%s]",
                      mask, version.GetNodeId(), versionId, text.c_str(), passed ? "PASS" : "FAIL");
    return KeskError();
}

// Collects the folders that lead to the requested paths. For "/a/b" a plain browse records the
// nodes of "/a/b" and "/a"; another operation starts from the parent and records "/a" alone.
// Folders the view does not have are skipped while the climb goes on.
KeskError AclChecker::PopulateStartNodes(const databrowse::BrowseRequest& request, FSView* view,
                                         VerifyACLCache& cache) const {
    if (view == nullptr) return KeskError();
    const bool plainBrowse = request.get(databrowse::BrowseRequest::kOpType) == databrowse::BROWSE_OPCODE_BROWSE;
    for (databrowse::BrowsePath::CRef browsePath : request.get(databrowse::BrowseRequest::kPaths)) {
        std::string path = Utils::FixPath(browsePath.get(databrowse::BrowsePath::kPath), m_delimiter);
        size_t star = path.find('*');
        if (star != std::string::npos) path = Utils::FixPath(path.substr(0, star), m_delimiter);
        std::string parent, base;
        if (!plainBrowse) {
            Utils::SplitParentBaseName(path, m_delimiter, parent, base);
            path = parent;
        }
        while (path.size() > 1) {
            uint32_t node = view->DirectoryExists(path);
            // A node already recorded had its ancestors recorded by the climb that added it, so
            // this climb can stop.
            if (node != 0 && cache.m_startNodes.count(node) != 0) break;
            if (node != 0) {
                cache.m_startNodes.insert(node);
                m_logger.DebugLvl(5, m_logger.CallerName(__PRETTY_FUNCTION__),
                                  "ACLDEBUG:: nodeId [%u] added to start path", node);
            }
            Utils::SplitParentBaseName(path, m_delimiter, parent, base);
            // A path that is its own parent cannot get shorter; without this test the loop would
            // not end.
            if (parent == path) break;
            path = parent;
        }
    }
    return KeskError();
}

// Checks the first requested path only, together with the folders above it. A folder the view does
// not know is refused, while a path with "**" passes here without a walk.
bool AclChecker::VerifyACLParentPath(const databrowse::BrowseRequest& request, FSView* view,
                                     const VersionFilters_t& filters, VerifyACLCache& cache) const {
    const KeskListCRef<databrowse::BrowsePath> paths = request.get(databrowse::BrowseRequest::kPaths);
    if (paths.empty() || view == nullptr) return false;  // nothing named: nothing may be shown
    const std::string path = Utils::FixPath(paths[0].get(databrowse::BrowsePath::kPath), m_delimiter);
    if (path.find("**") != std::string::npos) return true;
    m_logger.DebugLvl(5, m_logger.CallerName(__PRETTY_FUNCTION__), "ACLDEBUG:: Path is [%s]", path.c_str());
    uint32_t node = view->DirectoryExists(path);
    if (node == 0) {
        m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__),
                       "ACLDEBUG:: Can't find directory [%s] in the directory table", path.c_str());
        return false;
    }
    return VerifyACLofParentsCached(node, view, filters, cache);
}

// Climbs from the folder through its parents and passes when none refuses. The first folder is
// asked for read if it is a start node; a start node further up needs just execute; other folders
// need both. Verdicts are keyed by folder and mask, since a folder can pass for 1 and fail for 5.
bool AclChecker::VerifyACLofParentsCached(uint32_t folder, FSView* view, const VersionFilters_t& filters,
                                          VerifyACLCache& cache) const {
    if (view == nullptr) return false;
    // walked holds the pairs that passed on their own so far; visited holds folders without their
    // mask, because a loop can return to one under another mask.
    std::set<std::pair<uint32_t, uint32_t>> walked;
    std::set<uint32_t> visited;
    uint32_t node = folder;
    uint32_t mask = cache.m_startNodes.count(node) != 0 ? kMaskRead : kMaskReadExecute;
    VersionTable* table = view->GetVersionTable();
    std::unique_ptr<VersionTableCursor> cursor = table->NewCursor();
    while (node != 0) {
        const std::pair<uint32_t, uint32_t> pair{node, mask};
        // A cached pass covers the rest of the way up, because pairs are stored as passed only
        // after a walk that reached the top.
        if (cache.m_passed.count(pair) != 0) return true;
        if (cache.m_failed.count(pair) != 0) return false;
        // A folder met twice has parent links that loop: no verdict can be reached, so it fails.
        if (!visited.insert(node).second) {
            cache.m_failed.insert(pair);
            return false;
        }
        uint32_t parent = 0;
        uint64_t versionId = VersionLocations::GetLatestVersion(view, node, cache.m_timeBound);
        if (versionId == 0) {
            // A folder never backed up up to the bound (an ancestor the index made for its
            // children, such as the root) carries no security of its own; the walk goes on above.
            NodeTable* nodes = view->GetNodeTable();
            std::unique_ptr<NodeTableCursor> row = nodes->NewCursor();
            nodes->Search(*row, NodeTable::kById, {node}, kCompareExact);
            if (!row->IsOK()) {
                cache.m_failed.insert(pair);
                return false;
            }
            parent = row->GetParentId();
        } else {
            table->Search(*cursor, VersionTable::kById, {versionId}, kCompareExact);
            bool passed = false;
            // A version row that cannot be found leaves passed false, so it fails like a check
            // that returned an error.
            KeskError err = cursor->IsOK() ? ApplyACLFilters(view, *cursor, filters, mask, passed) : KeskError();
            if (err.IsError() || !passed) {
                cache.m_failed.insert(pair);
                return false;
            }
            parent = cursor->GetParentId();
        }
        walked.insert(pair);
        // A folder that is its own parent is taken as the top, unlike a longer loop: 7 to 9 and
        // back fails at the second 7.
        if (parent == node) break;
        node = parent;
        mask = cache.m_startNodes.count(node) != 0 ? kMaskExecute : kMaskReadExecute;
    }
    cache.m_passed.insert(walked.begin(), walked.end());
    return true;
}

KeskError AclChecker::VerifyACLofParentsCachedSaveContext(const VersionTableCursor& version, FSView* view,
                                                          const VersionFilters_t& filters, VerifyACLCache& cache,
                                                          bool& passed) const {
    const uint32_t parent = version.GetParentId();
    // This has to be the mask the walk gives its first folder, or the lookups below would miss
    // what the walk stored.
    const uint32_t mask = cache.m_startNodes.count(parent) != 0 ? kMaskRead : kMaskReadExecute;
    const std::pair<uint32_t, uint32_t> pair{parent, mask};
    if (cache.m_passed.count(pair) != 0) {
        passed = true;
    } else if (cache.m_failed.count(pair) != 0) {
        passed = false;
    } else {
        // The walk searches the version table with a cursor of its own, so the caller's cursor
        // keeps its position without a saved context.
        passed = VerifyACLofParentsCached(parent, view, filters, cache);
    }
    m_logger.DebugLvl(5, m_logger.CallerName(__PRETTY_FUNCTION__), "ACLDEBUG:: ACL checks for nodeId [%u] [%s]",
                      parent, passed ? "PASSED" : "FAILED");
    return KeskError();
}

RequesterAccess::RequesterAccess(const AclChecker& checker, const databrowse::BrowseRequest& request)
    : m_checker(checker),
      m_request(request),
      m_timeBound(BrowseRequestView::ToTimeBoundOf(request)) {
    int backwardCompatibility = 0;
    // An unset key leaves 0; the error says only that.
    (void)Utils::ConfigLoader().GetProperty(CONFIGID_ACL_BACKWARD_COMPATIBILITY, "", backwardCompatibility);
    // Both conditions are needed: the request must ask for strict checks and the configured value
    // must be 0, so a configured 1 turns strictness off.
    m_strict = request.get(databrowse::BrowseRequest::kAdvancedConfig).get(databrowse::BrowseAdvancedConfig::kStrictAcl) !=
                   0 &&
               backwardCompatibility == 0;
}

bool RequesterAccess::ChecksAnything(const VersionFilters_t& filters) { return !filters.allowedAclIds.empty(); }

// Builds the cache once per view, because node ids are looked up in that view, and fills its start
// nodes before a walk can use it.
VerifyACLCache& RequesterAccess::CacheOf(FSView* view) {
    auto found = m_caches.find(view);
    if (found != m_caches.end()) return found->second;
    VerifyACLCache& cache = m_caches.emplace(view, VerifyACLCache(m_timeBound)).first->second;
    // Without start nodes every folder is asked for reading too: slower to pass, never wider.
    (void)m_checker.PopulateStartNodes(m_request, view, cache);
    return cache;
}

// Without strict mode, or without ids to check, the folder is admitted with no lookup.
bool RequesterAccess::AdmitsBrowsedFolder(FSView* view, const VersionFilters_t& filters) {
    if (!m_strict || !ChecksAnything(filters)) return true;
    return m_checker.VerifyACLParentPath(m_request, view, filters, CacheOf(view));
}

// Outside strict mode the mask is 0, so the version's own allow and deny entries decide alone and
// the permission digits are ignored. In strict mode the version needs read, and then its parents
// are walked. With no ids in the filters the version is admitted unchecked.
bool RequesterAccess::Admits(FSView* view, const VersionTableCursor& version, const VersionFilters_t& filters) {
    if (!ChecksAnything(filters)) return true;
    bool passed = false;
    KeskError err = m_checker.ApplyACLFilters(view, version, filters, m_strict ? kMaskRead : 0, passed);
    if (err.IsError() || !passed || !m_strict) return err.IsSuccess() && passed;
    err = m_checker.VerifyACLofParentsCachedSaveContext(version, view, filters, CacheOf(view), passed);
    return err.IsSuccess() && passed;
}

}  // namespace I2
