// IdxFSApp is the file-system index application: the operations every file-system, virtual-machine,
// database, NAS and Exchange application shares. It stays abstract: the operating-system classes
// give the path delimiter and the case sensitivity.
//
// Members, besides those of IdxCTreeApp: the installation-id mapper; the open views by view key
// (owned: CloseDb closes them; a view let go of by a failure or a reopen in the other mode is kept
// open until the application goes, since its caller may still hold it); the current database parameters (both texts empty: no
// database open); the open mode; the delete commands of the log being played, carried out after
// its other commands; the secondary view ids, once asked for.
//
// Process-wide: m_regkeyEnableCrossComponentUnresolve holds CROSSCOMPONENT_UNRESOLVE_STUBS, -1 until
// a construction finds the key set. It is read and written without a lock: two first
// constructions at once both read the key and store the same value.
//
// Thread rules as IdxCTreeApp: one thread at a time, nothing locked inside.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/OrbinIdMapper.h"
#include "core/IdxCTreeApp.h"
#include "core/IdxExport.h"
#include "messages/KeskTypedMessage.h"

class KeskMessageBaseFileHandler;

namespace I2 {

class FolderScanAhead;
class VerifyArchiveReport;
struct CompactionRun;
class RequesterAccess;

class IDX_EXPORT IdxFSApp : public IdxCTreeApp {
public:
    // Reads CROSSCOMPONENT_UNRESOLVE_STUBS while m_regkeyEnableCrossComponentUnresolve is -1.
    IdxFSApp();
    // Closes the database (CloseDb) if one is open.
    ~IdxFSApp() override;

    // A copy of the current database parameters.
    db_params_t getDBParams() const { return m_dbParams; }
    // Removes the (view id, component id) pairs of emptied from the views of props, and then every
    // view left without a component; the order of the rest stays. Always success.
    static KeskError RemoveComponentsFromDbProps(Indexing::DbProps& props,
                                                 std::set<std::pair<std::string, std::string>>& emptied);

    // Playback treats any value but 0 as on; -1 until the key is found set.
    __attribute__((visibility("default"))) static int32_t m_regkeyEnableCrossComponentUnresolve;

