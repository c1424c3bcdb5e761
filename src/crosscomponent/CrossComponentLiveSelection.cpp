// Which components a fanned-out browse reaches. A live browse gives each
// component only the browse paths that concern its snapshot mount path;
// narrowing names the components that answered for the request's first path.
#include <mutex>

#include "base/IdxUtils.h"
#include "core/BrowseJob.h"
#include "core/BrowseRequestView.h"
#include "core/IdxCTreeApp.h"
#include "core/VirtualServerCaseRule.h"
#include "crosscomponent/CrossComponentBrowseReqHandler.h"
#include "framework/BrowseJobInfo.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;
using namespace BrowseRequestView;

// The virtual-server application type: its versions paths follow the path
// before them, and its case rule comes from its open database.
constexpr unsigned long kVirtualServerAppType = 106;

}  // namespace

KeskError CrossComponentBrowseReqHandler::GroupBrowsePathsByComponentForLiveBrowse(BrowseRequest* request,
                                                                                   IdxCTreeApp* app) {
    m_livePathsByComponent.clear();
    if (request == nullptr || app == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const db_params_t params(IndexDbOf(*request).get(databrowse::IndexDBInfo::kBackupSet),
                             DbInfoOf(m_request).get(databrowse::DatabaseInfo::kDb));

    // The map lives with the browse job: built once, read by every later request of the job,
    // some of which may run at once; each reads its own copy.
    std::map<std::string, std::string> mountPoints;
    if (m_browseJobInfo != nullptr) mountPoints = m_browseJobInfo->MountPointsForLiveBrowse();
    if (mountPoints.empty()) {
        // Filled aside and put in place only when whole: a map left half filled by a failed fetch
        // would be taken as built by the job's later requests, whose paths would then miss the
        // components it lacks.
        KeskError err;
        if (BrowseJobWithFilters* job = AsBrowseJob(m_browseJobInfo)) {
            MutexLock filtersLock(job->GetFiltersLock());
            err = app->FetchMountPointToComponentMapForLiveBrowse(params, job->GetVersionFilters(), mountPoints);
        } else {
            VersionFilters_t noFilters;
            err = app->FetchMountPointToComponentMapForLiveBrowse(params, noFilters, mountPoints);
        }
        if (err.IsError()) return err.Push(IDX_HERE);
        if (m_browseJobInfo != nullptr) m_browseJobInfo->SetMountPointsForLiveBrowse(mountPoints);
    }

    const bool virtualServer =
        static_cast<unsigned long>(request->get(BrowseRequest::kEntity).get(KeskEntities::GenericEntity::kAppId)) ==
        kVirtualServerAppType;
    const char delimiter = app->getDelimiter();
    auto caseSensitivity = [&](bool& caseSensitive) -> KeskError {
        if (!virtualServer) {
            caseSensitive = app->getIsCaseSensitive();
            return KeskError();
        }
        return VirtualServerCaseSensitivity(*app, params, caseSensitive);
    };

    std::vector<databrowse::BrowsePath> remaining;
    for (auto path : request->get(BrowseRequest::kPaths)) remaining.emplace_back(path.message());

    // A longer mount path is tried before a shorter one that is its prefix.
    for (auto mount = mountPoints.rbegin(); mount != mountPoints.rend(); ++mount) {
        const std::string& mountPath = mount->first;
        const std::string& component = mount->second;
        bool matched = false;  // the path before concerns this mount path
        bool taken = false;    // the path before was taken from the list for it
        for (auto it = remaining.begin(); it != remaining.end();) {
            const std::string path = Utils::FixPath(it->get(databrowse::BrowsePath::kPath), delimiter);
            if (virtualServer && isVersionsPath(path, nullptr)) {
                // The versions of an item go where the item went.
                if (matched) m_livePathsByComponent[component].push_back(*it);
                it = taken ? remaining.erase(it) : it + 1;
                continue;
            }
            m_logger.DebugLvl(3, caller, "Checking whether mountPath [%s] is relevant to [%s]", path.c_str(),
                              mountPath.c_str());
            bool caseSensitive = false;
            KeskError err = caseSensitivity(caseSensitive);
            if (err.IsError()) return err.Push(IDX_HERE);
            bool sharedWithOthers = false;
            if (!Utils::IsRelevantMountPath(path, mountPath, delimiter, caseSensitive, sharedWithOthers)) {
                matched = false;
                taken = false;
                ++it;
                continue;
            }
            m_livePathsByComponent[component].push_back(*it);
            matched = true;
            taken = !sharedWithOthers;
            it = taken ? remaining.erase(it) : it + 1;
        }
    }
    return KeskError();
}

KeskError CrossComponentBrowseReqHandler::NarrowCrossComponentBrowse(std::set<std::string>& components) {
    MutexLock lock(m_lock);
    m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__),
                      " Checking whether components to be browsed can be Narrowed");
    if (m_request.get(BrowseRequest::kPaths).empty()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Error: No source path is present in the browse request.");
    }
    const std::string path = FirstPathOf(m_request);
    for (const auto& [recorded, answered] : m_pathComponents) {
        if (path.compare(0, recorded.size(), recorded) != 0) continue;
        components = answered;
        if (recorded.size() == path.size()) break;
    }
    return KeskError();
}

}  // namespace I2
