// Small records that nearly every subsystem passes around: one job of an image filter (JobInfo_t),
// the snapshot information of an archive file (SnapAfileInfo), the counters of one played log (PlayBackDebugInfo), the parameter of one
// live-update worker (LiveUpdateParam_t) and the target of a browse-view link (browseViewTarget_t).
// All are plain values: copied member by member, no virtual operations, no shared ownership, no
// locks. Pointers inside LiveUpdateParam_t are borrowed, never owned. The name of an index
// database, db_params_t, is the database manager's (included here for the callers' sake).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "core/BinGuidStr.h"
#include "dbmanager/DbParams.h"

namespace Indexing {
class IdxLiveUpdateReq;
}

namespace I2 {

class IndexingJobInfo;
class LiveUpdateRequestHandler;

// The open mode of an index database.
enum DBMODE : int32_t {
    DBMODE_READ = 0,
    DBMODE_WRITE = 1,
};

// The value of an archive-file filter's snapshot map (archive-file id to this record).
struct SnapAfileInfo {
    uint64_t snapTime = 0;  // seconds, on the clock of image start times
    BinGuidStr_t appGuid;   // the subclient that took the snapshot
};

// A stub whose data a restore is to find: where the stub lies (its parent folder's node and its
// name), the GUID of the data version it stands for, and whether it is a large file's stub.
struct StubDataVersionGuid {
    uint32_t parentNodeId = 0;
    uint32_t nameId = 0;
    BinGuidStr_t dataGuid;
    bool largeFile = false;
};

// One job (image) of an image filter's map from application GUID to job.
struct JobInfo_t {
    uint64_t jobId = 0;
    uint64_t jobValue = 0;
    uint32_t orbinNumber = 0;  // the small number of the installation that ran the job
    uint32_t jobFlags = 0;
    uint32_t imageId = 0;
    std::string jobText;
    bool isLiveBrowse = false;  // the job's data can be browsed from a snapshot
    bool isBlockLevel = false;  // a block-level backup (image type bit 0x40)
};

// The counters of one played log. Handed by value to the job information, which adds them up,
// so the layout is eight unsigned 32-bit counters in this order.
struct PlayBackDebugInfo {
    uint32_t commandsPlayed = 0;
    uint32_t addItemCommands = 0;  // counted by the command player
    uint32_t deletedFiles = 0;
    uint32_t deletedFolders = 0;
    uint32_t invalidDeleteCommands = 0;
    uint32_t addedFiles = 0;  // this and the next two: counted by the file-system item adder
    uint32_t modifiedFiles = 0;
    uint32_t mimeTypeChanges = 0;
};
static_assert(sizeof(PlayBackDebugInfo) == 8 * sizeof(uint32_t));

// The parameter of one live-update worker (one per view and component of a transaction). Made on
// the heap by the live-update request handler and deleted by the worker; it owns none of the
// objects it points to.
struct LiveUpdateParam_t {
    IndexingJobInfo* jobInfo = nullptr;
    Indexing::IdxLiveUpdateReq* request = nullptr;
    LiveUpdateRequestHandler* transaction = nullptr;
    uint32_t laneKey = 0;
    std::string viewId;
    std::string componentId;
};

// The target of one browse-view link (the value of a map from link path to target).
struct browseViewTarget_t {
    browseViewTarget_t() = default;
    browseViewTarget_t(const browseViewTarget_t& other) = default;
    browseViewTarget_t& operator=(const browseViewTarget_t& other) = default;
    ~browseViewTarget_t() = default;

    int32_t linkKind = 0;            // 1 path link, 2 query link
    std::string whereClause;         // the target path, or the serialized criteria of a query link
    std::string backupSet;           // the backup set of the linked index
    std::string queryId;             // the link's query id
    std::list<std::string> filters;  // filter names, joined with " OR " into the link's query
};

using browseViewTargetMap_t = std::map<std::string, browseViewTarget_t>;

}  // namespace I2