    // ---- The virtual operations: IdxCTreeApp's that this class gives, then its own. ----
    KeskError GetAfileNumList(Indexing::AfileTobackupSetGUID*) override;
    KeskError ValidateReqwithDb(Utils::data_req&) override;
    KeskError AgeAfiles(Indexing::AfileTobackupSetGUID*) override;
    KeskError OpenDb(const db_params_t&, DBMODE) override;
    KeskError CreateDb(const std::string&, const std::string&) override;
    KeskError CloseDb() override;
    KeskError IsDbCorrupt(const db_params_t&, bool, bool) override;
    KeskError GetLastFullJobTime(std::set<BinGuidStr_t>&, const unsigned int&, unsigned long&, const db_params_t&,
                                 bool) override;
    KeskError GetFirstCommitedFullJobStartTime(unsigned int&) override;
    KeskError ProcessBrowseRequest(databrowse::BrowseRequest&, BrowseResponseHandler*) override;
    KeskError SendResultsFromRestVector(BrowseResponseHandler*, const std::string&, bool&) override;
    KeskError CreateRestoreVector(TVarlenSortCache*, std::string&, Indexing::RestoreVectorInfo*, BrowseResponseHandler*,
                                  const std::string&, std::map<std::string, unsigned int>*) override;
    // valid: the restore vector in dir is complete (Utils::IsRstVectorValid); 22 for an empty dir.
    KeskError IsRestoreVectorValid(const std::string& dir, bool& valid);
    KeskError OpenDb(const db_params_t&, DBMODE, bool) override;
    KeskError FillVersionFilters(databrowse::BrowseRequest&, VersionFilters_t&) override;
    KeskError ValidateDb(const db_params_t&, bool) override;
    KeskError CompactDb(const int&, const int&, const long long&, bool) override;
    bool CompactDbCriteria() override;
    KeskError CommitJob() override;
    KeskError GetAcceleratorStatistics(const db_params_t&, int, const std::vector<std::string>&,
                                       std::map<std::string, std::vector<AcceleratorStatistics>>&, bool) override;
    KeskError GetViewInfo(const std::string&, databrowse::DatabaseInfo&, std::vector<Indexing::DbView>&,
                          databrowse::BrowseRequest&) override;
    KeskError ProcessSynthFullStreamRequest(databrowse::BrowseRequest&, BrowseResponseHandler*) override;
    unsigned int GetImageId(Indexing::StreamInfo&) override;
    bool isImageCommitted(unsigned int, bool) override;
    bool isImageCommittedForCatalog(unsigned int, bool) override;
    KeskError CheckAndSetOutofOrderPlayback(BackupJobInfo*) override;
    char getDelimiter() override = 0;
    bool getIsCaseSensitive() override = 0;
    KeskError PlayCommand(databrowse::DatabaseInfo&, unsigned int, Indexing::IdxCommand*, PlayBackDebugInfo&,
                          const char*) override;
    // The file-change-time promotion of an item's add command, and its item's digests.
    void PrepareCommand(const KeskMessageBase& streamInfo, KeskMessageBase& command,
                        PreparedCommand& prepared) const override;
    KeskError PlayPostLogFileCmds(unsigned int, databrowse::DatabaseInfo&, PlayBackDebugInfo&) override;
    KeskError SetViewIdComponentIdForBrowse(databrowse::BrowseRequest&) override;
    KeskError FailJobAndCleanUp(Indexing::FailJob*) override;
    KeskError FetchMountPointToComponentMapForLiveBrowse(const db_params_t&, VersionFilters_t&,
                                                         std::map<std::string, std::string>&) override;
    KeskError DoLiveUpdate(LiveUpdateParam_t*) override;
    KeskError InitiateRetentionRoutine(Indexing::IdxPruningRequestMsg*) override;
    KeskError IsJobCommitted(Utils::data_req&, bool&, ImageState&) override;
    KeskError SpliBackupsetToSubclientIndex(const std::string&, const Utils::BitMappedValue&, std::string) override;
    KeskError GetValidAfilesForEachSubclient(const std::string&, const std::string&,
                                             std::map<std::string, Utils::BitMappedValue>&) override;
    KeskError ValidateData(Indexing::DataValidationReq&, Indexing::DataValidationResp&) override;
    KeskError HardCommitJob(Indexing::HardCommitReq*) override;
    KeskError ComputeFolderSizeForDb(const std::string&, const std::string&, unsigned long&) override;
    virtual KeskError determineCaseSensitivityOnDbCreation(const db_params_t&);
    virtual KeskError PlayCommandDefferred(unsigned int, Indexing::IdxCommand*, DbCache*);
    virtual KeskError SetDbPropsFieldsOnCreate(Indexing::DbProps&);
    virtual KeskError PostCommitJobProcessing(unsigned int, std::vector<unsigned int>&, DbCache*);
    virtual KeskError CheckForBlockLevelSynthFullDataDrop(DbCache*);
    virtual KeskError DoFullFolderSizeComputation(unsigned int, FSView*, const std::set<unsigned int>&);
    virtual KeskError CalculateFolderSizeRecursive(unsigned int, IdxFSApp*, TreeMap&, FSView*);
    virtual KeskError UpdateFolderSizeInDB(TreeMap&, FSView*, unsigned int, unsigned int, Utils::BitMappedValue&);
    virtual KeskError ApplySnapOptimizer(FSView*, VersionTableCursor&, VersionFilters_t&,
                                         std::map<std::string, std::vector<unsigned int>>&);
    // Whether the request's display options and the requester's access (the one access rule of
    // the operation, RequesterAccess) let the version be sent.
    virtual bool IsVersionQualified(FSView*, VersionTableCursor&, VersionFilters_t&, RequesterAccess&);
    virtual bool PassesQueryFilters(VersionTableCursor&, std::vector<databrowse::FilteredBrowseCriteriaValue>&);
    // The restore query of the request's selected and excluded items, in the state's query text
    // (joined with " AND " to the text it held). plainFields: the plain path fields (Find over
    // several paths) instead of the index's own.
    virtual void FormRestoreQuery(browse_info_t&, databrowse::BrowseRequest&, bool);
    virtual KeskError Find(browse_info_t&, databrowse::BrowseRequest&, BrowseResponseHandler*, BROWSE_REQ_OPTYPE);
    virtual KeskError FindByGuid(databrowse::BrowseRequest&, BrowseResponseHandler*, VersionFilters_t&);
    virtual KeskError LiveUpdate(browse_info_t&, databrowse::BrowseRequest&, BrowseResponseHandler*, VersionFilters_t&);
    virtual KeskError ViewAllVersions(browse_info_t&, databrowse::BrowseRequest&, BrowseResponseHandler*,
                                      BROWSE_REQ_OPTYPE, RestoreResultProcessor*);
    virtual KeskError ListMedia(browse_info_t&, databrowse::BrowseRequest&, BrowseResponseHandler*, BROWSE_REQ_OPTYPE);
    virtual KeskError ListMediaForAfilesInRestoreVectorHeader(BrowseResponseHandler*, const std::string&, std::string&);
    virtual KeskError TranslateBrowseViewPaths(browse_info_t&, databrowse::BrowseRequest&, BrowseResponseHandler*,
                                               BROWSE_REQ_OPTYPE);
    virtual KeskError TranslateLongPaths(browse_info_t&, databrowse::BrowseRequest&, BrowseResponseHandler*,
                                         BROWSE_REQ_OPTYPE);
    virtual KeskError ExtentBrowse(browse_info_t&, databrowse::BrowseRequest&, BrowseResponseHandler*);
    virtual KeskError FilteredBrowseWithSizeComputation(browse_info_t&, databrowse::BrowseRequest&,
                                                        BrowseResponseHandler*);
    virtual KeskError FilteredBrowse(browse_info_t&, databrowse::BrowseRequest&, BrowseResponseHandler*);
    virtual KeskError Restore(browse_info_t&, databrowse::BrowseRequest&, BrowseResponseHandler*,
                              RestoreResultProcessor&);
    virtual KeskError GetMountPointInfoForLiveBrowse(FSView*, VersionFilters_t&, std::map<std::string, MountPointInfo>&,
                                                     BinGuidStr_t*);
    virtual KeskError DoLiveBrowse(browse_info_t&, databrowse::BrowseRequest&, BrowseResponseHandler*);
    virtual KeskError DoLiveRestore(databrowse::BrowseRequest&, BrowseResponseHandler*, RestoreResultProcessor&);
    // The application id that the request's subclient list (18 -> 2 -> 2 -> 5) gives subclientGuid,
    // its GUID texts read with or without dashes; 0 when no entry names it.
    int GetAppIdFromBrowseReq(databrowse::BrowseRequest& request, BinGuidStr_t subclientGuid);
    // Chooses the host that mounts the snapshot of image (the record of the snapshot's job) for the
    // subclient of application id appId: the client itself, or the first data-access node of a NAS
    // or non-NDMP client. On success fields 1 and 2 of config name the host; for a restore (its
    // field 4 holding the snapshot's parameters) the host is also recorded as option 45 of the
    // restore job. Fails with 1359 for a block-level image or an application that is neither a
    // file-system nor a database agent, or when no data-access node is configured, and with 1 when
    // the client's names are unknown; config is then left as it was.
    KeskError DetectMountZMForFSDax(databrowse::BrowseRequest& request, ImageTableCursor& image, int appId,
                                    bool restore, databrowse::BrowseAdvConfigLiveBrowse* config);
    virtual KeskError GetValidSnapAfileListForMountPoints(FSView*, VersionFilters_t&,
                                                          std::map<std::string, std::vector<unsigned int>>&);
    virtual KeskError RestoreExtentsForVolume(const std::string&, databrowse::BrowseRequest&, VersionFilters_t&,
                                              BrowseResponseHandler*, RestoreResultProcessor*, unsigned int&,
                                              std::string&, unsigned long, TVarlenSortCache*);
    virtual KeskError HandleFsExtentBrowseResponse(FSView*, databrowse::BrowseRequest&, int, const std::string&,
                                                   databrowse::BrowseData&, unsigned int, unsigned long,
                                                   BrowseResponseHandler*, RestoreResultProcessor*, TVarlenSortCache*,
                                                   const char*, unsigned long);
    virtual KeskError QualifyExtentsForContainerFile(FSView*, VersionTableCursor&, databrowse::BrowseRequest&,
                                                     VersionFilters_t&, bool&, BrowseResponseHandler*,
                                                     std::map<BinGuidStr_t, Utils::BitMappedValue>&, unsigned int,
                                                     RestoreResultProcessor*, TVarlenSortCache*, const char*);
    virtual KeskError TryReduceFilteredResultSet(FSView*, databrowse::BrowseRequest&, ResultSet&, VersionFilters_t&);
    virtual KeskError ReferenceCopy(browse_info_t&, databrowse::BrowseRequest&, BrowseResponseHandler*);
    // The item adds edit the command's own item in place (it comes back with what was applied).
    virtual KeskError AddItem(unsigned int, const std::string&, const std::string&, KeskRef<Indexing::IdxItem>,
                              PlayBackDebugInfo&);
    virtual KeskError AddFSItem(FSView*, const std::string&, unsigned int, KeskRef<Indexing::IdxItem>, PlayBackDebugInfo&,
                                unsigned int*);
    virtual KeskError AddFSExtentItem(FSView*, unsigned int, KeskCRef<Indexing::IdxItem>);
    virtual KeskError CheckAndSetMissingGuidsForItem(KeskRef<Indexing::FSItem>, FSView*);
    virtual KeskError AddExtentItem(ExtentView*, unsigned int, KeskCRef<Indexing::IdxItem>);
    virtual KeskError DeleteItem(const std::string&, const std::string&, unsigned int, Indexing::IdxItem*,
                                 PlayBackDebugInfo&);
    virtual KeskError DeleteItems(const std::string&, const std::string&, unsigned int, std::list<Indexing::IdxItem>&,
                                  PlayBackDebugInfo&);
    virtual KeskError CopySelectedChildren(unsigned int, Indexing::IdxCommand*, DbCache*);
    virtual KeskError HandleAFileInfo(unsigned int, Indexing::IdxAfileInfo*, ActionLogFormat::IdxCmdType);
    virtual KeskError FillVersionFilterForACLOnlyFile(BinGuidStr_t&, CommonView*, databrowse::BrowseRequest&,
                                                      AfileFilter&);
    virtual KeskError FilterStubbingCandidates(databrowse::BrowseRequest&, BrowseResponseHandler*, VersionFilters_t&);
    virtual KeskError RestoreStubs(FSView*, databrowse::BrowseRequest&, BrowseResponseHandler*, FSAppResponseFormatter*,
                                   std::vector<StubDataVersionGuid>&, VersionFilters_t&,
                                   std::map<BinGuidStr_t, Utils::BitMappedValue>&, RestoreResultProcessor*,
                                   std::string*);
    virtual KeskError RestoreStubsFromOtherComponentsForLargeFiles(FSView*, databrowse::BrowseRequest&,
                                                                   BrowseResponseHandler*, FSAppResponseFormatter*,
                                                                   std::vector<StubDataVersionGuid>&, VersionFilters_t&,
                                                                   std::map<BinGuidStr_t, Utils::BitMappedValue>&,
                                                                   RestoreResultProcessor*, std::string*);
    virtual KeskError RestoreSymLinks(FSView*, browse_info_t&, databrowse::BrowseRequest&, BrowseResponseHandler*,
                                      FSAppResponseFormatter*, RestoreResultProcessor&, std::vector<std::string>&);
    virtual KeskError CheckAndAddAssociatedItems(FSView*, VersionTableCursor&, FSAppResponseFormatter*,
                                                 BrowseResponseHandler*, QueryResultProcessors_t*,
                                                 databrowse::BrowseRequest&, VersionFilters_t&);
    virtual KeskError FillMetaDataForStubbingPhase(VersionTableCursor&, databrowse::BrowseData&, FSView*);
    virtual KeskError GenerateIdxLogs(databrowse::BrowseRequest&, BrowseResponseHandler*);
    // Whether every index-log request is a catalog job's, whatever its configuration holds (the
    // virtual-machine application's): GenerateIdxLogs then takes that road at once.
    virtual bool IndexLogsAreCatalogJobs() const { return false; }
    // Whether this is the virtual-machine (virtual server) application, whose case rule is its
    // database's (VirtualServerCaseSensitivity).
    virtual bool IsVirtualServerApp() const { return false; }
    virtual KeskError GenerateIdxLogsForBlR(databrowse::BrowseRequest&, BrowseResponseHandler*);
    virtual KeskError GenerateIdxLogsForCatalogJob(databrowse::BrowseRequest&, BrowseResponseHandler*);
    virtual KeskError GenerateIdxLogsFromDbView(DbView*, IdxMetadata::IdxDbInfo, IdxLoggingClient*, bool, unsigned int,
                                                unsigned int, std::string&, VersionFilters_t&, BrowseResponseHandler*,
                                                FSAppResponseFormatter*,
                                                std::vector<databrowse::AfileToAfileMapElement>*);
    virtual KeskError GenerateIdxLogsFromDbViewForBLR(DbView*, IdxMetadata::IdxDbInfo,
                                                      std::map<unsigned int, IdxLoggingClient*>&, VersionFilters_t&,
                                                      BrowseResponseHandler*, FSAppResponseFormatter*,
                                                      std::map<unsigned int, Indexing::IdxCommand>&);
    // The block-level road of GenerateIdxLogs, shared by block-level and catalog jobs: the index logs
    // of the jobs the request's job list carries forward, over the components viewComponents
    // selects per view id ("" for every view without an entry of its own).
    KeskError GenerateIdxLogsForBlockLevelImpl(databrowse::BrowseRequest& request, BrowseResponseHandler* handler,
                                               const std::string& subclientGuid, const std::string& indexDbName,
                                               const std::map<std::string, std::vector<std::string>>& viewComponents);
    // The file-system path of GenerateIdxLogs: one index-log writer for the job, its archive files
    // announced and committed around the per-view writes.
    KeskError GenerateIdxLogsForFSImpl(databrowse::BrowseRequest&, BrowseResponseHandler*);
    // Its steps: the source archive files of mapping type 1 resolved to ids (written back into the
    // request) that replace the filters' valid archive files, with their targets announced; the
    // per-view writes of one component; the commit pass after a view.
    KeskError MapSourceAfiles(databrowse::BrowseRequest&, IdxLoggingClient&, VersionFilters_t&,
                              std::vector<databrowse::AfileToAfileMapElement>&);
    KeskError WriteComponentIndexLogs(databrowse::BrowseRequest&, const std::string& view, const std::string& component,
                                      IdxLoggingClient&, VersionFilters_t&, BrowseResponseHandler*,
                                      FSAppResponseFormatter*, std::vector<databrowse::AfileToAfileMapElement>&);
    KeskError CommitIndexLogAfiles(databrowse::BrowseRequest&, IdxLoggingClient&);
    virtual KeskError FillSystemStateAfileFilter(databrowse::BrowseRequest&, VersionFilters_t&);
    virtual KeskError FillValidityParam(databrowse::BrowseRequest&, CommonView*, ValidityParam_t&);
    // Adds the ids of the copy's archive files (validity's copy precedence, time range) to the set;
    // raises GetValidAfilesForCopyAndType's failure.
    virtual KeskError GetValidAfilesForCopy(ValidityParam_t&, CommonView*, std::set<unsigned int>&);
    // The archive files of type that make up the copy, from the archive manager, added to afiles as
    // the index's ids (0 for one the index does not hold). Success at once for copy precedence 0;
    // 61 when the copy has no archive file in the time range, 22 when the archive manager fails.
    KeskError GetValidAfilesForCopyAndType(ValidityParam_t& validity, CommonView* view, std::set<unsigned int>& afiles,
                                           int type);
    virtual bool IsVersionValidForErase(FSView*, VersionTableCursor&, VersionFilters_t&);
    // Answers the request's paths that browse-view links stand for by one internal find on the
    // index's "default" view (see IdxFSAppBrowseViewLinks.cpp); the items go to the handler under
    // the link paths, or to restoreProcessor when given. Neither the path set nor the view is read.
    virtual KeskError HandleBrowseViewLinks(std::map<std::string, browseViewTarget_t>, std::set<std::string>&,
                                            databrowse::BrowseRequest&, BrowseResponseHandler*, FSView*, SessionCache*,
                                            RestoreResultProcessor*);
    // Fills query from a query link: its name, the criteria of its stored where clause (what could
    // be read of it) and, when it names filters, one criterion on the item name joining them with
    // " OR ". Always succeeds.
    KeskError HandleQueryViewLink(const browseViewTarget_t& target, databrowse::Query& query);
    // Answers the paths a link view lacks through the browse-view links that lead to them (a
    // restore through restoreProcessor when given). sessionCache and restoreProcessor may be null.
    KeskError CheckAndResolveBrowseViewLinks(std::set<std::string>& paths, databrowse::BrowseRequest& request,
                                             BrowseResponseHandler* handler, FSView* view, SessionCache* sessionCache,
                                             RestoreResultProcessor* restoreProcessor);
    virtual void SetFilterPathsForLiveBrowseReq(const std::string&, databrowse::BrowseRequest&);
    virtual KeskError ParseAndEvaluateQuery(FSView*, std::string&, ResultSet&, QueryOptions);
    // Parses the query and evaluates it on the view into the result's set (ids added), replacing
    // its missing paths. 1001 with the parse or evaluation text when either fails.
    KeskError ParseAndEvaluateQuery(FSView*, std::string&, QueryResult&, QueryOptions);
    // As ParseAndEvaluateQuery, with a progress message through the handler at most once a minute
    // and the job's quit flag checked as the search goes: 1003 once the job is to quit.
    virtual KeskError ParseAndEvaluateQueryWithProgress(FSView*, std::string&, QueryResult&, BrowseResponseHandler*,
                                                        QueryOptions);
    // Whether the view's entries are links to browse views of other indexes.
    virtual bool IsLinkView(std::string&);
    // Whether a find sorted by these fields may be sorted bucket by bucket: one field, the
    // modification time (1 or 12).
    bool DoBucketSort(std::vector<databrowse::FilteredBrowseField>& sortFields);
    // The components an extent-bitmap request names (appended to components). 22 when none.
    virtual KeskError GetComponentListForFetchIdxExtentBitmapReq(databrowse::BrowseRequest&,
                                                                 std::vector<Indexing::DbComponent>&);
    // A new qualifier of this application's kind, owned by the caller; null where none is built.
    virtual FSQualifier* GetQualifier();
    // Runs a synthetic full of the open database with a qualifier from GetQualifier: the
    // block-level driver when blockLevel, else the file-system one. 150 when the application has no
    // qualifier. REQUIRES: the database is open and the session's restore cache holds the job's
    // restore-vector directory.
    KeskError QualifyForSyntheticFull(databrowse::BrowseRequest& request, BrowseResponseHandler* handler,
                                      bool blockLevel);
    virtual std::set<std::string> GetSecondaryViewIds();
    virtual bool CheckForSystemStateAnomaly();
    virtual KeskError SetCommonView(DbView*, CommonView*);
    virtual DbView* CreateDbViewObj(DbViewType);
    virtual DbViewType GetViewTypeFromViewId(const std::string&);
    virtual bool IsFsView(const std::string&);
    virtual KeskError CreateDbAtPath(const std::string&);
    virtual DbView* CreateDbViewAtPath(const std::string&, const std::string&, const std::string&, DbViewProps&);
    virtual KeskError SendPageResults(FSView*, ResultSet*, unsigned long, databrowse::BrowseRequest&,
                                      FSAppResponseFormatter*, BrowseResponseHandler*, QPathCache*, VersionFilters_t&);
    virtual KeskError BucketSort(databrowse::BrowseRequest&, FSView*, browse_info_t&, ResultSet&,
                                 PartialResultSetCache*, VersionFilters_t&,
                                 std::vector<databrowse::FilteredBrowseCriteriaValue>&,
                                 std::vector<databrowse::Criteria>&, const std::string&, FSAppResponseFormatter*);
    virtual bool ShouldComputeGuidsAtPlayback();
    virtual bool ComputeFolderSize();
    virtual KeskError FillViewSpecificAFileFilter(databrowse::DatabaseInfo*, databrowse::BrowseRequest&,
                                                  BROWSE_REQ_OPTYPE, SessionCache*&);
    virtual KeskError NarrowDownRelevantMountPaths(databrowse::BrowseRequest&, std::map<std::string, MountPointInfo>&,
                                                   bool&);
    virtual int GetDBLoad();
    virtual KeskError DoLargeFileValidation(BackupJobInfo*, DbCache*, unsigned int, int&);
    virtual KeskError ValidateAfileForFakeVersion(FSView*, VersionFilters_t, const std::string&, unsigned int,
                                                  unsigned int&);
    virtual KeskError ValidateAClOnlyFile(FSView*, VersionTableCursor&, Utils::BitMappedValue*, long long, long long,
                                          bool&);
    virtual KeskError ValidateExtents(DbCache*, Indexing::ExtentValidationInfo*, Indexing::DbProps&, VersionFilters_t&,
                                      Indexing::ExtentValidationResp*);
    virtual void FilterByMetadata(FSView*, std::vector<databrowse::FilteredBrowseCriteriaValue>&, QueryResult&);
    virtual KeskError FetchIdxExtentBitmap(databrowse::BrowseRequest&, BrowseResponseHandler*);

