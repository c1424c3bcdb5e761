// A browse, find or restore of a backup set served through its subclient indexes, or of several
// clients at once, as a requester sees it: handed to HandleBrowseReqMsg, sent as one request per
// index database through the index client to the server of that database, and answered once,
// merged, conflict-filtered, sorted and paged. Read back from the requester's connection and from
// the index client's record of the requests it routed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "crosscomponent/CrossServerRoad.h"

namespace I2::CrossServerRoad {
namespace {

using BrowseRoad::End;
using BrowseRoad::Error;
using BrowseRoad::Received;
using CrossComponentRoad::kWorkerFailed;
using CrossComponentRoad::NotResults;
using databrowse::BrowseData;

constexpr const char* kBusySession = "Please wait while your previous request is being processed";

const std::string& Guid(size_t index) { return Indexes()[index].guid; }

RequestBuilder SortedFind(int64_t start, int64_t count) {
    RequestBuilder builder = RequestBuilder::Find("/data/**/*");
    builder.DataQuery("q", start, count, {2}, 1);
    return builder;
}

RequestBuilder FolderBrowse() {
    RequestBuilder builder = RequestBuilder::Browse("/");
    builder.DataQuery("q", 0, 10, {0}, 1);
    return builder;
}

// The subclient ids a routed request names.
std::vector<int64_t> SubclientIdsOf(const RoutedRequest& routed) {
    std::vector<int64_t> ids;
    for (auto subclient : BrowseRequestView::IndexDbOf(routed.request).get(databrowse::IndexDBInfo::kSubclients)) {
        ids.push_back(subclient.get(databrowse::SubclientInfo::kSubclientId));
    }
    return ids;
}

Names DatabasesOf(const RoutedRequest& routed) {
    Names names;
    for (auto database : BrowseRequestView::TargetOf(routed.request).get(databrowse::IndexTarget::kIndexDbInfos)) {
        names.push_back(database.get(databrowse::IndexDBInfo::kDatabaseInfo).get(databrowse::DatabaseInfo::kDb));
    }
    names.push_back(BrowseRequestView::DbInfoOf(routed.request).get(databrowse::DatabaseInfo::kDb));
    return names;
}

int64_t PagingOf(const RoutedRequest& routed, const KeskIntField<databrowse::BrowsePaging>& field) {
    return routed.request.get(databrowse::BrowseRequest::kQueries)[0]
        .get(databrowse::Query::kDataParam)
        .get(databrowse::DataParam::kPaging)
        .get(field);
}

class CrossServerBrowseTest : public CrossServerSuite {};

// ---------------------------------------------------------------- the three subclient indexes

// a, b and c are asked one after another, in list order, each for its own database (all its
// components) and subclient and for every row up to the end of the page; the requester gets one
// sorted page of the rows of all three, /data/common.txt once (b's, backed up after a's).
TEST_F(CrossServerBrowseTest, ThreeSubclientIndexesAreAskedInTurnAndAnsweredAsOneSortedPage) {
    const Received first = Send(AcrossAll(SortedFind(0, 3), m_session));
    EXPECT_EQ(AllPathsOf(first), (Names{"/data/c2.txt", "/data/a1.txt", "/data/b1.txt"}));
    EXPECT_EQ(NotResults(first), std::vector<Answer>{End()});

    const std::vector<RoutedRequest> routed = RoutedRequestsOnly();
    ASSERT_EQ(routed.size(), 3u);
    for (size_t i = 0; i < routed.size(); ++i) {
        SCOPED_TRACE(Guid(i));
        EXPECT_EQ(routed[i].server, Indexes()[i].server);
        EXPECT_EQ(SessionIdOf(routed[i]), m_session + "_" + Guid(i));
        EXPECT_EQ(WorkerIdOf(routed[i]), m_session + Guid(i) + "*dummyView*dummyComp");
        EXPECT_EQ(DatabasesOf(routed[i]), (Names{Guid(i), Guid(i)}));
        EXPECT_EQ(SubclientIdsOf(routed[i]), std::vector<int64_t>{Indexes()[i].subclientId});
        EXPECT_EQ(BrowseRequestView::TargetOf(routed[i].request).get(databrowse::IndexTarget::kMultiClient), 0);
        EXPECT_EQ(PagingOf(routed[i], databrowse::BrowsePaging::kStart), 0);
        EXPECT_EQ(PagingOf(routed[i], databrowse::BrowsePaging::kCount), 3);
        EXPECT_FALSE(routed[i].secured);
        // Never two at once: each began after the one before it ended.
        if (i > 0) { EXPECT_GT(routed[i].begin, routed[i - 1].end); }
    }

    IdxSrvClient::ClearRoutedRequests();
    const Received second = Send(AcrossAll(SortedFind(3, 3), m_session + "-page2"));
    EXPECT_EQ(AllPathsOf(second), (Names{"/data/c1.txt", "/data/common.txt", "/data/a2.bin"}));
    ASSERT_EQ(second.items.size(), 3u);
    EXPECT_EQ(second.items[1].get(BrowseData::kSize), 200);
    EXPECT_EQ(NotResults(second), std::vector<Answer>{End()});
    for (const RoutedRequest& one : RoutedRequestsOnly()) {
        EXPECT_EQ(PagingOf(one, databrowse::BrowsePaging::kStart), 0);
        EXPECT_EQ(PagingOf(one, databrowse::BrowsePaging::kCount), 6);
    }
}

// What more than one index holds is answered once: the folder /data of all three with the sizes
// of its repeats added, and the versions of /data/common.txt of a and b numbered across both.
TEST_F(CrossServerBrowseTest, WhatSeveralIndexesHoldIsAnsweredOnce) {
    std::vector<int64_t> folderSizes;
    for (const SubclientIndex& index : Indexes()) {
        // A second subclient, of no database listed, makes it a request across servers.
        const Received one = Send(Across(FolderBrowse(), m_session + "-" + index.server,
                                         {DatabaseOf(index.server, index.guid)},
                                         {SubclientOf(index), SubclientOf({"", "unlisted", 99, "", 0, 0, {}, {}})}));
        ASSERT_EQ(AllPathsOf(one), Names{"/data"}) << index.server;
        folderSizes.push_back(one.items[0].get(BrowseData::kSize));
    }
    // Each index's folder holds the sizes of its files: a 10 + 100 + 1001, b 20 + 200 + 1002, c 30 + 5 + 1003.
    EXPECT_EQ(folderSizes, (std::vector<int64_t>{1111, 1222, 1038}));
    const Received folder = Send(AcrossAll(FolderBrowse(), m_session));
    ASSERT_EQ(AllPathsOf(folder), Names{"/data"});
    EXPECT_EQ(folder.items[0].get(BrowseData::kSize), 3371);

    RequestBuilder allVersions = RequestBuilder::AllVersions("/data/common.txt");
    allVersions.DataQuery("q", 0, 10, {2}, 1);
    const Received versions = Send(AcrossAll(std::move(allVersions), m_session + "-versions"));
    std::map<int64_t, int64_t> versionBySize;
    for (const BrowseData& item : versions.items) versionBySize[item.get(BrowseData::kSize)] = item.get(BrowseData::kVersion);
    // Numbered from the earliest, as one index numbers them.
    EXPECT_EQ(versionBySize, (std::map<int64_t, int64_t>{{100, 1}, {200, 2}}));
    EXPECT_EQ(NotResults(versions), std::vector<Answer>{End()});
}

// The total of a request across indexes counts what the answer lists: an item several indexes
// hold once. Where an index was asked for fewer rows than it holds, what it did not send may or
// may not repeat another's, and the total is what the indexes counted, added.
TEST_F(CrossServerBrowseTest, TheTotalCountsAnItemSeveralIndexesHoldOnce) {
    const size_t a = 0, c = 2;
    struct Case {
        const char* name;
        RequestBuilder builder;
        std::vector<size_t> indexes;  // of Indexes(), all three when empty
        size_t listed;                // the items of the page
        int64_t total;
    };
    const auto find = [](int64_t start, int64_t count) { return SortedFind(start, count).CountQuery("n"); };
    RequestBuilder folder = FolderBrowse();
    folder.CountQuery("n");
    const std::vector<Case> cases = {
        {"the folder all three hold", folder, {}, 1, 1},
        {"every file, common.txt of a and b once", find(0, 100), {}, 8, 8},
        {"a later page, each index sending all it holds", find(3, 3), {}, 3, 8},
        {"the last page", find(6, 3), {}, 2, 8},
        {"two indexes that share nothing", find(0, 100), {a, c}, 6, 6},
        {"a first page shorter than an index's files", find(0, 2), {a, c}, 2, 6},
    };
    int sent = 0;
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        std::vector<databrowse::IndexDBInfo> databases;
        std::vector<databrowse::SubclientInfo> subclients;
        for (size_t i = 0; i < Indexes().size(); ++i) {
            if (!one.indexes.empty() && std::find(one.indexes.begin(), one.indexes.end(), i) == one.indexes.end()) continue;
            databases.push_back(DatabaseOf(Indexes()[i].server, Indexes()[i].guid));
            subclients.push_back(SubclientOf(Indexes()[i]));
        }
        const Received received = Send(Across(one.builder, m_session + "-total" + std::to_string(++sent), databases, subclients));
        EXPECT_EQ(received.items.size(), one.listed);
        ASSERT_EQ(received.aggregateResults.size(), 1u);
        EXPECT_EQ(received.aggregateQueryIds[0], "n");
        EXPECT_EQ(received.aggregateResults[0].get(databrowse::AggregateResult::kValue), one.total);
        EXPECT_EQ(NotResults(received), std::vector<Answer>{End()});
    }
}

// ---------------------------------------------------------------- matching and forwarding

TEST_F(CrossServerBrowseTest, EachDatabaseGetsItsFirstMatchingSubclientAndOnlyItsJobs) {
    ScriptedServer ends;
    Script("srv-s", ends);
    auto subclient = [](const std::string& guid, int64_t id, int64_t ownIndex, const std::string& backupSet,
                        const std::string& client) {
        databrowse::SubclientInfo info;
        info.set(databrowse::SubclientInfo::kGuid, guid);
        info.set(databrowse::SubclientInfo::kField3, 1);
        info.set(databrowse::SubclientInfo::kSubclientId, id);
        info.set(databrowse::SubclientInfo::kOwnIndex, ownIndex);
        info.set(databrowse::SubclientInfo::kBackupSet, backupSet);
        info.set(databrowse::SubclientInfo::kClient, client);
        info.set(databrowse::SubclientInfo::kAppType, 33);
        info.set(databrowse::SubclientInfo::kInstallationId, 7);
        return info;
    };
    const int64_t highBitsOf21 = (int64_t{1} << 32) + 21;
    struct Case {
        const char* name;
        std::vector<databrowse::IndexDBInfo> databases;
        std::vector<databrowse::SubclientInfo> subclients;
        bool multiClient;
        std::vector<std::pair<int64_t, std::string>> flags;  // the requester's additional flags
        // Per routed request, in order: the subclient ids it names, its type-9 flags, its client.
        std::vector<std::vector<int64_t>> subclientIds;
        std::vector<Names> jobFlags;
        Names clients;
    };
    const Case cases[] = {
        {"two subclients with one database's name: the first only",
         {DatabaseOf("srv-s", "dbx")},
         {subclient("dbx", 21, 1, "bs1", ""), subclient("dbx", 22, 1, "bs1", ""), subclient("dbq", 29, 1, "bs1", "")}, false, {},
         {{21}}, {{}}, {""}},
        {"a database no subclient matches",
         {DatabaseOf("srv-s", "dby")}, {subclient("dbz", 23, 1, "bs1", ""), subclient("dbw", 24, 1, "bs1", "")}, false,
         {{9, JobListText({{100, 23}})}}, {{}}, {{}}, {""}},
        {"several clients: no index of its own in the database's backup set",
         {DatabaseOf("srv-s", "dbx", "bs9")}, {subclient("other", 25, 0, "bs9", "client9")}, true, {}, {{25}}, {{}},
         {"client9"}},
        {"several clients: an index of its own must be named",
         {DatabaseOf("srv-s", "dbx", "bs9")}, {subclient("other", 25, 1, "bs9", "client9")}, true, {}, {{}}, {{}}, {""}},
        {"two job lists merged, cut per subclient; other flags left behind",
         {DatabaseOf("srv-s", "dbx"), DatabaseOf("srv-s", "dbw"), DatabaseOf("srv-s", "dbv")},
         {subclient("dbx", 21, 1, "bs1", ""), subclient("dbw", 22, 1, "bs1", ""), subclient("dbv", 26, 1, "bs1", "")},
         false,
         {{9, JobListText({{100, 21}, {101, 22}})}, {5, "not forwarded"}, {9, JobListText({{102, highBitsOf21}})}},
         {{21}, {22}, {26}},
         {{"9:" + JobListText({{100, 21}, {102, highBitsOf21}})}, {"9:" + JobListText({{101, 22}})}, {}},
         {"", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdxSrvClient::ClearRoutedRequests();
        databrowse::BrowseRequest request = Across(RequestBuilder::Browse("/"), m_session + "-" + std::string(c.name),
                                                   c.databases, c.subclients);
        if (c.multiClient) BrowseRoad::Target(request).set(databrowse::IndexTarget::kMultiClient, 1);
        for (const auto& [type, value] : c.flags) AddFlag(request.edit(databrowse::BrowseRequest::kAdvancedConfig), type, value);
        const Received received = Send(request);
        EXPECT_EQ(received.answers, std::vector<Answer>{End()});
        const std::vector<RoutedRequest> routed = RoutedRequestsOnly();
        ASSERT_EQ(routed.size(), c.subclientIds.size());
        for (size_t i = 0; i < routed.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(SubclientIdsOf(routed[i]), c.subclientIds[i]);
            EXPECT_EQ(JobFlagsOf(routed[i].request.get(databrowse::BrowseRequest::kAdvancedConfig)), c.jobFlags[i]);
            const auto entity = routed[i].request.get(databrowse::BrowseRequest::kEntity);
            EXPECT_EQ(entity.get(KeskEntities::GenericEntity::kClient), c.clients[i]);
            if (!c.clients[i].empty()) {
                EXPECT_EQ(entity.get(KeskEntities::GenericEntity::kAppId), 33);
                EXPECT_EQ(entity.get(KeskEntities::GenericEntity::kInstallationId), 7);
                EXPECT_EQ(entity.get(KeskEntities::GenericEntity::kSubclientId), 25);
                EXPECT_EQ(entity.get(KeskEntities::GenericEntity::kBackupSetGuid), "bs9");
            } else {
                // The requester's own application type stays.
                EXPECT_EQ(BrowseRequestView::TargetOf(routed[i].request).get(databrowse::IndexTarget::kApplicationType),
                          BrowseRoad::kUnixAppType);
            }
        }
    }
}

// A secured request is routed in its secured form: each copy names its database, worker and
// session, carries the requester's secured flags with its own jobs after them and, in a restore,
// the mark of a part of a fan-out; the server runs the request the copy secures.
TEST_F(CrossServerBrowseTest, ASecuredRequestIsRoutedAsSecuredCopies) {
    ScriptedServer ends;
    Script("srv-s", ends);
    RequestBuilder builder = RequestBuilder::Restore("/");
    databrowse::BrowseRequest request = Across(std::move(builder), "4711", {DatabaseOf("srv-s", "dbx"), DatabaseOf("srv-s", "dbw")},
                                               {SubclientOf({"", "dbx", 21, "", 0, 0, {}, {}}),
                                                SubclientOf({"", "dbw", 22, "", 0, 0, {}, {}})});
    AddFlag(request.edit(databrowse::BrowseRequest::kAdvancedConfig), 9, JobListText({{100, 21}}));
    m_secured = std::make_unique<databrowse::SecuredBrowseRequest>();
    m_secured->set(databrowse::SecuredBrowseRequest::kBrowseRequest, request);
    AddFlag(m_secured->edit(databrowse::SecuredBrowseRequest::kHeader).edit(databrowse::SecuredBrowseHeader::kOptions), 7,
            "secured");

    const Received received = Send(request);
    EXPECT_EQ(NotResults(received), std::vector<Answer>{End()});
    const std::vector<RoutedRequest> routed = RoutedRequestsOnly();
    ASSERT_EQ(routed.size(), 2u);
    const Names dbs = {"dbx", "dbw"};
    const std::vector<Names> flags = {{"7:secured", "9:" + JobListText({{100, 21}})}, {"7:secured"}};
    for (size_t i = 0; i < routed.size(); ++i) {
        SCOPED_TRACE(dbs[i]);
        ASSERT_TRUE(routed[i].secured);
        const auto header = routed[i].securedRequest.get(databrowse::SecuredBrowseRequest::kHeader);
        EXPECT_EQ(header.get(databrowse::SecuredBrowseHeader::kDb), dbs[i]);
        EXPECT_EQ(header.get(databrowse::SecuredBrowseHeader::kWorkerId), "4711" + dbs[i] + "*dummyView*dummyComp");
        EXPECT_EQ(header.get(databrowse::SecuredBrowseHeader::kFanOutPart), 1);
        EXPECT_EQ(routed[i].securedRequest.get(databrowse::SecuredBrowseRequest::kSession).get(databrowse::BrowseSession::kSid),
                  "4711_" + dbs[i]);
        EXPECT_EQ(JobFlagsOf(header.get(databrowse::SecuredBrowseHeader::kOptions)), flags[i]);
        // What ran: the worker's own request with the secured header over it.
        EXPECT_EQ(SessionIdOf(routed[i]), "4711_" + dbs[i]);
        EXPECT_EQ(WorkerIdOf(routed[i]), "4711" + dbs[i] + "*dummyView*dummyComp");
        EXPECT_EQ(BrowseRequestView::DbInfoOf(routed[i].request).get(databrowse::DatabaseInfo::kDb), dbs[i]);
        EXPECT_EQ(BrowseRequestView::TargetOf(routed[i].request).get(databrowse::IndexTarget::kFlags).get(databrowse::RequestMode::kFanOutPart), 1);
        EXPECT_EQ(JobFlagsOf(routed[i].request.get(databrowse::BrowseRequest::kAdvancedConfig)), flags[i]);
    }
}

// ---------------------------------------------------------------- several clients

TEST_F(CrossServerBrowseTest, SeveralClientsAreAnsweredSideBySideAndOneClientsErrorIsAWarningNamingIt) {
    const SubclientIndex& a = Indexes()[0];
    const SubclientIndex& b = Indexes()[1];
    RequestBuilder builder = RequestBuilder::Find("/data/**/*");
    builder.DataQuery("q", 0, 100, {2}, 1).CountQuery("n");
    databrowse::BrowseRequest request = Across(std::move(builder), m_session, {DatabaseOf(a.server, a.guid), DatabaseOf(b.server, b.guid)},
                                               {SubclientOf(a), SubclientOf(b)});
    auto target = BrowseRoad::Target(request);
    target.set(databrowse::IndexTarget::kMultiClient, 1);
    target.set(databrowse::IndexTarget::kExtendedOptions, "");
    EvLogCapture log;
    const Received received = Send(request);
    bool forced = false;
    for (const EvLogRecord& record : log.Records()) {
        if (record.text == "Multiclient request expected to have SubClientIndex enabled.") forced = record.level == 0;
    }
    EXPECT_TRUE(forced);
    for (const RoutedRequest& routed : RoutedRequestsOnly()) {
        EXPECT_EQ(CExtendedOptions(BrowseRequestView::TargetOf(routed.request).get(databrowse::IndexTarget::kExtendedOptions))
                      .getOptionAsUInt("SubClientIndex"),
                  1u);
    }
    Names displayPaths;
    for (const BrowseData& item : received.items) displayPaths.push_back(item.get(BrowseData::kDisplayPath));
    // The object both clients hold once, as the later backup (c2's) has it.
    EXPECT_EQ(AllPathsOf(received), (Names{"\\c1\\/data/a1.txt", "\\c2\\/data/b1.txt", "\\c2\\/data/common.txt",
                                          "\\c1\\/data/a2.bin", "\\c2\\/data/b2.bin"}));
    for (const std::string& path : displayPaths) EXPECT_TRUE(path.rfind("\\c1\\", 0) == 0 || path.rfind("\\c2\\", 0) == 0) << path;
    std::map<std::string, int64_t> countByClient;
    for (const databrowse::AggregateResult& aggregate : received.aggregateResults) {
        countByClient[aggregate.get(databrowse::AggregateResult::kClient)] = aggregate.get(databrowse::AggregateResult::kValue);
    }
    EXPECT_EQ(countByClient, (std::map<std::string, int64_t>{{"c1", 3}, {"c2", 3}}));
    EXPECT_EQ(NotResults(received), std::vector<Answer>{End()});

    // A client whose index fails: the other's answer goes through, with a warning naming the
    // client whose items are missing.
    ScriptedServer failing;
    failing.responses = {ResponseOf(databrowse::BROWSE_RESPONSE_ERROR, "Index returned error. Please try later"),
                         ResponseOf(databrowse::BROWSE_RESPONSE_END)};
    Script("srv-f", failing);
    databrowse::SubclientInfo broken = SubclientOf({"srv-f", "dbf", 31, "c9", 0, 0, {}, {}});
    RequestBuilder find = RequestBuilder::Find("/data/**/*");
    find.DataQuery("q", 0, 100, {2}, 1);
    databrowse::BrowseRequest partly = Across(std::move(find), m_session + "-partly",
                                              {DatabaseOf("srv-f", "dbf"), DatabaseOf(a.server, a.guid)}, {broken, SubclientOf(a)});
    BrowseRoad::Target(partly).set(databrowse::IndexTarget::kMultiClient, 1);
    const Received through = Send(partly);
    EXPECT_EQ(AllPathsOf(through), (Names{"\\c1\\/data/a1.txt", "\\c1\\/data/common.txt", "\\c1\\/data/a2.bin"}));
    EXPECT_EQ(NotResults(through),
              (std::vector<Answer>{
                  {databrowse::BROWSE_RESPONSE_WARNING, 0,
                   "Index of client [c9] could not be read: Index returned error. Please try later"},
                  End()}));
}

// ---------------------------------------------------------------- restore jobs

// What a restore of /data over the three indexes hands over: the folder of each of the six jobs
// (each component has its own), and every file, /data/common.txt of a and of b.
const Names kRestored = {"/data",        "/data",        "/data",        "/data",        "/data",
                         "/data",        "/data/a1.txt", "/data/a2.bin", "/data/b1.txt", "/data/b2.bin",
                         "/data/c1.txt", "/data/c2.txt", "/data/c3.bin", "/data/common.txt", "/data/common.txt"};

// A restore over the three indexes: each routed request is a part of one restore, every item
// reaches the requester once, and the log is the job's. Asked again, it is answered from its
// finished result without asking any server.
TEST_F(CrossServerBrowseTest, ARestoreIsOneRestoreOverEveryIndexAndIsAnsweredFromItsResultWhenAskedAgain) {
    databrowse::BrowseRequest request = AcrossAll(RequestBuilder::Restore("/data"), "4711");
    BrowseRoad::Target(request).set(databrowse::IndexTarget::kRestoreVectorDir, "rv-4711");
    EvLogCapture log;
    const Received first = Send(request);
    Names paths = AllPathsOf(first);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, kRestored);
    EXPECT_EQ(NotResults(first), std::vector<Answer>{End()});
    const std::vector<RoutedRequest> routed = RoutedRequestsOnly();
    ASSERT_EQ(routed.size(), 3u);
    for (const RoutedRequest& one : routed) {
        EXPECT_EQ(BrowseRequestView::TargetOf(one.request).get(databrowse::IndexTarget::kFlags).get(databrowse::RequestMode::kFanOutPart), 1);
    }
    size_t jobLines = 0;
    for (const EvLogRecord& record : log.Records()) {
        if (record.text.find("Cross server browse started for session [4711]") == std::string::npos) continue;
        EXPECT_EQ(record.logName, "Browse");
        EXPECT_EQ(record.jobId, 4711u);
        ++jobLines;
    }
    EXPECT_EQ(jobLines, 1u);

    IdxSrvClient::ClearRoutedRequests();
    const Received again = Send(request);
    EXPECT_TRUE(IdxSrvClient::RoutedRequests().empty());
    paths = AllPathsOf(again);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, kRestored);
    EXPECT_EQ(NotResults(again), std::vector<Answer>{End()});
    const std::vector<std::string> calls = RestoreResultProcessor::GetCallsForTests();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SendRestoreResultCacheInfo"), 1);
}

// ---------------------------------------------------------------- failures

// One database that cannot be answered fails the whole request: one error after every worker
// ended, then one end, and the session is given back once (Send checks it).
TEST_F(CrossServerBrowseTest, ADatabaseThatCannotBeAnsweredFailsTheRequestOnce) {
    ScriptedServer failsAtSecond;
    failsAtSecond.responses = {CrossComponentRoad::ResultsOf("q", {"x"}), CrossComponentRoad::ResultsOf("q", {"y"}),
                               ResponseOf(databrowse::BROWSE_RESPONSE_END)};
    failsAtSecond.failAt = 2;
    Script("srv-fails", failsAtSecond);
    const SubclientIndex& a = Indexes()[0];
    const SubclientIndex& c = Indexes()[2];
    struct Case {
        const char* name;
        databrowse::IndexDBInfo middle;
        size_t routed;
        Answer error;
    };
    const Case cases[] = {
        {"an unregistered server", DatabaseOf("srv-unknown", "dbq"), 2, Error(1, kWorkerFailed)},
        {"a server failing at its second response", DatabaseOf("srv-fails", "dbq"), 3, Error(1, kWorkerFailed)},
        {"a database the server does not have", DatabaseOf(a.server, "nosuchdb"), 3,
         Error(1, "No items found in the index, possibly index is being rebuilt. Please try later")},
    };
    for (const Case& c2 : cases) {
        SCOPED_TRACE(c2.name);
        IdxSrvClient::ClearRoutedRequests();
        const Received received =
            Send(Across(SortedFind(0, 10), m_session + "-" + std::string(c2.name),
                        {DatabaseOf(a.server, a.guid), c2.middle, DatabaseOf(c.server, c.guid)}, {SubclientOf(a), SubclientOf(c)}));
        EXPECT_EQ(received.answers, (std::vector<Answer>{c2.error, End()}));
        EXPECT_EQ(RoutedRequestsOnly().size(), c2.routed);
    }
}

// A server's end that names no worker the merge can read still ends its worker: the others'
// items are answered, and the answer ends.
TEST_F(CrossServerBrowseTest, AServersEndCountsWhateverItIsNamed) {
    ScriptedServer oddEnd;
    databrowse::BrowseResponse end = ResponseOf(databrowse::BROWSE_RESPONSE_END);
    end.set(databrowse::BrowseResponse::kWorkerId, "no parts");
    oddEnd.responses = {end};
    Script("srv-odd", oddEnd);
    const SubclientIndex& c = Indexes()[2];
    const Received received = Send(Across(SortedFind(0, 10), m_session, {DatabaseOf("srv-odd", "dbo"), DatabaseOf(c.server, c.guid)},
                                          {SubclientOf({"", "dbo", 61, "", 0, 0, {}, {}}), SubclientOf(c)}));
    EXPECT_EQ(AllPathsOf(received), (Names{"/data/c2.txt", "/data/c1.txt", "/data/c3.bin"}));
    EXPECT_EQ(NotResults(received), std::vector<Answer>{End()});
}

// What is answered before anything is routed: an empty list of databases, a session still busy
// with an earlier request, a restore whose result processor cannot be prepared.
TEST_F(CrossServerBrowseTest, WhatCannotStartIsAnsweredBeforeAnythingIsRouted) {
    const Received empty = Send(Across(SortedFind(0, 10), m_session + "-empty", {}, {SubclientOf(Indexes()[0]), SubclientOf(Indexes()[1])}));
    EXPECT_EQ(empty.answers, (std::vector<Answer>{Error(1, "No index database to browse"), End()}));

    RestoreResultProcessor::FailCallForTests(1);
    const Received restore = Send(AcrossAll(RequestBuilder::Restore("/data"), "4712"));
    ASSERT_EQ(restore.answers.size(), 2u);
    EXPECT_EQ(restore.answers[0].type, databrowse::BROWSE_RESPONSE_ERROR);
    EXPECT_EQ(restore.answers[0].code, 1);
    EXPECT_EQ(restore.answers[0].text.rfind("Restore result processor told to fail at [Initialize ", 0), 0u)
        << restore.answers[0].text;
    EXPECT_EQ(restore.answers[1], End());
    RestoreResultProcessor::FailCallForTests(0);

    CKeskNetwork* held = nullptr;
    ASSERT_TRUE(m_server.AcquireSession(kHandle, held).IsSuccess());
    Queue(AcrossAll(SortedFind(0, 10), m_session + "-busy"));
    BrowseRoad::WaitForPools();
    EXPECT_EQ(BrowseRoad::Answers(m_connection), std::vector<Answer>{Error(1, kBusySession)});
    EXPECT_TRUE(m_server.IsSessionAcquired(kHandle));
    ASSERT_TRUE(m_server.ReleaseSession(kHandle).IsSuccess());
    EXPECT_TRUE(IdxSrvClient::RoutedRequests().empty());
}

}  // namespace
}  // namespace I2::CrossServerRoad
