// The extents of a block-level volume for its restore or its media listing: each extent id of the
// volume's "EXTENTVIEW" component once, from its first copy in extent-id order that is valid
// under the request's filters, as an item marked as a volume extent. The extents are walked as
// every extent road walks them (qualify/ExtentWalk.h). An item goes to the restore processor when
// there is one, else into the media sort as a restore record, else to the handler. A volume
// without an extent view has no extent to deliver: a read never makes a view.
#include <ctime>
#include <string>

#include "base/Clock.h"
#include "base/IdxUtils.h"
#include "base/OrbinIdMapper.h"
#include "base/Periods.h"
#include "core/IdxFSApp.h"
#include "core/VolumeComponent.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/RestoreResultProcessor.h"
#include "indexdb/CommonView.h"
#include "indexdb/DbView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/IndexTables.h"
#include "messages/MessageClasses.h"
#include "qualify/ExtentWalk.h"
#include "qualify/VersionRules.h"
#include "qualify/WalkStages.h"
#include "results/FSAppRestoreResponseFormatter.h"
#include "snapshot/ExtentRecord.h"

namespace I2 {

namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;

constexpr int kExtentNameWidth = 8;

std::string ExtentName(uint32_t extentId) {
    char buffer[64] = {};
    return Utils::ExtentNameConverter::Extent_dec_to_base32_v2(extentId, buffer, kExtentNameWidth);
}

}  // namespace

KeskError IdxFSApp::RestoreExtentsForVolume(const std::string& volumePath, databrowse::BrowseRequest& request,
                                            VersionFilters_t& filters, BrowseResponseHandler* handler,
                                            RestoreResultProcessor* processor, unsigned int& itemCount,
                                            std::string& componentId, unsigned long appSize, TVarlenSortCache* sorter) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const time_t start = Utils::Clock::Now();
    int64_t lastPeriod = 0;
    const char delimiter = getDelimiter();
    componentId = VolumeComponentId(volumePath, request, getIsCaseSensitive(), delimiter);
    m_logger.DebugLvl(-1, caller, "Restoring Extents for Volume [%s], component Id [%s]", volumePath.c_str(),
                      componentId.c_str());

    DbCache* cache = nullptr;
    KeskError err = IdxCTreeDbManager::Instance()->GetDbCache(getDBParams(), cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!cache->ViewIdComponentIdExists(Utils::MangleViewComponentId(kExtentViewId, componentId))) {
        m_logger.DebugLvl(-1, caller, "Volume [%s] has no extent view: no extent to restore", volumePath.c_str());
        return KeskError();
    }
    ExtentView* view = nullptr;
    err = OpenExtentView(kExtentViewId, componentId, view, false);
    if (err.IsError()) return err.Push(IDX_HERE);
    ArchiveFileTable* afiles = view->GetCommonView()->GetArchiveFileTable();
    const Utils::OrbinIdMapper installations;

    AppVersionRules rules(*this);
    ExtentPlaces places;
    OnePlacePerExtentId onePlace(places);
    ExtentValidity valid(rules, filters);
    TakeExtentPlace takePlace(places);
    EachFate<ExtentView, ExtentTableCursor> progress([&](ExtentTableCursor&, const WalkFate&) {
        const int64_t period = (Utils::Clock::Now() - start) / kProgressPeriodSeconds;
        if (period == lastPeriod) return;
        m_logger.DebugLvl(4, caller, "Sending Progress message, numItemsProcessed [%d]", static_cast<int>(itemCount));
        lastPeriod = period;
        if (handler != nullptr) (void)handler->SendProgressResponse();  // a lost progress message changes nothing
    });
    ExtentWalk walk(m_logger, {&onePlace, &valid, &takePlace, &progress});
    err = walk.Walk(view, [&](ExtentTableCursor& extent) -> KeskError {
        m_logger.DebugLvl(6, caller, "Sending Extent [%u], afile [%u], offset [%llu]", extent.GetExtentId(),
                          extent.GetAfileId(), static_cast<unsigned long long>(extent.GetOffset()));
        BrowseData item;
        item.set(BrowseData::kPath, volumePath + delimiter + ExtentName(extent.GetExtentId()));
        ArchiveFileTableCursor* afile = afiles->SearchByAfileId(extent.GetAfileId(), kCompareExact);
        if (!afile->IsOK()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to find archive file table cursor for afile [%u]",
                                           extent.GetAfileId());
        }
        // The archive file's number and group are unsigned: 2^31 + 5 names that file, not a negative one.
        const uint64_t afileNumber = afile->GetAfileNumber();
        const uint32_t installationId = installations.numberToId(afile->GetOrbinNumber());
        {
            KeskRef<BrowseDataAdvanced> advanced = item.edit(BrowseData::kAdvanced);
            advanced.set(BrowseDataAdvanced::kAfileNumber, static_cast<int64_t>(afileNumber));
            advanced.set(BrowseDataAdvanced::kOffset, static_cast<int64_t>(extent.GetOffset()));
            advanced.set(BrowseDataAdvanced::kAfileGroup, static_cast<int64_t>(afile->GetGroup()));
        }
        AppendAdditionalFlag(item, "isVolExtent", "1");
        AppendAdditionalFlag(item, "volComponentId", componentId);
        item.edit(BrowseData::kAdvanced)
            .edit(BrowseDataAdvanced::kInstallation)
            .set(KeskEntities::InstallationEntity::kInstallationId, installationId);

        KeskError delivered;
        if (processor != nullptr) {
            delivered = processor->ProcessResult(item);
        } else if (sorter != nullptr) {
            delivered = StoreExtentRecord(*sorter, afileNumber, installationId, extent.GetOffset(), appSize);
        } else if (handler != nullptr) {
            delivered = handler->HandleDataQueryResult("0", item);
        }
        if (delivered.IsError()) return delivered.Push(IDX_HERE);
        ++itemCount;
        return KeskError();
    });
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
