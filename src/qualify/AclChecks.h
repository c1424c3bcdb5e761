// ACL checks of browse results: whether the requesting user's ACL ids (the allowed ACL ids of the
// version filters) may see a version, judged from the security information stored in the
// version's metadata, and the strict checks that every folder above a version grants traversal
// (and reading where the browse asks for it).
//
// Security text (field 1 of the metadata's security record): entries "id:T:ppp" joined by ";",
// where id is a signed 32-bit ACL id, T is the entry type ('A' allow, 'D' deny) and ppp the
// permission text ('1' granted per position: 0 read, 2 execute). An ACL id is the common view's
// ACL id of a SID (CommonView::GenerateAclId), stored by playback for every SID a security text
// names.
//
// AclChecker holds what the checks need of the application (logger, application type, path
// delimiter); it borrows the logger. RequesterAccess is the one access rule of a read operation,
// which version qualification applies for every road that sends items; it and its VerifyACLCache
// belong to one operation on one worker and are never shared. Nothing here locks.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/KeskError.h"

class EvDebug;
namespace databrowse {
class BrowseRequest;
}

namespace I2 {

class FSView;
class VersionTableCursor;
struct VersionFilters_t;

struct ACLInfo {
    std::string permissions;  // three characters, '1' granted: read, -, execute
    char type = 0;            // 'A' allow, 'D' deny; anything else counts as absent
};
using ACLEntries = std::map<int32_t, ACLInfo>;

bool ACLHasOlderMask(const std::string& permissions);
bool ACLHasReadPermission(const std::string& permissions);
bool ACLHasExectuePermission(const std::string& permissions);

// Parses a security text into its entries. 22 for a malformed entry (entries is then left empty).
KeskError DeNormalizeSecurityInfoIntoAllowedDeniedList(const std::string& text, ACLEntries& entries);
// The display form of a stored security text: every entry's ACL id replaced by the SID the common
// view of view keeps for it ("<SID>:<A|D>:<rwx>;...", as the agent wrote it). 22 for a malformed
// entry, 2 for an id the index never stored; out is then left unchanged.
KeskError DeNormalizeSecurityInfo(FSView* view, const std::string& text, std::string& out);

// The cache of one operation's strict checks.
class VerifyACLCache {
public:
    // timeBound: the folders' versions backed up by then are checked; 0 means no bound.
    explicit VerifyACLCache(uint64_t timeBound) : m_timeBound(timeBound == 0 ? UINT64_MAX : timeBound) {}
    // Forgets the verdicts; keeps the time bound and the start nodes.
    void Clear() {
        m_passed.clear();
        m_failed.clear();
    }

    uint64_t m_timeBound;
    std::set<std::pair<uint32_t, uint32_t>> m_passed;  // (folder node, mask): the folder and all above passed
    std::set<std::pair<uint32_t, uint32_t>> m_failed;  // (folder node, mask): the folder itself failed
    std::set<uint32_t> m_startNodes;                   // folders on the browsed paths
};

class AclChecker {
public:
    AclChecker(EvDebug& logger, uint64_t appType, char delimiter)
        : m_logger(logger), m_appType(appType), m_delimiter(delimiter) {}

    // Unordered rules: some allowed id has an allow entry and none has a deciding deny entry.
    bool ApplyACLRules(const ACLEntries& entries, const std::vector<uint32_t>& allowedIds) const;
    // Ordered rules: the first allowed id with an entry decides; mask bit 0 asks read, bit 2 execute.
    bool ApplyACLRulesOrderedWithMask(const ACLEntries& entries, const std::vector<uint32_t>& allowedIds,
                                      uint32_t mask) const;
    // The verdict on one version: mask 0 runs the unordered rules. A fake or pseudo version passes,
    // and so does a folder version without metadata: the index made it for a folder no job sent
    // (an ancestor of what was backed up), which carries no ACL of its own. Errors of reading the
    // metadata or parsing the security text are returned (passed then stays as the caller set it).
    KeskError ApplyACLFilters(FSView* view, const VersionTableCursor& version, const VersionFilters_t& filters,
                              uint32_t mask, bool& passed) const;

    // The folders on the request's browse paths and above them become start nodes. Always success.
    KeskError PopulateStartNodes(const databrowse::BrowseRequest& request, FSView* view, VerifyACLCache& cache) const;
    // The browsed folder (first browse path) and every folder above it pass.
    bool VerifyACLParentPath(const databrowse::BrowseRequest& request, FSView* view, const VersionFilters_t& filters,
                             VerifyACLCache& cache) const;
    // The folder and every folder above it pass.
    bool VerifyACLofParentsCached(uint32_t folder, FSView* view, const VersionFilters_t& filters,
                                  VerifyACLCache& cache) const;
    // The version's parent folders pass. The caller's cursor is never moved.
    KeskError VerifyACLofParentsCachedSaveContext(const VersionTableCursor& version, FSView* view,
                                                  const VersionFilters_t& filters, VerifyACLCache& cache,
                                                  bool& passed) const;

private:
    EvDebug& m_logger;
    uint64_t m_appType;
    char m_delimiter;
};

// The access rule of one read operation. With no allowed ACL ids in the version filters (the
// request names no requester, or the backward-compatible key turned strict checking off) every
// version passes. Otherwise a version passes when its own security admits the requester: by the
// unordered rules, or under strict checking by the ordered rules with reading, and then only when
// every folder above it grants the requester traversal (and reading, off the browsed paths).
// Every road that sends items (browse, find, filtered browse, all versions, restore, list media,
// reference copy, find by GUID) asks this of each version through version qualification, so a
// requester gets from none of them what another hides.
//
// REQUIRES: the request outlives the object. The folder verdicts are kept per view.
class RequesterAccess {
public:
    RequesterAccess(const AclChecker& checker, const databrowse::BrowseRequest& request);
    RequesterAccess(const RequesterAccess&) = delete;
    RequesterAccess& operator=(const RequesterAccess&) = delete;

    bool IsStrict() const { return m_strict; }
    // Whether the rule has anything to check for the requester of filters.
    static bool ChecksAnything(const VersionFilters_t& filters);
    // Under strict checking, whether the browsed folder (the first browse path) and every folder
    // above it let the requester list it; always true otherwise.
    bool AdmitsBrowsedFolder(FSView* view, const VersionFilters_t& filters);
    // Whether the version may be sent to the requester whose allowed ACL ids filters holds. A
    // version whose security cannot be read does not pass.
    bool Admits(FSView* view, const VersionTableCursor& version, const VersionFilters_t& filters);

private:
    VerifyACLCache& CacheOf(FSView* view);

    AclChecker m_checker;
    const databrowse::BrowseRequest& m_request;
    uint64_t m_timeBound;
    bool m_strict;
    std::map<const FSView*, VerifyACLCache> m_caches;  // the strict verdicts, per view
};

}  // namespace I2
