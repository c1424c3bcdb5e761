// What the symbolic links of a restore point to: each link's target taken from its metadata and
// made a full path from the link's folder, then the items at those paths restored pass after pass,
// each pass collecting the targets of the links it restored, until a pass finds no further link.
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qualify/AclChecks.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "framework/RestoreResultProcessor.h"
#include "indexdb/FSView.h"
#include "indexdb/FSViewSearch.h"
#include "indexdb/IndexTables.h"
#include "indexdb/NVersionFilter.h"
#include "indexdb/QueryParser.h"
#include "indexdb/ResultSet.h"
#include "indexdb/VersionTableIterator.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/MessageClasses.h"
#include "qualify/VersionRules.h"
#include "qualify/VersionWalk.h"
#include "results/BrowseInfo.h"
#include "results/FSAppResponseFormatter.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"

namespace I2 {

namespace {

// A link target as the agent records it starts with this prefix.
constexpr const char* kDevicePrefix = "///device/";
constexpr size_t kDevicePrefixLength = 10;
constexpr const char* kParentStep = "..";
constexpr int kTermExpression = 0;

// Walks the steps of path onto steps: "." and empty steps stay where they are, ".." goes up one.
// false when it would go above the root.
bool WalkSteps(const std::string& path, char delimiter, std::vector<std::string>& steps) {
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find(delimiter, at);
        if (end == std::string::npos) end = path.size();
        const std::string step = path.substr(at, end - at);
        if (step == kParentStep) {
            if (steps.empty()) return false;
            steps.pop_back();
        } else if (!step.empty() && step != ".") {
            steps.push_back(step);
        }
        at = end + 1;
    }
    return true;
}

// The full path of a link's target: from the root when the target starts with the delimiter,
// else from the link's folder. false when the folder's path is unknown or the target climbs above
// the root.
bool FullPathOfTarget(FSView* view, uint32_t folderNode, const std::string& target, char delimiter,
                      std::string& full) {
    std::vector<std::string> steps;
    if (target.empty() || target[0] != delimiter) {
        std::string folder;
        if (!view->GetPathForDir(folderNode, folder) || !WalkSteps(folder, delimiter, steps)) return false;
    }
    if (!WalkSteps(target, delimiter, steps)) return false;
    full.clear();
    for (const std::string& step : steps) full += delimiter + step;
    if (full.empty()) full = std::string(1, delimiter);
    return true;
}

}  // namespace

void IdxFSApp::CollectSymlinkTarget(FSView* view, VersionTableCursor& version, std::vector<std::string>& targets) {
    IdxMetadata::IdxMetaData metadata;
    // A link whose metadata cannot be read is restored as the link alone.
    if (FSAppResponseFormatter::ReadVersionMetadata(view, version.GetVersionId(), metadata).IsError()) return;
    const std::string link =
        metadata.get(IdxMetadata::IdxMetaData::kIndexing).get(IdxMetadata::IndexingMetadata::kLinkTarget);
    // The prefix alone, or a text too short to carry it, names no target.
    if (link.size() <= kDevicePrefixLength || link == kDevicePrefix) return;
    const std::string target = link.substr(kDevicePrefixLength);
    if (target == kParentStep) {
        targets.push_back(target);
        return;
    }
    std::string full;
    targets.push_back(FullPathOfTarget(view, version.GetParentId(), target, getDelimiter(), full) ? full : target);
}

KeskError IdxFSApp::RestoreSymLinks(FSView* view, browse_info_t& state, databrowse::BrowseRequest& request,
                                    BrowseResponseHandler* /*handler*/, FSAppResponseFormatter* formatter,
                                    RestoreResultProcessor& processor, std::vector<std::string>& symlinkTargets) {
    if (view == nullptr || formatter == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    const std::string sessionId =
        request.get(databrowse::BrowseRequest::kSession).get(databrowse::BrowseSession::kSid);
    SessionCache* cache = nullptr;
    // The restore holds the cache; without it there are no filters to restore by.
    if (GetCacheForSession(sessionId, BROWSE_OP_FIND, cache, false) < 0 || cache == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Session cache not found for session [%s]", sessionId.c_str());
    }
    VersionFilters_t& filters = cache->getVersionFilter();
    RequesterAccess access(AclChecker(m_logger, getAppType(), getDelimiter()), request);
    AppVersionRules rules(*this);

    // Links may point back along their chain (A to B to A): a target is searched once, so the
    // passes end however the links loop.
    std::set<std::string> searched;
    while (true) {
        std::vector<std::string> targets;
        for (std::string& target : symlinkTargets) {
            if (searched.insert(target).second) targets.push_back(std::move(target));
        }
        symlinkTargets.clear();
        if (targets.empty()) return KeskError();

        // The parsed form of path:{targets}: no query text is made, so no target needs escaping.
        const QTermExpression term(kTermExpression, "path", QListValue(true, std::move(targets)));
        ResultSet found;
        FSViewSearch search(view);
        KeskError err = search.Evaluate(&term, found, nullptr);
        if (err.IsError()) return err.Push(IDX_HERE);

        NVersionFilter perNode(static_cast<uint32_t>(view->GetNumNodes()), state.perItemVersions);
        // The node's place is taken before qualification: a version that may not be shown still
        // decides the node for this pass.
        NewestVersionStages stages(rules, filters, perNode, nullptr, &access);
        VersionWalk walk(m_logger, {&stages.valid, &stages.onePlace, &stages.takePlace, &stages.qualified});
        VersionTableIterator newestFirst;
        newestFirst.SetNewestFirst(true);
        err = walk.Walk(view, newestFirst, &found, [&](VersionTableCursor& version) -> KeskError {
            if ((version.GetFlags() & VersionFlags::kSymbolicLink) != 0) {
                CollectSymlinkTarget(view, version, symlinkTargets);
            }
            databrowse::BrowseData item;
            KeskError formed = formatter->FormResponseItem(view, version, item);
            if (formed.IsError()) return formed.Push(IDX_HERE);
            return processor.ProcessResult(item);
        });
        if (err.IsError()) return err.Push(IDX_HERE);
    }
}

}  // namespace I2
