// The host that mounts a file-system snapshot for a live browse or restore: the backed-up client
// when it can mount the snapshot itself, else the first data-access node configured for its
// subclient. Block-level backups and agents that are neither file-system nor database agents are
// left to the request's default mount host.
#include <algorithm>
#include <array>

#include "appmanager/App_MiscOptions.h"
#include "appmanager/ClientApplicationList.h"
#include "appmanager/KESKClient.h"
#include "core/BackupTypes.h"
#include "core/BrowseRequestView.h"
#include "core/IdxFSApp.h"
#include "indexdb/IndexTables.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

using databrowse::BrowseAdvConfigLiveBrowse;
using databrowse::BrowseRequest;
using KeskEntities::ClientEntity;
using KeskEntities::GenericEntity;

// A mount host was not chosen: the caller sends the request to its default mount host.
constexpr int kUseDefaultMountHost = 1359;
// The job option that tells a restore job on which host its snapshot is mounted.
constexpr int kSnapLiveRestoreMountHostOption = 45;

// The application types of the file-system and database agents, whose snapshots a client or its
// data-access node can mount.
constexpr std::array<int64_t, 29> kMountableAppTypes = {1,  3,  5,  11, 17, 18, 19, 20,  21,  22,  29,  33,  34,  36, 37,
                                                         38, 42, 43, 61, 62, 63, 64, 74, 80, 103, 104, 125, 128, 135};

bool IsMountableAppType(int64_t appType) {
    return std::find(kMountableAppTypes.begin(), kMountableAppTypes.end(), appType) != kMountableAppTypes.end();
}

}  // namespace

int IdxFSApp::GetAppIdFromBrowseReq(BrowseRequest& request, BinGuidStr_t subclientGuid) {
    for (auto subclient : BrowseRequestView::IndexDbOf(request).get(databrowse::IndexDBInfo::kSubclients)) {
        const std::string& text = subclient.get(databrowse::SubclientInfo::kGuid);
        if (BinGuidStr_t::IsValidText(text) && BinGuidStr_t(text) == subclientGuid) {
            return static_cast<int>(subclient.get(databrowse::SubclientInfo::kAppId));
        }
    }
    return 0;
}

KeskError IdxFSApp::DetectMountZMForFSDax(BrowseRequest& request, ImageTableCursor& image, int appId, bool restore,
                                          BrowseAdvConfigLiveBrowse* config) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    if ((image.GetType() & kBackupTypeBlockLevel) != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, kUseDefaultMountHost, "For block level backup use default ZM");
    }
    const auto entity = request.get(BrowseRequest::kEntity);
    if (!IsMountableAppType(entity.get(GenericEntity::kAppId))) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, kUseDefaultMountHost, "For non-FS/DB Dax use default ZM");
    }
    const int64_t clientId = entity.get(GenericEntity::kClientId);
    const int64_t orbinId = entity.get(GenericEntity::kInstallationId);
    const KESKClient client(clientId);
    bool viaProxy = false;
    (void)client.isNASClient(viaProxy, nullptr);  // an unknown client is no NAS client
    if (!viaProxy) (void)client.isNonNDMPClient(viaProxy, nullptr);

    ClientEntity mountHostEntity;
    std::string mountHostName;
    int64_t mountHost = 0;
    if (viaProxy) {
        std::string xml;
        (void)ClientApplicationList::getBackupConfigNodesXML(ApplicationId(orbinId, appId), xml, 1, 0, 1, 0);
        m_logger.DebugLvl(1, caller, "Proxy config for subclient[%d] is [%s]", appId, xml.c_str());
        App::BackupConfigurationNodes nodes;
        if (xml.empty() || nodes.unserialize(xml) != 0 || !nodes.has(App::BackupConfigurationNodes::kDataAccessNodes)) {
            m_logger.Debug(caller, "Proxy list for subclient[%d] is empty, using default mount ZM", appId);
            return FXErrorUtil::ErrorErrNo(IDX_HERE, kUseDefaultMountHost, "Unable to get backup data access node list");
        }
        const auto proxies = nodes.get(App::BackupConfigurationNodes::kDataAccessNodes);
        if (proxies.empty()) {
            m_logger.Debug(caller, "Proxy list for subclient[%d] is empty, using default mount ZM", appId);
            return FXErrorUtil::ErrorErrNo(IDX_HERE, kUseDefaultMountHost, "Proxy list is empty");
        }
        const auto proxy = proxies[0];
        mountHost = proxy.get(GenericEntity::kClientId);
        const std::string& proxyName = proxy.get(GenericEntity::kClient);
        mountHostEntity.set(ClientEntity::kClientId, mountHost);
        mountHostEntity.set(ClientEntity::kClientName, proxyName);
        (void)KESKClient(mountHost).getNetworkHostnameMangled(mountHostName, nullptr);  // an empty name is sent as it is
        m_logger.Debug(caller, "Using proxy[%s] for live browse", proxyName.c_str());
    } else {
        std::string clientName;
        (void)client.getNetworkHostnameMangled(mountHostName, nullptr);
        (void)client.getName(clientName, nullptr);
        if (mountHostName.empty() || clientName.empty()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1, "Failed to detect client/mangled name");
        }
        m_logger.DebugLvl(1, caller, "Set the mount ZM as client [%d]", static_cast<int>(clientId));
        mountHost = clientId;
        mountHostEntity.set(ClientEntity::kClientId, clientId);
        mountHostEntity.set(ClientEntity::kClientName, clientName);
        m_logger.Debug(caller, "Using client[%s] for live browse", clientName.c_str());
    }
    config->set(BrowseAdvConfigLiveBrowse::kClient, mountHostEntity);
    config->set(BrowseAdvConfigLiveBrowse::kHost, mountHostName);
    if (!restore) return KeskError();

    const uint64_t jobId =
        static_cast<uint64_t>(BrowseRequestView::TargetOf(request).get(databrowse::IndexTarget::kJob));
    const auto afileNumber = static_cast<uint32_t>(
        config->get(BrowseAdvConfigLiveBrowse::kParams).get(databrowse::FsLiveBrowseParams::kAfileNumber));
    const std::string value = std::to_string(afileNumber);
    const int result = App_MiscOptions::setMiscOption(static_cast<int64_t>(jobId), kSnapLiveRestoreMountHostOption, 0,
                                                      mountHost, value, static_cast<uint32_t>(orbinId), nullptr);
    if (result != 0) {
        m_logger.Debug(caller, "Couldn't set misc option JM_FS_SNAP_LIVE_RESTORE_ZM for job[%llu], ArchFile[%u]",
                       static_cast<unsigned long long>(jobId), afileNumber);
        return KeskError();
    }
    m_logger.DebugLvl(1, caller, "Added JM_FS_SNAP_LIVE_RESTORE_ZM for restore job[%llu], ArchFile[%u], MountZM[%d]",
                      static_cast<unsigned long long>(jobId), afileNumber, static_cast<int>(mountHost));
    return KeskError();
}

}  // namespace I2