    // ---- Dangling stubs (src/stubs; not virtual). ----
    // Resolves the database's potentially dangling stubs: where its stub-present status does not
    // say it has none, the stubs of the "default" view's file-system components get the locations
    // of their data, or the type DANGLING. allStubs: every stub, whatever its type. afileIds: the
    // archive files of the job just committed; empty: no archive-file filter and no foreign stub.
    // A quit of the job is success. REQUIRES: the database is open for write.
    KeskError ResolvePotentiallyDanglingStubs(bool allStubs, const std::vector<unsigned int>& afileIds);
    KeskError ResolvePotentiallyDanglingStubs_iterative(bool allStubs, const std::vector<unsigned int>& afileIds);
    // Re-examines every stub with no archive-file filter, as the upgrade of an old database does.
    KeskError MigrateStubsIntoNewSchema();
    // Whether a component of the "default" view holds a stub row: 1 yes, 2 no, 0 when a view could
    // not be opened, read or closed.
    int doPrecheckForStubPresence(DbCache& cache);

    // ---- Answers to a stubbing-candidate request (src/stubs; not virtual). ----
    // Appends the stub-collect item of one candidate to writer: where the data of its suitable
    // data version lies (REQUIRES then: version is on it, in view), or the not-found fields. 22
    // when that version's archive file or image has no row: no item is written. Any other error
    // is the writer's, and the item did not reach the file.
    KeskError WriteToIndexLookupStubCollect(const std::string& path, const std::string& objectGuid,
                                            bool hasSuitableDataVersion, bool hasValidLocation,
                                            VersionTableCursor& version, FSView* view,
                                            KeskMessageBaseFileHandler& writer);
    // Appends the verify-archive row of one candidate without a suitable data version: with the
    // node's latest valid version when versionFound (REQUIRES then: version is on it, in view), the
    // subclient that stubbed it named through subclientNames (original application GUID -> its
    // column text, filled on first use). An error (the version's metadata unreadable, the row not
    // written) leaves the report without the row.
    KeskError WriteToVAReport(const std::string& path, bool versionFound, VerifyArchiveReport& report,
                              VersionTableCursor& version, FSView* view,
                              std::map<std::string, std::string>& subclientNames);

