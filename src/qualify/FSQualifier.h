// FSQualifier holds the whole state of one qualification run over one file-system index database,
// in one of two modes: a synthetic full (mode 0, run by the browse dispatch) decides version by
// version what the full carries forward into its restore vector; the retention routine (mode 1,
// run for an index-pruning request) decides what each subclient's retention rules keep and flags
// every other version of the "default" view as dropped, with its location rows. A synthetic full of
// block-level backups (DoSyntheticFullForBlockLevel) carries volumes' mount points, metadata files
// and extents instead of files; the virtual-machine qualifier (VSAQualifier) derives from this one.
//
// One object serves one run: construct, one Initialize, one driver, destroy; a second run needs a
// new object, since the counters, sort cache and per-subclient maps carry the first run's state.
// The application is borrowed (never deleted here); the per-subclient counters are owned and freed
// by the destructor. Used by one thread; nothing locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/CStopWatch.h"
#include "base/EvDebug.h"
#include "base/KeskFile.h"
#include "base/KeskError.h"
#include "core/AppForwards.h"
#include "core/BinGuidStr.h"
#include "core/VersionFilters.h"
#include "messages/AppMessages.h"
#include "qualify/DanglingStubsReport.h"
#include "qualify/DroppedFilesReport.h"
#include "qualify/RetentionRecords.h"
#include "qualify/ValidityComputation.h"

class KeskMessageBaseFileHandler;

namespace I2 {

class BrowseResponseHandler;
class CommonView;
class ExtentView;
class FSView;
class IdxFSApp;
class ResponseSortProgressCallback;
class RestoreSessionCache;
class TVarlenSortCache;
class VersionTableCursor;

class FSQualifier {
public:
    enum SparseCutoffType { SPARSE_CUTOFF_DAILY = 0, SPARSE_CUTOFF_WEEKLY = 1, SPARSE_CUTOFF_MONTHLY = 2 };

    // Reasons written into the caller's reason word for a version not kept.
    static constexpr unsigned int kReasonOlderNotKept = 0xE000114;
    static constexpr unsigned int kReasonLatestNotKept = 0xE000116;
    static constexpr unsigned int kReasonInitial = 0xE000117;

    // The summary job log's tag; its lines carry the run's job id.
    static constexpr const char* kSummaryTag = "SFULLSummary";

    // Reads the qualifier's configuration keys (DEBUG_VERSION_LEVEL_RETENTION and the synthetic
    // full's); an unset key leaves its default.
    FSQualifier();
    virtual ~FSQualifier();
    FSQualifier(const FSQualifier&) = delete;
    FSQualifier& operator=(const FSQualifier&) = delete;

    virtual KeskError SyntheticFull();
    virtual KeskError DoSyntheticFullForBlockLevel();
    // Whether an extent's backup time is carried as its record's first-seen time; false here.
    virtual bool CarryForwardExtBackupTime();

    // Mode 0 from a synthetic-full browse request. Fails with 1001 "Failed to get Session Cache"
    // when the request's session has no cache (nothing is run then).
    KeskError Initialize(IdxFSApp* app, databrowse::BrowseRequest& request, BrowseResponseHandler* handler);
    // Mode 1 from an index-pruning request; always success.
    KeskError Initialize(IdxFSApp* app, Indexing::IdxPruningRequestMsg* request);

    // Mode 1's driver: opens the database for writing, builds every subclient's rules, qualifies
    // the views and records the run in the database properties. A failure is logged and
    // swallowed: success is always returned. What a failed walk flagged before the failure stays.
    KeskError RetentionRoutine();
    // Writes the job's restore vector from the closed sort cache, records it in cache and hands
    // the restore-vector information (field 4: blockLevel) to the requester. Nothing sorted:
    // pending cause 0xE00013F on the job and 1001 "Zero records found in sorter", no vector.
    // REQUIRES: m_sorter is closed.
    KeskError SendSynthFullResult(RestoreSessionCache* cache, bool blockLevel);

    // The progress heartbeat of a synthetic full; nothing in the retention routine.
    void InitHeartBeat();
    void SendHeartBeat();

    bool isSynthFull() const { return m_mode == 0; }
    bool isRetentionRoutine() const { return m_mode == 1; }

