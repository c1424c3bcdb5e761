// IdxCTreeApp is the root of the index applications the factory (CreateIdxCTreeApp) makes: the
// host holds each through IdxApp and calls its message handlers; the pool workers and the browse
// dispatch call the database, playback, browse and maintenance operations below. The virtual
// operations are declared in one fixed order; derived classes keep it and add theirs after.
//
// Members: the logger; the application type (the number the factory was called with); the current
// job information, borrowed (never deleted), set by the workers.
//
// An application object is cheap and short-lived, made for one request and used by one thread at
// a time; nothing inside is locked.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/EvDebug.h"
#include "base/KeskError.h"
#include "core/AppForwards.h"
#include "core/IdxExport.h"
#include "framework/IdxApp.h"

namespace I2 {

struct db_consistenty_req_t;

// The outcome of a download-index request besides its error value: 0 when the index went to cloud
// storage, 1 otherwise.
using DownloadIndexProcessResult = int32_t;

class IDX_EXPORT IdxCTreeApp : public IdxApp {
public:
    IdxCTreeApp();
    IdxCTreeApp(const IdxCTreeApp&) = delete;
    IdxCTreeApp& operator=(const IdxCTreeApp&) = delete;

    // Only the factory sets the application type.
    void setAppType(unsigned long appType) { m_appType = appType; }
    unsigned long getAppType() const { return m_appType; }
    // The job information of the running work; borrowed, never deleted by the application.
    void SetJobInfoObject(IndexingJobInfo* jobInfo) { m_jobInfo = jobInfo; }
    IndexingJobInfo* GetJobInfoObject() const { return m_jobInfo; }
    // Brings the database named by params from fromVersion to the current version. Called by the
    // database open while it holds the database's upgrade claim, with no database open here.
    KeskError UpgradeDb(const db_params_t& params, unsigned int fromVersion);
    // Appends the current backup job's row to the job-statistics report of its database, with the
    // job's playback totals, rootSize (bytes) and status (0 usage computed, 2 not). Errors: 22
    // without a backup job or cache; those of the report (see playback/CreateJobStatsReport.h).
    // REQUIRES: dbCache is the cache of the job's database.
    KeskError CreateJobStatsReport(DbCache* dbCache, uint64_t rootSize, uint8_t status);

