/*
 * Fills the protocol messages that tests send to an index server, so a test states only the values
 * it cares about. Playback and pruning requests come from free functions that allocate a message
 * and hand it to the caller. Browse-type requests grow inside a RequestBuilder: a static factory
 * picks the operation, chained setters write into the one message the builder holds, and private
 * helpers step down to its nested sections. Order matters in two places: criteria attach to the
 * query added last, and the subclient indexes copy the backup set named before them.
 */
#include "requests/Requests.h"

#include <optional>

#include "base/CExtendedOptions.h"
#include "messages/BrowseEnums.h"
#include "messages/KeskEntitiesMessages.h"

namespace IdxTest {

namespace {

using databrowse::BrowseRequest;

// Operation codes of the request.
constexpr int64_t kOpBrowse = 0;
// FindByGuid and Restore send this code. Find does not: it sends the browse code together with the
// option kFind.
constexpr int64_t kOpFind = 1;
constexpr int64_t kOpAllVersions = 2;
constexpr int64_t kOpListMedia = 3;
constexpr int64_t kOpStop = 5;

}  // namespace

// The log path and the type are stored as given, and the stream is read through a StreamInfo view,
// so the message passed in must really be a StreamInfo even though the parameter type accepts any
// message. The caller owns the result.
Indexing::IdxPlaybackRequest* NewPlaybackRequest(const std::string& path, const KeskMessageBase& stream,
                                                 int64_t type) {
    using Indexing::IdxPlaybackRequest;
    auto* request = new IdxPlaybackRequest();
    request->set(IdxPlaybackRequest::kRequestType, type);
    request->set(IdxPlaybackRequest::kLogPath, path);
    request->set(IdxPlaybackRequest::kStreamInfo, Indexing::StreamInfo::CRef(stream));
    return request;
}

// Makes the stream information itself and passes it to the overload above. With three strings a
// call lands here; with a message as second argument it lands there. Mind the order: the log path
// comes first in the other overload but third in this one.
Indexing::IdxPlaybackRequest* NewPlaybackRequest(const std::string& db, const std::string& stream,
                                                 const std::string& logPath, int64_t type) {
    using Indexing::StreamInfo;
    using IdxMetadata::IdxDbInfo;
    StreamInfo info;
    info.set(StreamInfo::kJob, 5);
    info.set(StreamInfo::kAppType, 1);
    info.set(StreamInfo::kGroup, kRequestBackupSet);
    info.set(StreamInfo::kStreamId, stream);
    // dbInfo is a reference into info, so the three values set through it are part of info by the
    // time it is passed on.
    IdxDbInfo::Ref dbInfo = info.edit(StreamInfo::kDatabaseInfo);
    dbInfo.set(IdxDbInfo::kDb, db);
    dbInfo.set(IdxDbInfo::kView, "v1");
    dbInfo.set(IdxDbInfo::kComponent, "c1");
    return NewPlaybackRequest(logPath, info, type);
}

// Every factory starts from this constructor with its default arguments, so a factory's request is
// addressed to "bs1" and "db1" until Database is called on it.
RequestBuilder::RequestBuilder(const std::string& backupSet, const std::string& dbName) {
    Database(backupSet, dbName);
}

RequestBuilder RequestBuilder::Browse(const std::string& path) {
    RequestBuilder builder;
    builder.OpType(kOpBrowse).Path(path);
    return builder;
}

// Differs from Browse only by the option kFind; the operation code is the same 0.
RequestBuilder RequestBuilder::Find(const std::string& path) {
    RequestBuilder builder;
    builder.OpType(kOpBrowse).Option(databrowse::BrowseOptions::kFind, 1).Path(path);
    return builder;
}

RequestBuilder RequestBuilder::AllVersions(const std::string& path) {
    RequestBuilder builder;
    builder.OpType(kOpAllVersions).Path(path);
    return builder;
}

// Shares its operation code with Restore. What sets it apart is that the path entry carries a GUID
// and that no restore marker is written.
RequestBuilder RequestBuilder::FindByGuid(const std::string& guid) {
    RequestBuilder builder;
    builder.OpType(kOpFind).GuidPath(guid);
    return builder;
}

// The marker, not the operation code, makes this a restore: code 1 is also what FindByGuid sends.
RequestBuilder RequestBuilder::Restore(const std::string& path) {
    RequestBuilder builder;
    builder.OpType(kOpFind).RestoreMarker(1).Path(path);
    return builder;
}

RequestBuilder RequestBuilder::ListMedia(const std::string& path) {
    RequestBuilder builder;
    builder.OpType(kOpListMedia).Path(path);
    return builder;
}

// A browse with one more option, built the same way as Find but with kViewPathTranslation.
RequestBuilder RequestBuilder::PathTranslation(const std::string& path) {
    RequestBuilder builder;
    builder.OpType(kOpBrowse).Option(databrowse::BrowseOptions::kViewPathTranslation, 1).Path(path);
    return builder;
}

// Adds no path, unlike the other factories; only the operation code and the default database are
// filled in.
RequestBuilder RequestBuilder::Stop() {
    RequestBuilder builder;
    builder.OpType(kOpStop);
    return builder;
}

// Sets up the header and the configuration but no mapping entries. mappingType only records which
// kind is meant; the entries follow from later calls, PathToAfile for type 0 and AfileToAfile for
// type 1.
RequestBuilder RequestBuilder::IndexLogs(int64_t jobId, int64_t orbinId, int64_t mappingType,
                                         const std::string& subclient, int64_t appType) {
    using databrowse::GenerateIdxLogsConfig;
    RequestBuilder builder;
    builder.OpType(databrowse::BROWSE_OPCODE_INDEX_LOGS).Option(databrowse::BrowseOptions::kShowDeleted, 1).Path("/");
    GenerateIdxLogsConfig::Ref config = builder.IndexLogConfig();
    config.set(GenerateIdxLogsConfig::kJobId, jobId);
    config.set(GenerateIdxLogsConfig::kOrbinId, orbinId);
    config.set(GenerateIdxLogsConfig::kMapping, mappingType);
    // The subclient gets a GUID and nothing else here; calling Subclient afterwards would append a
    // second one rather than complete this one.
    builder.DbInfo().edit(databrowse::IndexDBInfo::kSubclients).add().set(databrowse::SubclientInfo::kGuid, subclient);
    builder.DbInfo().set(databrowse::IndexDBInfo::kIndexServer, "indexserver1");
    builder.ClientName("client1");
    // The application type goes into the request's entity, whereas SubclientIndexes writes its own
    // into each index database entry.
    builder.m_request.edit(BrowseRequest::kEntity).set(KeskEntities::GenericEntity::kAppId, appType);
    return builder;
}

// Looks for the entry of this view and component, adds it if there is none, then appends the path
// to it. For example, calls for v1/c1, v1/c2 and v1/c1 again leave two entries, the first with two
// paths. The same path given twice is stored twice.
RequestBuilder& RequestBuilder::PathToAfile(const std::string& view, const std::string& component,
                                            const std::string& path, int64_t afileNumber, int64_t afileTime,
                                            int64_t group, int64_t flags) {
    using databrowse::PathToAfileMap;
    using databrowse::ViewIdComponentIdToAfileMap;
    KeskListRef<ViewIdComponentIdToAfileMap> entries =
        IndexLogConfig().edit(databrowse::GenerateIdxLogsConfig::kViewComponentMaps);
    // Stays empty while no entry matches, which is what decides below between reusing an entry and
    // adding one.
    std::optional<ViewIdComponentIdToAfileMap::Ref> entry;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].get(ViewIdComponentIdToAfileMap::kViewId) == view &&
            entries[i].get(ViewIdComponentIdToAfileMap::kComponentId) == component) {
            entry = entries[i];
        }
    }
    // View and component are written only on a new entry, since a found one already matched on
    // both.
    if (!entry) {
        entry = entries.add();
        entry->set(ViewIdComponentIdToAfileMap::kViewId, view);
        entry->set(ViewIdComponentIdToAfileMap::kComponentId, component);
    }
    PathToAfileMap::Ref pathMap = entry->edit(ViewIdComponentIdToAfileMap::kPathMaps).add();
    pathMap.set(PathToAfileMap::kPath, path);
    pathMap.set(PathToAfileMap::kAfileNumber, afileNumber);
    pathMap.set(PathToAfileMap::kTime, afileTime);
    pathMap.set(PathToAfileMap::kAfileGroup, group);
    pathMap.set(PathToAfileMap::kPathFlags, flags);
    return *this;
}