    // ---- The decision of one version.
    // Sets record.isQualified when rules keep the version, else writes a reason into reason;
    // updates the counters *counters points at. danglingStub: a stub whose data was not found.
    // Always success.
    KeskError QualifyVersion(NVersionRec_t& record, FSRetentionRules rules, bool danglingStub,
                             RetentionCountersPerSubclient** counters, unsigned int& reason);
    // A reference copy's synthetic full: folders kept, others by their age at the current time.
    void QualifyVersionForRefCopySF(NVersionRec_t& record, FSRetentionRules rules);
    // The next cut-off after t: the next day or week boundary of an age, or the start of the
    // calendar month (UTC) of a time.
    static uint32_t GetNextCutoff(uint32_t t, SparseCutoffType type);

    // ---- The retention routine's rules and counters per subclient. An insert of a GUID already
    // present keeps the first entry; a lookup of an absent GUID fails with 1001.
    void InsertRetentionInfoForSubclient(BinGuidStr_t guid, FSRetentionRules& rules);
    KeskError GetRetentionInfoForSubclient(BinGuidStr_t guid, FSRetentionRules& rules);
    void InsertRetentionCountersForSubclient(BinGuidStr_t guid);
    KeskError GetRetentionCountersForSubclient(BinGuidStr_t guid, RetentionCountersPerSubclient** counters);
    KeskError ResetRetentionCountersForAllSubclients();
    KeskError FreeRetentionCountersForAllSubclients();

    // ---- The walk.
    // Every view and component of the database: the views qualified and how (both modes).
    KeskError QualifyFSItemsFromAllComponents();
    // One pass over a component's versions in node order, newest first, judging every valid one.
    KeskError SynthesizeComponent(FSView* view, unsigned int componentIndex);
    KeskError AddtoSorter(FSView* view, NVersionRec_t& record, VersionTableCursor& cursor);
    // Flags the version under the cursor and its location rows as dropped; always success.
    KeskError UpdateDroppedVersions(FSView* view, VersionTableCursor& cursor);
    // The version record of the version under the cursor, its subclient and whether it is a stub
    // whose data cannot be found. The cursor is left as it was.
    KeskError FillRestoreRecord(FSView* view, VersionTableCursor& cursor, unsigned int componentIndex,
                                NVersionRec_t& record, bool& danglingStub, BinGuidStr_t& subclient,
                                bool firstValidVersion);

    // ---- What a synthetic full carries besides a version's own record.
    // A hard link: its path and identity go into the hard-link path cache of the job's
    // restore-vector directory (made, mode 0600, at the first one); the record gets the hard-link
    // flag (kept even on failure) and the entry's offset.
    KeskError SetAdditionalInfoForHardLinks(FSView* view, NVersionRec_t& record, VersionTableCursor& cursor);
    // The extents of the container-file version under the cursor (of its latest full version for
    // an ACL-only one): the newest valid copy of each extent id below expectedExtents goes into the
    // sort; 1001 when one is missing or the count is negative. The cursor's position is kept.
    KeskError SynthesizeFSExtentsForContainerFile(FSView* view, NVersionRec_t& record, VersionTableCursor& cursor,
                                                  int64_t expectedExtents, unsigned int componentIndex);

    // ---- A block-level synthetic full: per volume its mount point and metadata file from its
    // "default" component, then the extents of the volumes whose mount point was carried.
    // A component's mount point: the first valid version of "mountpoint:true" (a deleted one only
    // when its deletion started at or after the rules' deletion cut-off), then its metadata file;
    // componentName joins mountPointComponents when it was carried. Fails with 1001 "Failed to get
    // Session Cache" when the session has no cache. The session's version filters are changed in
    // place (fake and pseudo versions are skipped from then on).
    KeskError SynthesizeMountPoints(FSView* view, RestoreSessionCache* cache, const std::string& componentName,
                                    std::vector<std::string>& mountPointComponents);
    // The first valid version of the metadata files of the filters' valid images.
    KeskError SynthesizeBlockLevelMetadataFiles(FSView* view, VersionFilters_t& filters);
    // The first valid row of every extent id of the extent view, in extent-id order. Fails with
    // 1001 "Failed to get Session Cache" when the session has no cache.
    KeskError SynthesizeExtents(ExtentView* extentView, RestoreSessionCache* cache);

    // ---- The system-state view.
    // Narrows the view's filters to the archive files and image of the latest system-state job,
    // the newest valid image with versions in one of components; found is false (the filters
    // then those of the run) when there is none. REQUIRES: m_viewName is the system-state view.
    KeskError PrepareSystemStateFilters(const std::vector<std::string>& components, bool& found);
    // Compares the versions qualified in the view's "default" component with the floor of the
    // client's operating system (70000 for "ClientOSType" "Server", else 50000). A shortfall is
    // logged and reported to the management server (whose failure is returned); with the fail
    // switch on it also sets the job's pending cause and fails with 1001. A backup set named in
    // the exclusion list is not checked.
    KeskError CheckForSystemStateAnomaly(uint64_t versionsQualified);

