// Archive files for restore items whose own archive file is not the one to read from: the valid
// snapshot archive files of each snapshot mount point (the snap optimiser points versions at them),
// and the real archive file of a fake folder version (that of the first valid version below it
// among its image's archive files).
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/IdxUtils.h"
#include "core/BrowseState.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "indexdb/FSView.h"
#include "indexdb/ResultSet.h"
#include "indexdb/VersionTableIterator.h"
#include "qualify/VersionRules.h"
#include "qualify/VersionWalk.h"
#include "qualify/WalkStages.h"

namespace I2 {

void IdxFSApp::ForEachRealValidVersion(FSView* view, ResultSet& result, VersionFilters_t& filters,
                                       const std::function<bool(VersionTableCursor&)>& visit) {
    AppVersionRules rules(*this);
    EachRow<FSView, VersionTableCursor> settle([&](VersionTableCursor&) {
        filters.skipFakeVersions = true;
        filters.skipPseudoVersions = true;
    });
    VersionValidity valid(rules, filters);
    VersionWalk walk(m_logger, {&settle, &valid});
    bool more = true;
    const auto visitValid = [&](VersionTableCursor& version) {
        more = visit(version);
        return KeskError();
    };
    VersionTableIterator iterator;
    for (VersionTableCursor* version = iterator.First(&result, view->GetVersionTable());
         version != nullptr && version->IsOK(); version = iterator.Next()) {
        (void)walk.Offer(view, *version, visitValid);  // no stage of it fails, nor does the visit
        if (!more) return;
    }
}

KeskError IdxFSApp::GetValidSnapAfileListForMountPoints(FSView* view, VersionFilters_t& filters,
                                                        std::map<std::string, std::vector<unsigned int>>& mountPoints) {
    std::vector<uint32_t> snapshots;
    KeskError err = view->GetValidSnapAfiles(snapshots, filters.afileFilter.snapAfileInfos);
    if (err.IsError()) return err.Push(IDX_HERE);
    ResultSet result;
    std::string query = "mountpoint:true";
    err = ParseAndEvaluateQuery(view, query, result, QueryOptions());
    if (err.IsError()) return err.Push(IDX_HERE);

    std::map<std::string, std::vector<unsigned int>> found;
    ForEachRealValidVersion(view, result, filters, [&](VersionTableCursor& version) {
        const uint32_t afile = version.GetAfileId();
        if (std::find(snapshots.begin(), snapshots.end(), afile) == snapshots.end()) return true;
        std::string path;
        if (!view->GetPathForDir(version.GetNodeId(), path)) return true;  // no path: no mount point to name
        found[path].push_back(afile);
        return true;
    });
    // A single mount point owns every snapshot of the view.
    if (found.size() == 1) found.begin()->second.assign(snapshots.begin(), snapshots.end());
    for (const auto& [path, afiles] : found) {
        if (afiles.empty() || m_logger.getDebugLevel() <= -1) continue;
        std::string ids;
        for (unsigned int afile : afiles) ids += std::to_string(afile) + " ";
        m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__), "Valid Snap Afiles in component [%s] for mountpoint [%s]",
                       ids.c_str(), path.c_str());
    }
    mountPoints.insert(found.begin(), found.end());
    return KeskError();
}

KeskError IdxFSApp::ValidateAfileForFakeVersion(FSView* view, VersionFilters_t filters, const std::string& path,
                                                unsigned int imageId, unsigned int& afileId) {
    auto image = filters.afileFilter.imageAfiles.find(imageId);
    if (image == filters.afileFilter.imageAfiles.end()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to find valid afile ids for image [%d]",
                                       static_cast<int>(imageId));
    }
    // Exactly the image's archive files: sized past the largest, since an empty bitmap admits all.
    uint64_t size = 1;
    for (uint32_t afile : image->second) size = std::max<uint64_t>(size, uint64_t{afile} + 1);
    filters.afileFilter.validAfiles.reset(size);
    std::string ids;
    for (uint32_t afile : image->second) {
        filters.afileFilter.validAfiles.setId(afile);
        ids += std::to_string(afile) + ",";
    }
    std::string query =
        "(afile:{" + ids + "}) AND ( l_ancestor:\"" + Utils::EscapePath(path, toEscapeItems) + "\")";
    ResultSet result;
    KeskError err = ParseAndEvaluateQuery(view, query, result, QueryOptions());
    if (err.IsError()) return err.Push(IDX_HERE);

    ForEachRealValidVersion(view, result, filters, [&](VersionTableCursor& version) {
        afileId = version.GetAfileId();
        if (m_logger.getDebugLevel() > 2) {
            m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__), "AfileId [%d] picked form child version id [%ld]",
                           static_cast<int>(afileId), static_cast<long>(version.GetVersionId()));
        }
        return false;
    });
    return KeskError();
}

}  // namespace I2