    // ---- The virtual operations, in their fixed order. ----
    virtual KeskError HandlePlayBackReqMsg(MsgHandlerParam*);
    virtual KeskError HandleBrowseReqMsg(MsgHandlerParam*);
    virtual KeskError HandleDataAgingReqMsg(MsgHandlerParam*);
    virtual KeskError ProcessIdxPruningRequestMsg(MsgHandlerParam*);
    virtual KeskError HandleFailJobMsg(MsgHandlerParam*);
    virtual KeskError HandleCompactReqMsg(MsgHandlerParam*);
    virtual KeskError HandleLockDbReqMsg(MsgHandlerParam*);
    virtual KeskError HandleLiveUpdateReq(MsgHandlerParam*);
    virtual KeskError HandleValidateDbReqMsg(MsgHandlerParam*);
    virtual KeskError GetAfileNumList(Indexing::AfileTobackupSetGUID*) = 0;
    virtual KeskError ValidateReqwithDb(Utils::data_req&) = 0;
    virtual KeskError AgeAfiles(Indexing::AfileTobackupSetGUID*) = 0;
    virtual KeskError OpenDb(const db_params_t&, DBMODE) = 0;
    virtual KeskError CreateDb(const std::string&, const std::string&) = 0;
    virtual KeskError CloseDb() = 0;
    virtual KeskError IsDbCorrupt(const db_params_t&, bool, bool) = 0;
    virtual ~IdxCTreeApp();
    virtual KeskError ProcessIdxReconstructionReq(MsgHandlerParam*);
    virtual KeskError CheckAndUpgradeDb(db_params_t&, unsigned int);
    virtual KeskError GetLastFullJobTime(std::set<BinGuidStr_t>&, const unsigned int&, unsigned long&,
                                         const db_params_t&, bool) = 0;
    virtual KeskError ProcessIdxSubclientDeleteReq(Kv7ContentIndexing::SubClientIdxServerInfo&);
    virtual KeskError HandleSearchReqMsg(MsgHandlerParam*);
    virtual KeskError HandleDataValidationReq(MsgHandlerParam*);
    virtual KeskError HandleHardCommitReq(MsgHandlerParam*);
    virtual KeskError HandleRollOverTLogReq(MsgHandlerParam*);
    virtual KeskError GetFirstCommitedFullJobStartTime(unsigned int&) = 0;
    virtual KeskError PlayActionLog(Indexing::StreamInfo&, ActionLogReader&, PlayBackDebugInfo&);
    // The store of the open database, in which a log's changes and its played record commit as one
    // unit. An application without an index store answers 1001: it plays no log.
    virtual KeskError OpenIndexStore(std::shared_ptr<IndexStore>& store);
    // Writes, as the last change of a log's unit, the record that the log was played. Every change
    // of the log is already in the unit and none is committed: a failure here, or a crash on either
    // side of the record, leaves the log unplayed, so it is played again whole. The playback tests
    // fail or kill a run here. REQUIRES: store has the log's unit open.
    virtual KeskError MarkLogPlayed(IndexStore& store, const std::string& logKey);
    virtual KeskError ProcessBrowseRequest(databrowse::BrowseRequest&, BrowseResponseHandler*) = 0;
    virtual KeskError SendResultsFromRestVector(BrowseResponseHandler*, const std::string&, bool&) = 0;
    virtual KeskError CreateRestoreVector(TVarlenSortCache*, std::string&, Indexing::RestoreVectorInfo*,
                                          BrowseResponseHandler*, const std::string&,
                                          std::map<std::string, unsigned int>*) = 0;
    virtual KeskError OpenDb(const db_params_t&, DBMODE, bool) = 0;
    virtual KeskError FillVersionFilters(databrowse::BrowseRequest&, VersionFilters_t&) = 0;
    virtual KeskError ValidateDb(const db_params_t&, bool);
    virtual KeskError CompactDb(const int&, const int&, const long long&, bool) = 0;
    virtual bool CompactDbCriteria();
    virtual KeskError CommitJob() = 0;
    virtual KeskError GetAcceleratorStatistics(const db_params_t&, int, const std::vector<std::string>&,
                                               std::map<std::string, std::vector<AcceleratorStatistics>>&, bool) = 0;
    virtual KeskError GetViewInfo(const std::string&, databrowse::DatabaseInfo&, std::vector<Indexing::DbView>&,
                                  databrowse::BrowseRequest&) = 0;
    virtual KeskError ProcessSynthFullStreamRequest(databrowse::BrowseRequest&, BrowseResponseHandler*) = 0;
    virtual unsigned int GetImageId(Indexing::StreamInfo&) = 0;
    virtual bool isImageCommitted(unsigned int, bool);
    virtual bool isImageCommittedForCatalog(unsigned int, bool);
    virtual KeskError CheckAndSetOutofOrderPlayback(BackupJobInfo*);
    virtual char getDelimiter() = 0;
    virtual bool getIsCaseSensitive() = 0;
    virtual KeskError PlayCommand(databrowse::DatabaseInfo&, unsigned int, Indexing::IdxCommand*, PlayBackDebugInfo&,
                                  const char*) = 0;
    // What PlayCommand does first to a command that depends on nothing but the command (and its
    // log's stream information streamInfo, and the application's type), done as the command is
    // read (the log reader's thread while it reads ahead): PlayCommand finds it done, or what it
    // would work out kept in prepared, the command's record. Touches nothing but command and
    // prepared; safe on any thread. By default nothing.
    virtual void PrepareCommand(const KeskMessageBase& streamInfo, KeskMessageBase& command,
                                PreparedCommand& prepared) const;
    virtual KeskError PlayPostLogFileCmds(unsigned int, databrowse::DatabaseInfo&, PlayBackDebugInfo&) = 0;
    virtual KeskError SetViewIdComponentIdForBrowse(databrowse::BrowseRequest&);
    virtual bool IsCrossComponentBrowse(databrowse::BrowseRequest*);
    virtual KeskError ShouldDoLiveBrowse(databrowse::BrowseRequest&, std::map<BinGuidStr_t, JobInfo_t>&,
                                         std::vector<BinGuidStr_t>&);
    virtual KeskError FailJobAndCleanUp(Indexing::FailJob*);
    virtual KeskError FetchMountPointToComponentMapForLiveBrowse(const db_params_t&, VersionFilters_t&,
                                                                 std::map<std::string, std::string>&) = 0;
    virtual KeskError DoLiveUpdate(LiveUpdateParam_t*);
    virtual KeskError InitiateRetentionRoutine(Indexing::IdxPruningRequestMsg*) = 0;
    virtual KeskError IsJobCommitted(Utils::data_req&, bool&, ImageState&) = 0;
    virtual bool GetTraverseViewLinks();
    virtual KeskError SpliBackupsetToSubclientIndex(const std::string&, const Utils::BitMappedValue&, std::string) = 0;
    virtual KeskError GetValidAfilesForEachSubclient(const std::string&, const std::string&,
                                                     std::map<std::string, Utils::BitMappedValue>&) = 0;
    virtual KeskError ProcessDataValidationReq(MsgHandlerParam*);
    virtual KeskError ValidateData(Indexing::DataValidationReq&, Indexing::DataValidationResp&);
    virtual KeskError HardCommitJob(Indexing::HardCommitReq*) = 0;
    virtual KeskError ComputeFolderSizeForDb(const std::string&, const std::string&, unsigned long&) = 0;
    virtual bool updateBrowsePathIfRequired(databrowse::BrowseRequest*, BrowseResponseHandler*);