    // ---- The reports of a synthetic full.
    // Enables both reports when the configuration asks for them and opens them, new and empty,
    // in the job's reports directory; a retention routine or a reference copy's synthetic full
    // never writes them. A report that cannot be opened is disabled and logged. Always success.
    KeskError InitializeReports();
    // One row of the dropped-files report for the version under cursor. The path's failure is
    // returned and no row written. REQUIRES: the report is enabled.
    KeskError WriteDroppedFileParamsToCSV(FSView* view, VersionTableCursor cursor, unsigned int reason);
    // One row of the dangling-stubs report for the stub version under cursor. REQUIRES: the
    // report is enabled.
    KeskError WriteDanglingStubParamsToCSV(FSView* view, VersionTableCursor cursor, const std::string& dataGuid,
                                           bool pulledForward, int stubType, const std::string& subclient);

    // The run's reference time and job, as Initialize read them.
    uint32_t ReferenceTime() const { return m_referenceTime; }
    uint64_t JobId() const { return m_jobId; }
    // Only the latest undeleted version is kept (set per view by the walk).
    void SetKeepLatestOnly(bool keepLatestOnly) { m_keepLatestOnly = keepLatestOnly; }

protected:
    // What a synthetic-full driver starts with and holds for its length: the session's restore
    // cache, with the job recorded in it, and the sort's progress callback. At its end the sort,
    // which may outlive the call inside the qualifier, no longer reports to the callback.
    struct SynthFullStart {
        explicit SynthFullStart(TVarlenSortCache& sorter);
        ~SynthFullStart();
        SynthFullStart(const SynthFullStart&) = delete;
        SynthFullStart& operator=(const SynthFullStart&) = delete;

        TVarlenSortCache& sorter;
        std::unique_ptr<ResponseSortProgressCallback> progress;
        RestoreSessionCache* cache = nullptr;
        // An earlier attempt's complete vector was announced again: nothing more to do.
        bool answered = false;
    };
    // The start every synthetic-full driver shares: the cache and the job's restore-vector
    // directory; a complete vector of an earlier attempt announced again when the application can;
    // else the sort cache set up in that directory. fileSystem: the file-system driver's lines
    // about a reused vector, and its start delay before the sort is set up.
    KeskError BeginSynthFull(bool fileSystem, SynthFullStart& start);
    // Closes the sort cache, which sorts every record it holds (those added after an earlier close
    // too); 1001 "Failed to sort restore records. Code=[%d]" when it cannot.
    KeskError SortRecords();
    // The database's properties; a read that fails is returned.
    KeskError ReadDbProps(Indexing::DbProps& props);

    IdxFSApp* App() const { return m_app; }
    BrowseResponseHandler* ResponseHandler() const { return m_responseHandler; }
    EvDebug& Logger() { return m_logger; }
    // The walk's current view and component, with the component's position in the vector's map.
    void EnterComponent(const std::string& viewName, const std::string& componentName, unsigned int position);
    // The run's version filters become the working filters of the next component's pass.
    void UseRunFiltersForComponent() { m_viewVersionFilters = m_versionFilters; }
    const VersionFilters_t& RunFilters() const { return m_versionFilters; }
    CommonView*& CommonViewRef() { return m_commonView; }
    TVarlenSortCache& SorterOf() { return *m_sorter; }

private:
    // One version of a query's result: the first valid one, in result order, is carried by carry.
    KeskError CarryFirstValidOfQuery(FSView* view, const std::string& query, VersionFilters_t& filters,
                                     const std::function<KeskError(VersionTableCursor&)>& carry);
    // The restore record of a block-level version or extent row in archive file afileId at offset.
    KeskError BlockLevelRecord(CommonView* common, uint32_t afileId, uint64_t offset, RestoreRecord& record);