    // ---- The retention routine's trigger (src/qualify). ----
    // Whether the routine is due for the database: not run for more than RETENTIONROUTINE_ENFORCE_DAYS
    // days, or at least RETENTIONROUTINE_ITEMS_ADDED_MIN items added since it last ran.
    // REQUIRES: the job information is set (its client names the index directory).
    KeskError RetentionRoutineCriteria(std::string backupSet, std::string dbName, bool& run);

    // ---- Data aging and compaction's steps (src/maintenance). ----
    // AgeAfiles with its job information set: opens the database for writing and ages.
    KeskError AgeAfilesOfOpenJob(Indexing::AfileTobackupSetGUID* request, const db_params_t& params);
    // CompactDb's preparation (a failure is returned before anything is opened or written), the
    // run on the open database, and its steps.
    KeskError PrepareCompaction(CompactionRun& run);
    KeskError CompactOpenDb(CompactionRun& run, int retentionDays, int retentionCycles, long long lastCheckpointTime,
                            bool force);
    // What a run changes in the properties (applied to the current ones, under the cache's lock).
    static void StampCompactionRun(const CompactionRun& run, Indexing::DbProps& props);
    KeskError CompactTables(CompactionRun& run);
    KeskError CompactComponent(CompactionRun& run, const std::string& viewId, const std::string& componentId);
    // Puts the sealed copy in the database's place under the write lock and the replacement mutex,
    // then writes the properties and removes the emptied components' folders.
    KeskError ReplaceCompactedDb(CompactionRun& run);
    KeskError SendCompactionStatistics(const CompactionRun& run);
    // The split of one subclient (SpliBackupsetToSubclientIndex) once the backup-set index is open:
    // its work copy built from every component and the database-level tables, sealed, then its
    // properties written last. REQUIRES: the backup-set index is open to read; m_jobInfo is set.
    KeskError BuildSplitWorkCopy(const Indexing::DbProps& source, const std::string& subclientDb,
                                 const Utils::BitMappedValue& afiles, const std::string& workCopy);
    KeskError SplitComponent(const std::string& viewId, const std::string& componentId,
                             const Utils::BitMappedValue& afiles, const std::string& workCopy, bool& empty);

