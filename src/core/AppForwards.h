// The types the application operations (IdxCTreeApp, IdxFSApp and the classes derived from them)
// name in their signatures. Types passed only by pointer or reference are declared here, not
// included, so that a change in another subsystem or library rebuilds little; the small records
// of the core that travel by value are included.
#pragma once

#include <cstdint>

#include "core/BinGuidStr.h"
#include "core/BrowseOpType.h"
#include "core/CoreRecords.h"

class KeskMessageBase;

namespace databrowse {
class AfileToAfileMapElement;
class BrowseAdvConfigLiveBrowse;
class BrowseData;
class BrowseRequest;
class Criteria;
class DatabaseInfo;
class FilteredBrowseCriteriaValue;
class Query;
enum FilteredBrowseField : int32_t;
}  // namespace databrowse

namespace Indexing {
class AfileTobackupSetGUID;
class DataValidationReq;
class DataValidationResp;
class DbProps;
class DbComponent;
class DbView;
class ExtentValidationInfo;
class ExtentValidationResp;
class FailJob;
class FSItem;
class HardCommitReq;
class IdxAfileInfo;
class IdxCommand;
class IdxItem;
class IdxPruningRequestMsg;
class RestoreVectorInfo;
class StreamInfo;
}  // namespace Indexing

namespace IdxMetadata {
class IdxDbInfo;
}

namespace Kv7ContentIndexing {
class SubClientIdxServerInfo;
}

namespace I2 {

class ActionLogReader;
struct PreparedCommand;

namespace ActionLogFormat {
enum IdxCmdType : int64_t;  // the command type of an action-log command
}

namespace Utils {
class BitMappedValue;
class data_req;
}  // namespace Utils

// Index application framework, database manager and index library.
class BackupJobInfo;
class BrowseResponseHandler;
class BrowseJobWithFilters;
class DbConsistencyCheckParam;
class CommonView;
class DbCache;
class DbView;
struct DbViewProps;
class ExtentTableCursor;
class ExtentView;
class FSExtentTableCursor;
class FSView;
class ImageTableCursor;
class IdxLoggingClient;
class IndexingJobInfo;
class IndexStore;
class MsgHandlerParam;
class QueryResult;
class RestoreResultProcessor;
class ResultSet;
class TVarlenSortCache;
class VersionTableCursor;
struct AcceleratorStatistics;
enum DbViewType : int;     // 0 file system, 1 extent, 3 table, 4 common
enum ImageState : int32_t;

// The system's own, from the subsystems that give them bodies.
class FSAppResponseFormatter;
class FSQualifier;
class IdxFSApp;
class PartialResultSetCache;
class QPathCache;
class SessionCache;
struct QueryResultProcessors_t;
struct StubDataVersionGuid;

// Core records that travel by reference.
struct AfileFilter;
struct browse_info_t;
struct BrowseState;
struct MountPointInfo;
struct QueryOptions;
struct ValidityParam_t;
struct VersionFilters_t;
class TreeMap;

}  // namespace I2