// Each call appends one source and target pair; nothing is merged, so a source split over two
// targets takes two calls.
RequestBuilder& RequestBuilder::AfileToAfile(int64_t sourceOrbin, int64_t sourceNumber, int64_t targetOrbin,
                                             int64_t targetNumber, int64_t targetTime) {
    using databrowse::AfileToAfileMapElement;
    AfileToAfileMapElement::Ref element = IndexLogConfig().edit(databrowse::GenerateIdxLogsConfig::kAfileMaps).add();
    databrowse::AfileSource::Ref source = element.edit(AfileToAfileMapElement::kSource);
    source.set(databrowse::AfileSource::kOrbin, sourceOrbin);
    source.set(databrowse::AfileSource::kAfileNumber, sourceNumber);
    databrowse::AfileTarget::Ref target = element.edit(AfileToAfileMapElement::kTarget);
    target.set(databrowse::AfileTarget::kOrbin, targetOrbin);
    target.set(databrowse::AfileTarget::kAfileNumber, targetNumber);
    target.set(databrowse::AfileTarget::kTime, targetTime);
    return *this;
}

// Sets three single values of the configuration, so a later call replaces them. Note that typeFlag
// is stored in the field kExcluded.
RequestBuilder& RequestBuilder::IndexLogBackupType(int64_t backupLevel, int64_t typeFlag, int64_t typeValue) {
    using databrowse::GenerateIdxLogsConfig;
    GenerateIdxLogsConfig::Ref config = IndexLogConfig();
    config.set(GenerateIdxLogsConfig::kBackupType, backupLevel);
    config.set(GenerateIdxLogsConfig::kExcluded, typeFlag);
    config.set(GenerateIdxLogsConfig::kTypeValue, typeValue);
    return *this;
}

