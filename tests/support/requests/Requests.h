// Builders of the requests the index server answers, as the management server and the host send
// them: the playback request of one action log or job-commit file, and the browse-type requests
// of the read road (browse, find, all versions, find by GUID, restore, list media, path
// translation, stop) with the fields the version filters and the browse dispatch read.
//
// A library of its own, without GoogleTest, so that the host links the same builders as the
// tests. Pure builders; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messages/AppMessages.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/IndexingMessages.h"
#include "messages/databrowseMessages.h"

namespace IdxTest {

constexpr const char* kRequestBackupSet = "bs1";
constexpr const char* kRequestDbName = "db1";

// The playback request of one file of a stream: type 0 an action log, 1 a job-commit file.
// stream: the Indexing::StreamInfo of the log's header (its database names the lane).
Indexing::IdxPlaybackRequest* NewPlaybackRequest(const std::string& path, const KeskMessageBase& stream,
                                                 int64_t type = 0);
// The same with a stream information of its own: job 5, application type 1, backup set "bs1",
// the database, the stream, view "v1" and component "c1".
Indexing::IdxPlaybackRequest* NewPlaybackRequest(const std::string& db, const std::string& stream,
                                                 const std::string& logPath, int64_t type = 0);

// One subclient's retention properties as the management server gives them: its GUID text and
// its rules (day counts back from the run's reference time; windows in weeks and months).
struct RetentionSettings {
    std::string subclient;
    bool enabled = true;
    bool keepLatestUnlessDeleted = false;
    int64_t deletedItemDays = 0;
    bool keepLatestIfModified = false;
    int64_t modifiedDays = 0;
    int64_t olderVersionRule = 0;
    int64_t numVersionsToKeep = 1;
    int64_t olderModifiedDays = 0;
    int64_t dailyWindowWeeks = 1;
    int64_t weeklyWindowMonths = 1;
    int64_t monthlyWindowMonths = 6;
};
App::GetSubClientRetentionPropsResp RetentionProps(const RetentionSettings& settings);

// One subclient index a request is served through: the subclient's index database (of the
// request's backup set), the view and component read in it (empty: every one), the index server
// that holds it (empty: this one) and the subclient's id.
struct SubclientIndex {
    std::string dbName;
    std::string view;
    std::string component;
    std::string server;
    int64_t subclientId = 0;
};

// The index-pruning request of a database: its reference time, job and the retention properties
// of each subclient, in order.
Indexing::IdxPruningRequestMsg* NewPruningRequest(int64_t referenceTime, const std::vector<RetentionSettings>& subclients,
                                                  int64_t appType = 29, int64_t jobId = 0,
                                                  const std::string& backupSet = kRequestBackupSet,
                                                  const std::string& dbName = kRequestDbName);

class RequestBuilder {
public:
    // A plain request (operation code 0) of the backup set and database given.
    explicit RequestBuilder(const std::string& backupSet = kRequestBackupSet,
                            const std::string& dbName = kRequestDbName);

    // ---- the browse-type requests: each sets the operation code and options that choose it ----
    static RequestBuilder Browse(const std::string& path);
    static RequestBuilder Find(const std::string& path);
    static RequestBuilder AllVersions(const std::string& path);
    static RequestBuilder FindByGuid(const std::string& guid);
    static RequestBuilder Restore(const std::string& path);
    static RequestBuilder ListMedia(const std::string& path);
    static RequestBuilder PathTranslation(const std::string& path);
    static RequestBuilder Stop();
    // The index-log generation of a job (request operation 11) with its configuration: the job,
    // its installation id and the mapping type (0 paths to archive files, 1 archive file to
    // archive file); the index database's one subclient, the client and the index server. Deleted
    // versions are shown, so that the deletions are carried as well.
    static RequestBuilder IndexLogs(int64_t jobId, int64_t orbinId, int64_t mappingType,
                                    const std::string& subclient = "db1", int64_t appType = 29);

    // ---- fields ----
    RequestBuilder& Option(const KeskIntField<databrowse::BrowseOptions>& option, int64_t value);
    RequestBuilder& Times(int64_t from, int64_t to);
    RequestBuilder& OpType(int64_t type);
    RequestBuilder& Subclient(const std::string& guidText, int64_t cycleTime, int64_t subclientId);
    RequestBuilder& Job(int64_t jobId, int64_t orbinId);
    RequestBuilder& RestoreMarker(int64_t value);
    RequestBuilder& Query(int64_t kind, const std::string& name, std::vector<int64_t> criterionIds);
    // A data query: the page of count items from start (0 the first), sorted by the fields given,
    // ascending (order 1, the sort order flag set) or descending (0).
    RequestBuilder& DataQuery(const std::string& name, int64_t start, int64_t count, std::vector<int64_t> sortFields,
                              int64_t order);
    // An aggregate query counting the items of the data queries.
    RequestBuilder& CountQuery(const std::string& name);
    // An aggregate query of the type (databrowse::AggrType) over the field (0: none).
    RequestBuilder& AggregateQuery(const std::string& name, int64_t type, int64_t field);
    // A top/bottom query keeping the count items of the largest values of the field.
    RequestBuilder& TopBottomQuery(const std::string& name, int64_t field, int64_t count);
    // Adds a criterion to the last query: field against values with the operator given.
    RequestBuilder& Criterion(int64_t field, int64_t op, std::vector<std::string> values);
    RequestBuilder& Path(const std::string& path);
    // A browse path without path text whose GUID section names guid.
    RequestBuilder& GuidPath(const std::string& guid);
    RequestBuilder& Database(const std::string& backupSet, const std::string& name);
    RequestBuilder& View(const std::string& view, const std::string& component);
    // Serves the request through the subclient indexes given, in order, as the management server
    // asks for a backup set whose subclients keep indexes of their own: the extended option
    // "SubClientIndex" set, each index database (with the application type given) in the
    // header's list, and its subclient in the subclient list of the database the request is
    // addressed to. REQUIRES: Database named that database.
    RequestBuilder& SubclientIndexes(const std::vector<SubclientIndex>& indexes, int64_t appType);
    // The requester's SIDs separated by blanks.
    RequestBuilder& UserAccess(const std::string& sids);
    RequestBuilder& StrictAcl(int64_t value);
    // ---- the index-log generation's configuration ----
    // A path of the view and component carried into an archive file (number, time, group, flags);
    // entries of one view and component gather under one entry of the list, in order.
    RequestBuilder& PathToAfile(const std::string& view, const std::string& component, const std::string& path,
                                int64_t afileNumber, int64_t afileTime, int64_t group = 0, int64_t flags = 0);
    // The versions of a source archive file (its number and installation id) carried into a target.
    RequestBuilder& AfileToAfile(int64_t sourceOrbin, int64_t sourceNumber, int64_t targetOrbin, int64_t targetNumber,
                                 int64_t targetTime);
    RequestBuilder& IndexLogBackupType(int64_t backupLevel, int64_t typeFlag, int64_t typeValue);
    RequestBuilder& ClientName(const std::string& name);

    databrowse::BrowseRequest& Get() { return m_request; }
    // A copy on the heap, for handlers that take ownership.
    databrowse::BrowseRequest* New() const { return new databrowse::BrowseRequest(m_request); }

private:
    databrowse::Query::Ref LastQuery();  // a new one when there is none
    databrowse::BrowseAdvancedConfig::Ref Advanced();
    databrowse::IndexTarget::Ref Target();
    databrowse::IndexDBInfo::Ref DbInfo();
    databrowse::GenerateIdxLogsConfig::Ref IndexLogConfig();

    databrowse::BrowseRequest m_request;
};

}  // namespace IdxTest
