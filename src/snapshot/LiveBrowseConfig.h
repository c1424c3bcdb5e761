// The live-browse configuration of a request (databrowse::BrowseAdvConfigLiveBrowse, at
// advanced config -> settings -> extended config -> live browse): the snapshot to mount, the host
// that mounts it and the block-level flag.
#pragma once

#include "messages/MessageClasses.h"

namespace I2::LiveBrowseConfig {

// The configuration of request, made with every object on the way where absent.
inline KeskRef<databrowse::BrowseAdvConfigLiveBrowse> Of(databrowse::BrowseRequest& request) {
    return request.edit(databrowse::BrowseRequest::kAdvancedConfig)
        .edit(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
        .edit(databrowse::BrowseAdvancedSettings::kExtendedConfig)
        .edit(databrowse::BrowseExtendedConfig::kLiveBrowse);
}

// Whether request names both the mount host's entity and its host name.
inline bool NamesMountHost(const databrowse::BrowseRequest& request) {
    const auto config = request.get(databrowse::BrowseRequest::kAdvancedConfig)
                            .get(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                            .get(databrowse::BrowseAdvancedSettings::kExtendedConfig)
                            .get(databrowse::BrowseExtendedConfig::kLiveBrowse);
    return config.has(databrowse::BrowseAdvConfigLiveBrowse::kClient) &&
           config.has(databrowse::BrowseAdvConfigLiveBrowse::kHost);
}

}  // namespace I2::LiveBrowseConfig