RequestBuilder& RequestBuilder::ClientName(const std::string& name) {
    m_request.edit(BrowseRequest::kClient).set(KeskEntities::ClientEntity::kClientName, name);
    return *this;
}

RequestBuilder& RequestBuilder::Option(const KeskIntField<databrowse::BrowseOptions>& option, int64_t value) {
    m_request.edit(BrowseRequest::kOptions).set(option, value);
    return *this;
}

// Writes both bounds as given without comparing them; a second call replaces the range instead of
// adding another.
RequestBuilder& RequestBuilder::Times(int64_t from, int64_t to) {
    using databrowse::BrowseTimeRange;
    BrowseTimeRange::Ref range = m_request.edit(BrowseRequest::kTimeRange);
    range.set(BrowseTimeRange::kToTime, to);
    range.set(BrowseTimeRange::kFromTime, from);
    return *this;
}

RequestBuilder& RequestBuilder::OpType(int64_t type) {
    m_request.set(BrowseRequest::kOpType, type);
    return *this;
}

// Appends to the subclient list of the addressed database, so repeated calls gather subclients in
// call order, with no check for a GUID already listed.
RequestBuilder& RequestBuilder::Subclient(const std::string& guidText, int64_t cycleTime, int64_t subclientId) {
    using databrowse::SubclientInfo;
    SubclientInfo::Ref item = DbInfo().edit(databrowse::IndexDBInfo::kSubclients).add();
    item.set(SubclientInfo::kGuid, guidText);
    item.set(SubclientInfo::kCycleTime, cycleTime);
    item.set(SubclientInfo::kSubclientId, subclientId);
    return *this;
}

