// The parts of an index-log generation request the generation reads (its configuration, below the
// request's extended configuration) and the archive-file commands it writes. The configuration's
// field that says whether backupTypeValue is the index's own backup type is stored under the hash
// that other requests use for a job's exclusion mark, hence its name in the message table.
//
// Pure functions over messages; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "messages/MessageClasses.h"

namespace I2::IndexLogs {

using Config = databrowse::GenerateIdxLogsConfig;

constexpr auto kBackupTypeFlag = Config::kExcluded;

// The mapping types of a configuration.
constexpr int32_t kMappingByPath = 0;   // view/component to paths, each with its target archive file
constexpr int32_t kMappingByAfile = 1;  // source archive file to target archive file

// Archive-file flags of a target that mapping type 1 announces.
constexpr int64_t kTargetAfileFlags = 2;
// The valid offset an announcement of a target and every commit carry: all of the file.
constexpr int64_t kWholeAfile = -1;

// Whether the request carries a configuration.
bool HasConfig(const databrowse::BrowseRequest& request);
// REQUIRES: HasConfig(request).
KeskCRef<Config> ConfigOf(const databrowse::BrowseRequest& request);
KeskRef<Config> EditConfigOf(databrowse::BrowseRequest& request);

// What a run of index logs reads of its request, once: the job, its media, its type, its session
// and where the index lies.
struct LogRequest {
    uint64_t jobId = 0;
    uint32_t orbinId = 0;
    uint32_t orbinNumber = 0;
    int64_t appType = 0;
    int backupType = 0;  // the index's backup type, from the configuration's level and type value
    std::string sessionId;
    std::string clientName;
    std::string backupSet;
    std::string indexServer;
};
// REQUIRES: HasConfig(request).
LogRequest ReadLogRequest(const databrowse::BrowseRequest& request);

// The values of one archive-file command (type 3 or 4); unset optionals stay absent.
struct AfileCommandSpec {
    int64_t type = 0;
    int64_t group = 0;
    uint32_t orbinNumber = 0;
    uint32_t afileNumber = 0;
    uint32_t afileTime = 0;
    std::optional<int64_t> validOffset;
    std::optional<int64_t> jobId;
    int64_t flags = 0;
};
Indexing::IdxCommand MakeAfileCommand(const AfileCommandSpec& spec);

// The database information an item command is logged under: its view and component.
IdxMetadata::IdxDbInfo DbInfoOf(const std::string& view, const std::string& component);

// Whether the item path lies under parent: "/" holds everything; otherwise the path is parent
// itself or continues it after a delimiter, so that "/a/b" holds "/a/b/c" but not "/a/bc".
bool IsUnderParent(const std::string& path, const std::string& parent, char delimiter);

}  // namespace I2::IndexLogs