    // ---- Views of the open database (not virtual). ----
    // The view of a view id and component, opened in the application's open mode (created when
    // missing and create is true) and kept in the open views; the caller borrows it.
    KeskError OpenDbView(const std::string& viewId, const std::string& componentId, DbView*& view, bool create);
    // Creates or opens the view at viewDir under the database cache's lock and registers it. A
    // failure closes the application's database; a view of an older version is upgraded once and
    // opened again. REQUIRES: a database is open; cache is its cache.
    KeskError OpenDbViewInternal(const std::string& viewDir, const std::string& viewKey, DbViewType type,
                                 DbCache* cache, DbView*& view, CommonView* commonView, bool create);
    KeskError OpenCommonView(CommonView*& view);
    // The store the common view of the open database keeps its tables in.
    KeskError OpenIndexStore(std::shared_ptr<IndexStore>& store) override;
    // Always creates a missing view.
    KeskError OpenFsView(const std::string& viewId, const std::string& componentId, FSView*& view);
    KeskError OpenExtentView(const std::string& viewId, const std::string& componentId, ExtentView*& view,
                             bool create);
    // Opens every component of every view the database knows, except the view ids in skipViewIds.
    KeskError OpenAllDbViews(std::set<std::string>& skipViewIds);
    // Closes the view if it is open; always success.
    KeskError CloseDbView(const std::string& viewId, const std::string& componentId);
    bool IsSecondaryView(const std::string& viewId);
    // The open views (view key -> view, still owned by the application).
    std::map<std::string, DbView*> GetOpenDbViews() const;
    // The damaged-index error of the first damage met by the stores of the views open now or
    // retired while open (IndexStore::DamageMet); success when they met none.
    KeskError DamageMetByViews() const;
    DBMODE GetDbMode() const { return m_dbMode; }
    // Work that tells others about index changes (properties, statistics, the management server)
    // must not run before those changes commit. Without a unit of work open on the database's store
    // it runs now and its error is returned; inside one it waits for RunAfterIndexCommit (run once
    // the unit committed) or DropAfterIndexCommit (the unit failed).
    KeskError AfterIndexCommit(std::function<KeskError()> work);
    void RunAfterIndexCommit();
    void DropAfterIndexCommit() {
        m_afterIndexCommit.clear();
        m_propsAfterIndexCommit.clear();
    }
    // A change of the database's properties that tells of index changes, held as AfterIndexCommit
    // holds work: without a unit open it is written now; inside one it waits for the write of the
    // properties that follows the unit's commit (TakePropsAfterIndexCommit), so that the file is
    // written and synced once, or else for RunAfterIndexCommit. REQUIRES: dbCache is the open
    // database's.
    using PropsChange = std::function<void(Indexing::DbProps&)>;
    KeskError ChangePropsAfterIndexCommit(DbCache& dbCache, PropsChange change);
    // The changes held for the unit's commit, now the caller's to make in its own write.
    std::vector<PropsChange> TakePropsAfterIndexCommit();
    // Work of a job's commit that neither changes nor reads what a full folder-size computation
    // reads (the GUID merge). A full computation that comes while it is set, and whose view's
    // transaction has changed nothing since changesAtBegin (IndexStore::RowChangeCount when it began)
    // but add versions, reads the versions the transaction began with on a connection of its own
    // and runs the work on the writer meanwhile; the work then runs once, and its failure is its
    // caller's to learn (the work keeps it). Otherwise it is left to its caller. REQUIRES: the
    // writer's transaction is open while it is set.
    void SetWorkBesideFolderScan(std::function<void()> work, int64_t changesAtBegin) {
        m_besideFolderScan = std::move(work);
        m_changesAtBeginOfBeside = changesAtBegin;
    }
    // Begins the scan of a full folder-size computation of view for the commit of imageId, counting
    // afileIds, ahead of the computation: while work beside a folder scan is set (see above), a
    // reader's connection reads the versions the writer's transaction began with, on a thread of
    // its own, as the commit's work before the computation goes on. The computation takes it when it
    // comes for the same view, image and archive files, and reads only what the transaction added;
    // else the scan is dropped, as DropFolderScanAhead does, and changes nothing. Nothing is begun
    // where the scan could not stand for the computation's (no transaction, no reader).
    // REQUIRES: view is open for write in the open database; DropFolderScanAhead before it closes.
    void BeginFolderScanAhead(unsigned int imageId, FSView& view, const std::set<unsigned int>& afileIds);
    // Stops and forgets a scan begun ahead and not taken.
    void DropFolderScanAhead();