    // The parts of the run's preparation and of the routine.
    KeskError BuildSubclientRules(std::map<BinGuidStr_t, long long>& cycleTimes);
    KeskError ComputeValidFilters(std::map<BinGuidStr_t, long long>& cycleTimes, uint64_t& validAfiles);
    KeskError RecordRun();
    KeskError QualifyView(const std::string& viewName, const std::vector<std::string>& components,
                          unsigned int& componentIndex, FSView*& openView);
    KeskError QualifyComponent(const std::string& componentName, unsigned int componentIndex, FSView*& openView);
    bool KeepSparse(const NVersionRec_t& record, const FSRetentionRules& rules, RetentionCountersPerSubclient& c);
    KeskError FindStubData(FSView* view, VersionTableCursor& cursor, NVersionRec_t& record, bool& danglingStub,
                           bool firstValidVersion);
    KeskError CountDanglingStub(FSView* view, VersionTableCursor& cursor, const NVersionRec_t& record,
                                bool pulledForward, int stubType);
    // The retention routine's end of an item that a full job left out: a full job backs up every
    // item of its subclient, so one whose latest version (record, of subclient) is older than a
    // later full job of that subclient, whole and valid by the reference time, was gone by then.
    // The record is dated deleted by that job, the earliest such, as a deletion in it would date
    // it. A deleted record keeps its own deletion.
    void EndWhereALaterFullLeftOut(const BinGuidStr_t& subclient, NVersionRec_t& record) const;
    void LogSummary(const std::string& line);
    // The synthetic full's start delay, in steps, the job's quit flag read before each.
    KeskError WaitBeforeQualifying();
    // One restore record into the sort, keyed by archive file, offset and installation.
    KeskError StoreInSorter(const RestoreRecord& record);
    // A kept container file: its extent count from its metadata, then its extents unless its
    // archive file is a snapshot.
    KeskError CarryContainerFile(FSView* view, NVersionRec_t& record, VersionTableCursor& cursor,
                                 unsigned int componentIndex);
    KeskError OpenHardLinkCache();

    // The path of a version under cursor as the reports give it.
    KeskError ReportPathOf(FSView* view, VersionTableCursor& cursor, std::string& path);
    // The closing lines of the walk's reports and dangling stubs; the reports are closed.
    void FinishReports();

    DanglingStubsReport m_danglingStubsReport{"DanglingStubsList.csv"};
    DroppedFilesReport m_droppedFilesReport{"DroppedFilesList.csv"};
    IdxFSApp* m_app = nullptr;  // not owned
    uint64_t m_jobId = 0;
    bool m_isRefCopy = false;
    BrowseResponseHandler* m_responseHandler = nullptr;  // not owned; null in the retention routine
    std::string m_extendedOptions;
    std::string m_sessionId;
    std::string m_clientName;
    std::unique_ptr<TVarlenSortCache> m_sorter;  // the kept restore records of a synthetic full
    std::map<std::string, uint32_t> m_viewComponentIdxMap;
    FSRetentionRules m_retentionRules;
    RetentionCountersPerSubclient m_retentionCounters;
    KeskFile m_hardLinkCacheFile;  // open from the run's first hard link on
    std::unique_ptr<KeskMessageBaseFileHandler> m_hardLinkCacheWriter;
    uint64_t m_hardLinkCacheOffset = 0;  // where the next entry begins
    std::string m_viewName;
    std::string m_componentName;
    uint32_t m_orbinId = 0;
    std::string m_backupsetGuid;
    std::string m_subclientGuid;
    std::string m_dbName;
    std::vector<App::GetSubClientRetentionPropsResp> m_subclientRetentionProps;
    std::map<BinGuidStr_t, FSRetentionRules> m_retentionRulesBySubclient;
    std::map<BinGuidStr_t, RetentionCountersPerSubclient*> m_retentionCountersBySubclient;  // owned
    FullImagesByApp m_fullImagesBySubclient;  // the retention routine's valid full images
    EvDebug m_logger;
    uint32_t m_mode = UINT32_MAX;  // no mode until Initialize
    uint32_t m_referenceTime = 0;
    bool m_debugVersionLevelRetention = false;
    CommonView* m_commonView = nullptr;  // the application's
    bool m_keepLatestOnly = false;
    VersionFilters_t m_versionFilters{false};
    VersionFilters_t m_viewVersionFilters{false};
    uint64_t m_danglingStubsCurrentSubclient = 0;
    uint64_t m_danglingStubsPulledForward = 0;
    uint64_t m_danglingStubsOtherSubclients = 0;
    bool m_hasContainerFileExtents = false;
    EvDebug m_jobLog;  // the summary job log
    int m_skipUnusedComponents = 0;
    int m_delayProcessingSecs = 0;
    int m_pullForwardDataForStubs = 0;
    CStopWatch m_heartBeatWatch;
    int m_failOnSystemStateAnomaly = 0;
    std::string m_excludeFromSystemStateAnomaly;
};

}  // namespace I2