    // ---- Pool workers of the request handlers. Each takes the handler parameter (playback: its
    // PlayBackMsgParam) as its argument, owns it, and returns null; a null argument ends it at once.
    static void* PlayLogFile(void*);
    static void* ProcessDataAgingReqStatic(void*);
    static void* ProcessCompactReqStatic(void*);
    static void* ProcessIdxPruningRequestMsgStatic(void*);
    static void* ProcessLockDbReqStatic(void*);
    static void* ProcessFailJobReqStatic(void*);
    static void* ProcessHardCommitReqStatic(void*);
    static void* ProcessValidateDbReqStatic(void*);
    static void* ProcessDataValidationReqStatic(void*);
    static void* ProcessLiveUpdateReqStatic(void*);
    // The browse road: the worker of every browse-type request, the pool function of the no-op
    // request, and the entries of the cross-server and multi-index browse. Each takes the work
    // item (DbConsistencyCheckParam*), owns it, and returns null.
    static void* StartBrowse(void*);
    static void* StartConsistencyCheck(void*);
    static void* StartCrossServerBrowse(void*);
    static void* StartMultiIndexBrowse(void*);
    // One worker of a browse fanned out over components: takes its BrowseReqStaticParam_t.
    static void* StartBrowseComponent(void*);
    // One worker of a browse fanned out over index databases (its request routed to the server of
    // its database): takes its BrowseReqStaticParam_t.
    static void* BrowseWorker(void*);
    // One tag or extent worker of a live-update transaction: takes its LiveUpdateParam_t.
    static void* StartUpdateComponent(void*);
    // The follow-ups of a compaction request, queued on its compaction lane.
    static void* ProcessDeleteDbReq(void*);
    static void* PrepareSplitBackupsetReq(void*);
    static void* ProcessCompactDb(void*);
    // The backup-set split (src/maintenance): its split and folder-size workers, each taking its
    // SplitBackupsetReq; the check and lock of the backup-set index, run by the preparation on its
    // own application; and the replacement of the backup-set index by the subclient indexes, run
    // once no split worker is left.
    static void* ProcessSplitBackupsetReq(void*);
    static void* ComputeFolderSizeAfterSplitBackupset(void*);
    KeskError ValidateDbAndAcquireLock(db_consistenty_req_t& request);
    static KeskError PostSplitBackupsetProcess(IndexingJobInfo* job, std::string temporaryRoot);

    // ---- The browse dispatch, run by StartBrowse on an application of its own. Success: the
    // answer is complete (or handed to cross-component workers); a failure is for the caller to
    // answer. handler is the request's response stream.
    KeskError DoBrowse(DbConsistencyCheckParam* item, BrowseResponseHandler* handler);
    // The browse of one view and component.
    KeskError DoBrowseComponent(databrowse::BrowseRequest* request, BrowseResponseHandler* handler);

    // ---- Request operations the workers run on an application of their own.
    // Locks or unlocks the database and answers the requester; fails only without a session.
    KeskError ProcessLockDb(MsgHandlerParam*);
    // Fails the job in the database manager, then cleans up the job's index work.
    KeskError ProcessFailJobReq(Indexing::FailJob*);
    // Each answers the requester and deletes the parameter.
    KeskError ProcessValidateDbStartReq(MsgHandlerParam*);
    KeskError ProcessValidateDbStopReq(MsgHandlerParam*);
    KeskError ProcessValidateDbStatusReq(MsgHandlerParam*);
    KeskError ProcessValidateDbCleanReq(MsgHandlerParam*);