RequestBuilder& RequestBuilder::Job(int64_t jobId, int64_t orbinId) {
    using databrowse::BrowseAdvancedConfigBrowseByJob;
    BrowseAdvancedConfigBrowseByJob::Ref job = Advanced()
                                                   .edit(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                                                   .edit(databrowse::BrowseAdvancedSettings::kBrowseByJob);
    job.set(BrowseAdvancedConfigBrowseByJob::kJob, jobId);
    job.set(BrowseAdvancedConfigBrowseByJob::kOrbinId, orbinId);
    return *this;
}

RequestBuilder& RequestBuilder::RestoreMarker(int64_t value) {
    Target().edit(databrowse::IndexTarget::kFlags).set(databrowse::RequestMode::kRestore, value);
    return *this;
}

// Appends a query, which then becomes the one Criterion and the typed query methods work on. Each
// id becomes a criterion of its own with only the field set: {3, 7} gives two criteria, without
// operator or values. Use Criterion where those are needed.
RequestBuilder& RequestBuilder::Query(int64_t kind, const std::string& name, std::vector<int64_t> criterionIds) {
    using databrowse::Query;
    // Within the class, the bare name Query means this method; the using declaration above makes
    // it the message type in this body. The other methods spell out databrowse::Query and so can
    // still call the method by its bare name.
    Query::Ref query = m_request.edit(BrowseRequest::kQueries).add();
    query.set(Query::kKind, kind);
    query.set(Query::kQueryId, name);
    for (int64_t id : criterionIds) {
        query.edit(Query::kCriteria)
            .add()
            .edit(databrowse::Criteria::kValue)
            .set(databrowse::FilteredBrowseCriteriaValue::kField, id);
    }
    return *this;
}

// Adds the query first and then reaches it again through LastQuery to fill in paging and sorting.
// start counts items, not pages: start 20 with count 10 asks for the third page of ten.
RequestBuilder& RequestBuilder::DataQuery(const std::string& name, int64_t start, int64_t count,
                                          std::vector<int64_t> sortFields, int64_t order) {
    using databrowse::DataParam;
    Query(databrowse::QUERY_KIND_DATA, name, {});
    databrowse::DataParam::Ref data = LastQuery().edit(databrowse::Query::kDataParam);
    databrowse::BrowsePaging::Ref paging = data.edit(DataParam::kPaging);
    paging.set(databrowse::BrowsePaging::kStart, start);
    paging.set(databrowse::BrowsePaging::kCount, count);
    databrowse::SortParam::Ref sort = data.edit(DataParam::kSortParam);
    sort.edit(databrowse::SortParam::kSortFields) = std::move(sortFields);
    sort.set(databrowse::SortParam::kOrder, order);
    return *this;
}

RequestBuilder& RequestBuilder::CountQuery(const std::string& name) {
    return AggregateQuery(name, databrowse::AGGR_TYPE_COUNT, 0);
}

// Also serves CountQuery, which passes field 0 because counting needs no field.
RequestBuilder& RequestBuilder::AggregateQuery(const std::string& name, int64_t type, int64_t field) {
    Query(databrowse::QUERY_KIND_AGGREGATE, name, {});
    databrowse::AggregateParam::Ref param = LastQuery().edit(databrowse::Query::kAggregateParam);
    param.set(databrowse::AggregateParam::kAggregateType, type);
    // Zero stands for no field and leaves kField unset, so a field numbered 0 cannot be asked for
    // here.
    if (field != 0) param.set(databrowse::AggregateParam::kField, field);
    return *this;
}

RequestBuilder& RequestBuilder::TopBottomQuery(const std::string& name, int64_t field, int64_t count) {
    Query(databrowse::QUERY_KIND_TOP_BOTTOM, name, {});
    databrowse::TopBottomParam::Ref param = LastQuery().edit(databrowse::Query::kTopBottomParam);
    param.set(databrowse::TopBottomParam::kField, field);
    param.set(databrowse::TopBottomParam::kCount, count);
    return *this;
}

// Call it after the query it belongs to. With no query yet, LastQuery adds one that has neither
// kind nor name, and a DataQuery called later becomes a second query without this criterion.
// Several calls add several criteria to the same query.
RequestBuilder& RequestBuilder::Criterion(int64_t field, int64_t op, std::vector<std::string> values) {
    using databrowse::FilteredBrowseCriteriaValue;
    FilteredBrowseCriteriaValue::Ref value =
        LastQuery().edit(databrowse::Query::kCriteria).add().edit(databrowse::Criteria::kValue);
    value.set(FilteredBrowseCriteriaValue::kField, field);
    value.set(FilteredBrowseCriteriaValue::kDataOperator, op);
    value.edit(FilteredBrowseCriteriaValue::kValues) = std::move(values);
    return *this;
}

// Appends, so a path given after a factory's own path joins it and does not replace it.
RequestBuilder& RequestBuilder::Path(const std::string& path) {
    m_request.edit(BrowseRequest::kPaths).add().set(databrowse::BrowsePath::kPath, path);
    return *this;
}

RequestBuilder& RequestBuilder::GuidPath(const std::string& guid) {
    using databrowse::BrowsePath;
    BrowsePath::Ref path = m_request.edit(BrowseRequest::kPaths).add();
    path.set(BrowsePath::kPath, "");
    path.edit(BrowsePath::kDetails).set(databrowse::BrowsePathDetails::kGuid, guid);
    return *this;
}

// Overwrites the backup set and database name but leaves a view and component set by View in
// place.
RequestBuilder& RequestBuilder::Database(const std::string& backupSet, const std::string& name) {
    DbInfo().set(databrowse::IndexDBInfo::kBackupSet, backupSet);
    DbInfo().edit(databrowse::IndexDBInfo::kDatabaseInfo).set(databrowse::DatabaseInfo::kDb, name);
    return *this;
}

RequestBuilder& RequestBuilder::View(const std::string& view, const std::string& component) {
    using databrowse::DatabaseInfo;
    DatabaseInfo::Ref db = DbInfo().edit(databrowse::IndexDBInfo::kDatabaseInfo);
    db.set(DatabaseInfo::kView, view);
    db.set(DatabaseInfo::kComponent, component);
    return *this;
}

// Each index is written twice: as a database in the target's list, and as a subclient of the
// addressed database, tied by the index's database name, which serves as the subclient's GUID.
// Both lists are appended to, so entries from earlier Subclient calls stay ahead of these.
RequestBuilder& RequestBuilder::SubclientIndexes(const std::vector<SubclientIndex>& indexes, int64_t appType) {
    using databrowse::IndexDBInfo;
    using databrowse::SubclientInfo;
    // Copied once from the request, so a Database call made after this one does not change the
    // backup set of the entries already added.
    const std::string backupSet = DbInfo().get(IndexDBInfo::kBackupSet);
    for (const SubclientIndex& index : indexes) {
        IndexDBInfo::Ref database = Target().edit(databrowse::IndexTarget::kIndexDbInfos).add();
        database.set(IndexDBInfo::kBackupSet, backupSet);
        databrowse::DatabaseInfo::Ref db = database.edit(IndexDBInfo::kDatabaseInfo);
        db.set(databrowse::DatabaseInfo::kDb, index.dbName);
        // An empty view or component is left unset, unlike the server below, which is written even
        // when empty.
        if (!index.view.empty()) db.set(databrowse::DatabaseInfo::kView, index.view);
        if (!index.component.empty()) db.set(databrowse::DatabaseInfo::kComponent, index.component);
        database.set(IndexDBInfo::kIndexServer, index.server);
        database.set(IndexDBInfo::kAppType, appType);

        SubclientInfo::Ref subclient = DbInfo().edit(IndexDBInfo::kSubclients).add();
        subclient.set(SubclientInfo::kGuid, index.dbName);  // the name of the subclient's index
        subclient.set(SubclientInfo::kField3, 1);           // the subclient counts
        subclient.set(SubclientInfo::kSubclientId, index.subclientId);
        subclient.set(SubclientInfo::kBackupSet, backupSet);
        subclient.set(SubclientInfo::kOwnIndex, 1);
    }
    // Starts from the option text already in the request and writes the whole text back, so
    // setting this option does not begin from a blank set. It is set even when the index list is
    // empty.
    CExtendedOptions options(Target().get(databrowse::IndexTarget::kExtendedOptions));
    options.setOption("SubClientIndex", 1u);
    Target().set(databrowse::IndexTarget::kExtendedOptions, options.toString());
    return *this;
}

RequestBuilder& RequestBuilder::UserAccess(const std::string& sids) {
    Target().set(databrowse::IndexTarget::kUserAccess, sids);
    return *this;
}

RequestBuilder& RequestBuilder::StrictAcl(int64_t value) {
    Advanced().set(databrowse::BrowseAdvancedConfig::kStrictAcl, value);
    return *this;
}

// The returned reference points into the request, so changes made through it need no writing back.
// The empty case must be handled first, because size() - 1 names no element of an empty list.
databrowse::Query::Ref RequestBuilder::LastQuery() {
    KeskListRef<databrowse::Query> queries = m_request.edit(BrowseRequest::kQueries);
    return queries.empty() ? queries.add() : queries[queries.size() - 1];
}

databrowse::BrowseAdvancedConfig::Ref RequestBuilder::Advanced() {
    return m_request.edit(BrowseRequest::kAdvancedConfig);
}

// The request header's target, shared by the restore marker, user access, the extended options and
// the database helpers.
databrowse::IndexTarget::Ref RequestBuilder::Target() {
    return m_request.edit(BrowseRequest::kTarget).edit(databrowse::IndexTargetInfo::kIndexTarget);
}

// The database the request is addressed to, a single section. It is not the list kIndexDbInfos,
// which SubclientIndexes fills. Repeated calls reach the same section, which Database relies on
// when it sets its values in two steps.
databrowse::IndexDBInfo::Ref RequestBuilder::DbInfo() {
    return Target().edit(databrowse::IndexTarget::kIndexDbInfo);
}

// Lies under the same advanced settings as the job chosen by Job, but in the extended
// configuration, so the two do not overwrite each other.
databrowse::GenerateIdxLogsConfig::Ref RequestBuilder::IndexLogConfig() {
    return Advanced()
        .edit(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
        .edit(databrowse::BrowseAdvancedSettings::kExtendedConfig)
        .edit(databrowse::BrowseExtendedConfig::kGenerateIdxLogsConfig);
}

// Copies every rule whether or not retention is enabled, so a disabled subclient still carries its
// numbers. The flags become 1 or 0 because the message holds them as integers.
App::GetSubClientRetentionPropsResp RetentionProps(const RetentionSettings& settings) {
    using Props = App::GetSubClientRetentionPropsResp;
    Props props;
    props.set(Props::kSubclientGuid, settings.subclient);
    props.set(Props::kRetentionEnabled, settings.enabled ? 1 : 0);
    props.set(Props::kKeepLatestUnlessDeleted, settings.keepLatestUnlessDeleted ? 1 : 0);
    props.set(Props::kDeletedItemDays, settings.deletedItemDays);
    props.set(Props::kKeepLatestIfModified, settings.keepLatestIfModified ? 1 : 0);
    props.set(Props::kModifiedDays, settings.modifiedDays);
    props.set(Props::kOlderVersionRule, settings.olderVersionRule);
    props.set(Props::kNumVersionsToKeep, settings.numVersionsToKeep);
    props.set(Props::kOlderModifiedDays, settings.olderModifiedDays);
    props.set(Props::kDailyWindowWeeks, settings.dailyWindowWeeks);
    props.set(Props::kWeeklyWindowMonths, settings.weeklyWindowMonths);
    props.set(Props::kMonthlyWindowMonths, settings.monthlyWindowMonths);
    return props;
}

// The caller owns the message. The properties keep the order of subclients, and an empty vector
// adds no entries. The reference time is passed on unchanged, not taken from the clock, which
// keeps results repeatable.
Indexing::IdxPruningRequestMsg* NewPruningRequest(int64_t referenceTime, const std::vector<RetentionSettings>& subclients,
                                                  int64_t appType, int64_t jobId, const std::string& backupSet,
                                                  const std::string& dbName) {
    using Indexing::IdxPruningRequestMsg;
    auto* request = new IdxPruningRequestMsg();
    request->set(IdxPruningRequestMsg::kGroup, backupSet);
    request->set(IdxPruningRequestMsg::kDbName, dbName);
    request->set(IdxPruningRequestMsg::kAppType, appType);
    request->set(IdxPruningRequestMsg::kReferenceTime, referenceTime);
    request->set(IdxPruningRequestMsg::kJobId, jobId);
    auto list = request->edit(IdxPruningRequestMsg::kRetentionProps);
    for (const RetentionSettings& settings : subclients) list.add(RetentionProps(settings));
    return request;
}

}  // namespace IdxTest