    // ---- Browse operations (not virtual). ----
    // The one browse operation a browse-type request asks for, from the request and from the
    // browse state its queries were converted into; reads both and changes neither.
    // REQUIRES: the request's queries were converted into state.
    BROWSE_REQ_OPTYPE GetBrowseRequestOpType(databrowse::BrowseRequest& request, BrowseState& state);
    // Whether the sorted results the session cache keeps for the request can go as soon as it is
    // answered: it has data queries, and each asks for all its results (a paging count of -1).
    bool CouldDropSortCacheImmediately(databrowse::BrowseRequest& request);
    // The versions of a folder node that a restore of the folder alone (not its contents) hands to
    // the processor: one per archive file along the backup cycle's full, differential and
    // incremental chain, fake versions pointed at their real archive file. REQUIRES: the view is
    // open; filters and access are the restore's.
    KeskError AddVersionsForNonRecursiveRestore(FSView* view, unsigned int nodeId, FSAppResponseFormatter* formatter,
                                                RestoreResultProcessor& processor, VersionFilters_t& filters,
                                                RequesterAccess& access);
    // Removes the request's aggregate queries and opens every data query's page to the whole
    // result, so that a restore run from it gets every matching row.
    void PrepareQueryForRestore(databrowse::BrowseRequest& request);
    // The data behind a stub, by the GUID of its data version, over every open file-system view:
    // first the stub rows of that GUID whose stub version has a usable data location recorded (that
    // version answered, its stub marks cleared in the cursor's copy), unless a large file's stub
    // is met; then a version row with that GUID and a usable location (its migrated-data mark
    // cleared in the copy). Only versions that can give a stub's data count. On success view is
    // the view and version a cursor on the row there; nothing is written. 1001 when no view has
    // it. Views of skippedComponent (may be null) are left out of the stub rows' pass only.
    KeskError SearchForStubDataGuidInAllOpenFSViews(BinGuidStr_t dataGuid, VersionTableCursor& version, FSView*& view,
                                                    AfileFilter& validAfiles, const char* skippedComponent);
    // The same with the valid archive files of the version filters.
    KeskError SearchForStubDataGuidInAllOpenFSViews(BinGuidStr_t dataGuid, VersionTableCursor& version, FSView*& view,
                                                    VersionFilters_t& filters, const char* skippedComponent);
    // Runs Find once per converted query of a find request, each narrowed to the request's browse
    // path (or in the restore form for several paths or GUIDs). Every query runs; the first failure
    // is returned, and a quit (1003) ends the queries at once.
    KeskError FindWrapper(browse_info_t& state, databrowse::BrowseRequest& request, BrowseResponseHandler* handler,
                          BROWSE_REQ_OPTYPE operation,
                          std::map<std::pair<std::string, std::string>, QueryResultProcessors_t>& processors);
    // Converts the request's queries into the browse state and the map of query result
    // processors ((filters text, query text) -> processors). A where clause that does not convert
    // is raised as a KeskError (the browse dispatch catches it); what came before stays.
    KeskError ConvertBrowseRequestQueries(databrowse::BrowseRequest& request,
                                          std::map<std::pair<std::string, std::string>, QueryResultProcessors_t>& processors,
                                          browse_info_t& state);

protected:
    // Readies remote, a copy of incoming sent to the index server that mounts the snapshot of the
    // mount point mountPath (info) of view: its live-browse configuration gets the snapshot's
    // parameters, the block-level flag of the snapshot's job (set, or cleared for a restore), and,
    // unless hostNamed (incoming named its mount host), the mount host chosen afresh
    // (DetectMountZMForFSDax), or incoming's default mount host when none is chosen. 1001 when the
    // snapshot's archive file or its image has no record.
    KeskError PrepareLiveRequest(databrowse::BrowseRequest& incoming, databrowse::BrowseRequest& remote, FSView* view,
                                 const std::string& mountPath, const MountPointInfo& info, bool hostNamed,
                                 bool restore);
    // The view properties of this application for the database properties props.
    DbViewProps MakeDbViewProps(const Indexing::DbProps& props);
    // OpenDbViewInternal's work; a view that answers 1008 is upgraded and reopened only while
    // mayUpgrade is true, so a view that stays old after its upgrade fails instead of looping.
    KeskError OpenDbViewAttempt(const std::string& viewDir, const std::string& viewKey, DbViewType type,
                                DbCache* cache, DbView*& view, CommonView* commonView, bool create, bool mayUpgrade);
    // Switches folder-size computation off for the views that do not get it.
    void ApplySizeComputationRule(const std::string& viewId, const std::string& viewKey, DbView* view, DbCache* cache);

