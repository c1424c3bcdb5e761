// MountPointInfo: one snapshot mount point, the value of a map from mount path to record
// (MountPointList_t, ordered by path bytes). A plain value: copies are deep, nothing is locked.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "messages/MessageClasses.h"

namespace I2 {

struct MountPointInfo {
    uint32_t afileId = 0;  // the mount point's snapshot archive file
    IdxMetadata::MountSnapInfo mountInfo;
    IdxMetadata::IdxMetaData metadata;
    std::list<std::string> paths;  // the browse paths that concern this mount point
};

using MountPointList_t = std::map<std::string, MountPointInfo>;

}  // namespace I2