    // ---- Index export (src/indexlogs): a download-index request exports one database, each
    // file packed into a 7-zip archive of its own and uploaded over HTTP or FTP, or the whole
    // database packed into one archive that goes to the management server's folder. What is
    // packed in place of the live index file is a consistent copy of it, made under the lock.
    // Runs the export; result 0 after a cloud export, else 1. Takes the database mutex, the
    // database lock and the job information "<group>:<name>_sendlogs", and gives them back.
    KeskError ProcessDownloadIndexRequest(databrowse::BrowseRequest* request, DownloadIndexProcessResult& result);
    // Whether the request asks for the cloud export: its download-index options carry an orbinID.
    bool isUploadToCloud(databrowse::BrowseRequest* request);
    // Moves every entry of source whose name contains pattern into target, under the same name.
    KeskError moveTempIndexFiles(std::string source, std::string target, std::string pattern);
    // Packs folder/fileName into "<stem>.7z" in a folder of this process and thread below
    // indexTempDir, under "<client>/Index Cache/<index folder's leaf>/<path below indexPrefix>".
    // 0 packed (the folder stays for the caller), 1 packed with warnings only, -1 failed (neither
    // leaves the folder). archiveFolder and archiveName are set once the path is known.
    int zipDBFile(std::string clientName, std::string folder, std::string indexPrefix, std::string fileName,
                  int64_t volumeSize, std::string indexTempDir, std::string stem, std::string& archiveFolder,
                  std::string& archiveName);
    // Packs and uploads every file below folder, numbering the archives "<stem>_<n>" in visit
    // order; 0 when every file went, -1 otherwise. The counters are shared by the whole walk.
    int zipAndUploadDBFiles(std::string clientName, std::string folder, std::string indexTempDir, std::string indexPrefix,
                            std::string stem, int64_t volumeSize, databrowse::BrowseRequest* request, int& uploaded,
                            int& files);
    // Uploads every entry of folder whose name contains pattern, three tries each, 10 s apart.
    int uploadToCloud(databrowse::BrowseRequest& request, std::string folder, std::string pattern);
    // One upload of one file through a gateway of its own; 0 or -1.
    int uploadWithHttp(const char* url, const char* user, const char* password, const char* handler,
                       const char* orbinId, int secured, const char* localPath);
    int uploadWithFtp(const char* url, const char* user, const char* password, int passive, const char* orbinId,
                      const char* localPath);

protected:
    EvDebug m_logger;
    uint64_t m_appType = 0;
    IndexingJobInfo* m_jobInfo = nullptr;  // not owned

private:
    // During an export: a file of the live database folder -> the file packed in its place; an
    // empty value leaves the file out (the write-ahead log of the live index).
    std::map<std::string, std::string> m_exportSources;
    // The copy road of an export: packs the database folder into archivePath, then moves the
    // archive to destination when this server is the management server's host, else copies it.
    KeskError PackAndSendToManagementServer(const std::string& dbFolder, const std::string& dbName,
                                            const std::string& exportTemp, const std::string& archivePath,
                                            const std::string& archiveFileName, const std::string& destination,
                                            const std::string& serverClient, const std::string& managementServerClient);

    // ---- DoBrowse's steps (IdxCTreeAppBrowse.cpp).
    // Answers whether the job the request selects is committed: the end response when it is; 2
    // while it plays or when the check failed; 1014 when its extents failed validation.
    KeskError AnswerCommittedJobQuery(DbConsistencyCheckParam& item, databrowse::BrowseRequest& request,
                                      BrowseResponseHandler* handler);
    // Refuses (22) an index download that does not come from the management server, then runs it
    // and answers: the upload-to-cloud answer after a cloud export, then the end answer.
    KeskError AnswerDownloadIndex(MsgHandlerParam& param, databrowse::BrowseRequest& request,
                                  BrowseResponseHandler* handler);
    // Runs a checked index query as the session's browse job: holds the job, fills its version
    // filters, browses, and lets the job go again when it ended or failed.
    KeskError BrowseAsJob(MsgHandlerParam& param, databrowse::BrowseRequest& request, BrowseResponseHandler* handler);
    // Fills the job's version filters for the request when the job is new or the request's
    // to-time is not the one they were filled for. Takes the job's filters lock.
    KeskError FillBrowseJobFilters(databrowse::BrowseRequest& request, BrowseJobWithFilters& job, bool created,
                                   bool crossComponent);
    // The browse of every component of the request's views; launched: the cross-component workers
    // took the handler and end the answer themselves.
    KeskError BrowseAcrossComponents(BrowseJobWithFilters& job, databrowse::BrowseRequest& request,
                                     BrowseResponseHandler* handler, bool& launched);
};

}  // namespace I2