    // Closes the database after a view could not be opened. The views a caller may still hold from
    // earlier opens are not freed under it: they stay open until the application goes.
    void CloseDbAfterViewFailure();
    // Keeps a view a caller may still hold until the application goes.
    void RetireView(std::shared_ptr<DbView> view);

    Utils::OrbinIdMapper m_orbinIdMapper;
    std::map<std::string, std::shared_ptr<DbView>> m_dbViews;  // view key -> open view
    db_params_t m_dbParams;                    // both empty: no database open
    DBMODE m_dbMode = DBMODE_READ;
    std::list<Indexing::IdxItem> m_pendingDeletes;

private:
    // The browse dispatch's steps (IdxFSAppDispatch.cpp). Opens the request's database in mode,
    // unless it is open so already (the version filters' filling may have opened it).
    KeskError OpenDbForOperation(const databrowse::BrowseRequest& request, DBMODE mode);
    // Takes the session's cache for the operation (held: it was taken, to be given back by the
    // tail); a new cache is given the browse job's version filters and the view's archive files.
    // 22 when the session has no cache to give.
    KeskError HoldSessionCache(databrowse::BrowseRequest& request, BROWSE_REQ_OPTYPE operation, SessionCache*& cache,
                               bool& held);
    // The tail of every browse operation, whatever its outcome: the damaged-index error when a
    // view's store met damage, the database closed, the session cache given back (let go of at
    // once with dropAtOnce) and closed after an error. Answers the request's result.
    KeskError FinishBrowseRequest(const std::string& sessionId, KeskError result, bool cacheHeld, bool dropAtOnce);

