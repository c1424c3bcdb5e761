// Storage of the exported globals declared in ConfigKeys.h.
#include "core/ConfigKeys.h"

IDX_EXPORT int32_t gMaxWaitTimeforlock = 2000;
IDX_EXPORT const char* DEFAULT_GUID_32 = "00000000000000000000000000000000";
IDX_EXPORT const char* HardLinksPathCacheFileName = "hlinkpathcache";