    // The restore's steps (IdxFSAppRestore.cpp), over the state of one restore call.
    struct RestorePass;
    // What the request asks of the restore: the kind of restore, the links and stubs followed,
    // the fake and pseudo versions left out.
    void ReadRestoreOptions(RestorePass& pass);
    // Walks the matched versions, each admitted one restored (RestoreVersion), with progress
    // responses while the walk lasts.
    KeskError WalkRestoreVersions(RestorePass& pass, ResultSet& matched);
    KeskError RestoreVersion(RestorePass& pass, VersionTableCursor& version);
    KeskError FormVersionItem(RestorePass& pass, VersionTableCursor& version, databrowse::BrowseData& item);
    KeskError FormVolumeItem(RestorePass& pass, VersionTableCursor& version, databrowse::BrowseData& item);
    // Appends the target of the symbolic link under the cursor to targets, as a full path where it
    // can be worked out from the link's folder (IdxFSAppSymLinks.cpp).
    void CollectSymlinkTarget(FSView* view, VersionTableCursor& version, std::vector<std::string>& targets);
    KeskError CollectStubData(RestorePass& pass, VersionTableCursor& version);
    KeskError RestoreCollectedItems(RestorePass& pass, std::string& viewName, QueryResult& result);
    // The reference copy's steps (IdxFSAppReferenceCopy.cpp), over the state of one call.
    struct ReferenceCopyScan;
    // Sends what the copy carries of one version that passed the scan's tests: its item, or for a
    // stub its data's item (gathered for after the scan when it is a large file's); emitted says
    // whether an item went out.
    KeskError CopyVersion(ReferenceCopyScan& scan, databrowse::BrowseRequest& request, VersionTableCursor& version,
                          bool& emitted);
    KeskError EmitCopyItem(ReferenceCopyScan& scan, databrowse::BrowseRequest& request, VersionTableCursor& version,
                           VersionTableCursor& source, databrowse::BrowseData& item);
    // Counts an item sent, with progress and the job's quit flag (1003).
    KeskError CountCopyItem(ReferenceCopyScan& scan);
    KeskError CopyAncestors(ReferenceCopyScan& scan);
    // Calls visit with each version of result, in table order, that is valid and neither fake nor
    // pseudo (filters say so from then on), until visit answers false.
    void ForEachRealValidVersion(FSView* view, ResultSet& result, VersionFilters_t& filters,
                                 const std::function<bool(VersionTableCursor&)>& visit);

    std::vector<std::shared_ptr<DbView>> m_retiredViews;
    // Bumped each time a view is retired: a view remembered before is no longer the one kept open.
    uint64_t m_viewsRetired = 0;
    // The file-system view OpenFsView answered last: the items of a log all go to one view and
    // each asks for it. Held weakly, and answered again only while it is still the open view of
    // that view and component in the application's mode (nothing retired since, still open).
    struct LastFsView {
        std::weak_ptr<DbView> owner;
        FSView* view = nullptr;
        uint64_t viewsRetired = 0;
    };
    LastFsView m_lastFsView;
    std::vector<std::function<KeskError()>> m_afterIndexCommit;
    std::vector<PropsChange> m_propsAfterIndexCommit;  // of m_propsAfterIndexCommitCache's properties
    DbCache* m_propsAfterIndexCommitCache = nullptr;
    std::function<void()> m_besideFolderScan;  // SetWorkBesideFolderScan; empty once taken
    std::shared_ptr<FolderScanAhead> m_folderScanAhead;  // BeginFolderScanAhead; null once taken
    int64_t m_changesAtBeginOfBeside = 0;
    // GetSecondaryViewIds once, on the first IsSecondaryView: playback asks for every item, and
    // the items of a log go to one view: the last view asked about keeps its answer.
    std::optional<std::set<std::string>> m_secondaryViewIds;
    std::string m_lastViewAsked;
    bool m_lastViewIsSecondary = false;
};

}  // namespace I2
