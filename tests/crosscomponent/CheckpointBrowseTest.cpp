// A browse, find or restore of a subclient whose index is split into checkpoint databases, one
// per backup cycle, as a requester sees it: handed to HandleBrowseReqMsg, sent as one request per
// checkpoint, each for the part of the requester's time range that checkpoint covers, through the
// index client to the server of the subclient's index, and answered once, merged, sorted and
// paged. Read back from the requester's connection and the index client's record of the requests
// it routed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crosscomponent/CheckpointRoad.h"

namespace I2::CheckpointRoad {
namespace {

using BrowseRoad::Answer;
using BrowseRoad::End;
using BrowseRoad::Error;
using BrowseRoad::Received;
using CrossComponentRoad::NotResults;
using CrossServerRoad::AddFlag;
using CrossServerRoad::AllPathsOf;
using CrossServerRoad::JobFlagsOf;
using CrossServerRoad::JobListText;
using CrossServerRoad::RoutedRequestsOnly;
using CrossServerRoad::ScriptedServer;
using CrossServerRoad::SessionIdOf;
using CrossServerRoad::WorkerIdOf;

constexpr const char* kScripted = "srv-s";

RequestBuilder SortedFind(int64_t start, int64_t count) {
    RequestBuilder builder = RequestBuilder::Find("/data/**/*");
    builder.DataQuery("q", start, count, {2}, 1);
    return builder;
}

// The database names of a routed request: the first entry of its header's list, then its header's.
Names DatabasesOf(const RoutedRequest& routed) {
    return {BrowseRequestView::TargetOf(routed.request)
                .get(databrowse::IndexTarget::kIndexDbInfos)[0]
                .get(databrowse::IndexDBInfo::kDatabaseInfo)
                .get(databrowse::DatabaseInfo::kDb),
            BrowseRequestView::DbInfoOf(routed.request).get(databrowse::DatabaseInfo::kDb)};
}

KeskCRef<databrowse::SubclientInfo> SubclientOf(const RoutedRequest& routed) {
    return BrowseRequestView::IndexDbOf(routed.request).get(databrowse::IndexDBInfo::kSubclients)[0];
}

std::pair<int64_t, int64_t> TimeRangeOf(const RoutedRequest& routed) {
    const auto range = routed.request.get(databrowse::BrowseRequest::kTimeRange);
    return {range.get(databrowse::BrowseTimeRange::kFromTime), range.get(databrowse::BrowseTimeRange::kToTime)};
}

int64_t PagingOf(const RoutedRequest& routed, const KeskIntField<databrowse::BrowsePaging>& field) {
    return routed.request.get(databrowse::BrowseRequest::kQueries)[0]
        .get(databrowse::Query::kDataParam)
        .get(databrowse::DataParam::kPaging)
        .get(field);
}

class CheckpointBrowseTest : public CheckpointSuite {
protected:
    void SetUp() override {
        CheckpointSuite::SetUp();
        Script(kScripted, ScriptedServer());
    }
};

// ---------------------------------------------------------------- the three cycles

// c1, c2 and c3 are asked one after another, in the order of their time ranges, each for its own
// database, the range it covers, its subclient values and its jobs, and for every row up to the
// end of the page; the requester gets one page sorted by size of the files of all three cycles.
TEST_F(CheckpointBrowseTest, ThreeCheckpointsAreAskedInTurnAndAnsweredAsOneSortedPage) {
    const int savedLevel = EvDebug::GetDefaultDebugLevel();
    EvDebug::SetDefaultDebugLevel(4);
    EvLogCapture log;
    const Received first = Send(ToSubclient(SortedFind(0, 4), m_session));
    EvDebug::SetDefaultDebugLevel(savedLevel);
    EXPECT_EQ(AllPathsOf(first), (Names{"/data/c2.txt", "/data/a1.txt", "/data/b1.txt", "/data/c1.txt"}));
    EXPECT_EQ(NotResults(first), std::vector<Answer>{End()});

    const std::vector<RoutedRequest> routed = RoutedRequestsOnly();
    ASSERT_EQ(routed.size(), Cycles().size());
    for (size_t i = 0; i < routed.size(); ++i) {
        const Cycle& cycle = Cycles()[i];
        SCOPED_TRACE(cycle.db);
        EXPECT_EQ(routed[i].server, kServer);
        EXPECT_FALSE(routed[i].secured);
        EXPECT_EQ(SessionIdOf(routed[i]), m_session + "_" + cycle.db);
        EXPECT_EQ(WorkerIdOf(routed[i]), m_session + cycle.db + "*dummyView*dummyComp");
        EXPECT_EQ(DatabasesOf(routed[i]), (Names{cycle.db, cycle.db}));
        EXPECT_EQ(TimeRangeOf(routed[i]), std::make_pair(cycle.start, cycle.end));
        const auto subclient = SubclientOf(routed[i]);
        EXPECT_EQ(subclient.get(databrowse::SubclientInfo::kGuid), kSubclient);
        EXPECT_EQ(subclient.get(databrowse::SubclientInfo::kSubclientId), kSubclientId);
        EXPECT_EQ(subclient.get(databrowse::SubclientInfo::kField3), cycle.subclientValue);
        EXPECT_EQ(subclient.get(databrowse::SubclientInfo::kCycleTime), cycle.cycleTime);
        EXPECT_TRUE(subclient.get(databrowse::SubclientInfo::kCheckpoints).empty());
        std::vector<std::pair<int64_t, int64_t>> jobs;
        for (uint64_t job : cycle.jobIds) jobs.emplace_back(static_cast<int64_t>(job), kSubclientId);
        EXPECT_EQ(JobFlagsOf(routed[i].request.get(databrowse::BrowseRequest::kAdvancedConfig)),
                  Names{"9:" + JobListText(jobs)});
        EXPECT_EQ(PagingOf(routed[i], databrowse::BrowsePaging::kStart), 0);
        EXPECT_EQ(PagingOf(routed[i], databrowse::BrowsePaging::kCount), 4);
        // Never two at once: each began after the one before it ended.
        if (i > 0) { EXPECT_GT(routed[i].begin, routed[i - 1].end); }
    }
    Names sending;
    for (const EvLogRecord& record : log.Records()) {
        if (record.text.rfind("Sending browse request to DB [", 0) != 0) continue;
        EXPECT_EQ(record.level, 4) << record.text;
        sending.push_back(record.text);
    }
    EXPECT_EQ(sending, (Names{"Sending browse request to DB [c1]", "Sending browse request to DB [c2]",
                              "Sending browse request to DB [c3]"}));

    IdxSrvClient::ClearRoutedRequests();
    const Received second = Send(ToSubclient(SortedFind(4, 4), m_session + "-page2"));
    EXPECT_EQ(AllPathsOf(second), (Names{"/data/a2.txt", "/data/b2.txt", "/data/a3.txt"}));
    EXPECT_EQ(NotResults(second), std::vector<Answer>{End()});
    for (const RoutedRequest& one : RoutedRequestsOnly()) EXPECT_EQ(PagingOf(one, databrowse::BrowsePaging::kCount), 8);
}

// A restore over the cycles is one restore: each checkpoint's request is a part of it, and every
// file of every cycle reaches the requester once. Asked again, it is answered from its finished
// result, its cache information and one end, without asking any checkpoint.
TEST_F(CheckpointBrowseTest, ARestoreIsOneRestoreOverEveryCycleAndIsAnsweredFromItsResultWhenAskedAgain) {
    const databrowse::BrowseRequest request = ToSubclient(RequestBuilder::Restore("/data"), "4711");
    const Received first = Send(request);
    Names files;
    for (const std::string& path : AllPathsOf(first)) {
        if (path != "/data") files.push_back(path);
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (Names{"/data/a1.txt", "/data/a2.txt", "/data/a3.txt", "/data/b1.txt", "/data/b2.txt",
                            "/data/c1.txt", "/data/c2.txt"}));
    EXPECT_EQ(NotResults(first), std::vector<Answer>{End()});
    const std::vector<RoutedRequest> routed = RoutedRequestsOnly();
    ASSERT_EQ(routed.size(), Cycles().size());
    for (const RoutedRequest& one : routed) {
        EXPECT_EQ(BrowseRequestView::TargetOf(one.request).get(databrowse::IndexTarget::kFlags).get(databrowse::RequestMode::kFanOutPart), 1);
    }

    IdxSrvClient::ClearRoutedRequests();
    const Received again = Send(request);
    EXPECT_TRUE(IdxSrvClient::RoutedRequests().empty());
    EXPECT_EQ(NotResults(again), std::vector<Answer>{End()});
    const std::vector<std::string> calls = RestoreResultProcessor::GetCallsForTests();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SendRestoreResultCacheInfo"), 1);
}

// ---------------------------------------------------------------- what each checkpoint is asked

// Each checkpoint asks for the part of the requester's range it covers, times compared as unsigned
// 32-bit numbers; ranges that do not meet still ask. Checkpoints go by the start of their range,
// then by name.
TEST_F(CheckpointBrowseTest, EachCheckpointAsksForThePartOfTheRangeItCovers) {
    constexpr int64_t k2To31 = int64_t{1} << 31;
    struct Case {
        const char* name;
        int64_t from;
        int64_t to;
        std::vector<CheckpointRecord> checkpoints;
        Names order;
        std::vector<std::pair<int64_t, int64_t>> asked;  // per routed request: from-time, to-time
    };
    const Case cases[] = {
        {"a checkpoint inside the range's end", 100, 500, {Checkpoint("cp", 300, 900)}, {"cp"}, {{300, 500}}},
        {"a checkpoint after the range", 100, 500, {Checkpoint("cp", 600, 900)}, {"cp"}, {{600, 500}}},
        {"a checkpoint from 2^31 on", 0, 0xFFFFFFFFll, {Checkpoint("cp", k2To31, k2To31 + 5000)}, {"cp"},
         {{k2To31, k2To31 + 5000}}},
        {"a range from 2^31 on", k2To31 + 100, k2To31 + 200, {Checkpoint("cp", 1000, 0xFFFFFFF0ll)}, {"cp"},
         {{k2To31 + 100, k2To31 + 200}}},
        {"by the start of the range, then the name", 0, 5000,
         {Checkpoint("a-late", 3000, 4000), Checkpoint("z-early", 100, 200), Checkpoint("b-same", 3000, 3500)},
         {"z-early", "a-late", "b-same"}, {{100, 200}, {3000, 4000}, {3000, 3500}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnterOnly(c.checkpoints);
        IdxSrvClient::ClearRoutedRequests();
        RequestBuilder builder = RequestBuilder::Browse("/");
        builder.Times(c.from, c.to);
        const Received received = Send(ToSubclient(std::move(builder), m_session + "-" + c.name, kScripted));
        EXPECT_EQ(received.answers, std::vector<Answer>{End()});
        const std::vector<RoutedRequest> routed = RoutedRequestsOnly();
        ASSERT_EQ(routed.size(), c.order.size());
        for (size_t i = 0; i < routed.size(); ++i) {
            EXPECT_EQ(DatabasesOf(routed[i]), (Names{c.order[i], c.order[i]}));
            EXPECT_EQ(TimeRangeOf(routed[i]), c.asked[i]);
        }
    }
}

// A checkpoint is asked in the plain form, with its own jobs only: the requester's additional flags
// and secured form stay behind, and a checkpoint without jobs gets no additional flag at all.
TEST_F(CheckpointBrowseTest, ACheckpointIsAskedPlainlyWithItsOwnJobsOnly) {
    CheckpointRecord withJobs = Checkpoint("cp-jobs", 100, 200);
    auto job = withJobs.jobs.edit(databrowse::JobInfoList::kDbJobInfos).add();
    job.set(databrowse::JobInfo::kJob, 7);
    job.set(databrowse::JobInfo::kSubclientId, kSubclientId);
    EnterOnly({withJobs, Checkpoint("cp-none", 300, 400)});
    databrowse::BrowseRequest request = ToSubclient(RequestBuilder::Browse("/"), m_session, kScripted);
    AddFlag(request.edit(databrowse::BrowseRequest::kAdvancedConfig), 9, JobListText({{8, kSubclientId}}));
    AddFlag(request.edit(databrowse::BrowseRequest::kAdvancedConfig), 5, "not forwarded");
    m_secured = std::make_unique<databrowse::SecuredBrowseRequest>();
    m_secured->set(databrowse::SecuredBrowseRequest::kBrowseRequest, request);

    const Received received = Send(request);
    EXPECT_EQ(received.answers, std::vector<Answer>{End()});
    const std::vector<RoutedRequest> routed = RoutedRequestsOnly();
    ASSERT_EQ(routed.size(), 2u);
    const std::vector<Names> flags = {{"9:" + JobListText({{7, kSubclientId}})}, {}};
    for (size_t i = 0; i < routed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(routed[i].secured);
        EXPECT_EQ(JobFlagsOf(routed[i].request.get(databrowse::BrowseRequest::kAdvancedConfig)), flags[i]);
        EXPECT_TRUE(SubclientOf(routed[i]).get(databrowse::SubclientInfo::kCheckpoints).empty());
    }
}

// ---------------------------------------------------------------- failures

// What cannot start is answered before anything is routed, and the session is given back once
// (Send checks it).
TEST_F(CheckpointBrowseTest, WhatCannotStartIsAnsweredBeforeAnythingIsRouted) {
    struct Case {
        const char* name;
        bool catalogued;
        bool listed;
        Answer error;
    };
    const Case cases[] = {
        {"no checkpoint in the catalog", false, true, Error(1, "No index database to browse")},
        {"no index database in the header's list", true, false, Error(1, "No index database in the browse request")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.catalogued) {
            EnterOnly({Checkpoint("cp", 100, 200)});
        } else {
            Catalog().Clear();
        }
        IdxSrvClient::ClearRoutedRequests();
        databrowse::BrowseRequest request = ToSubclient(RequestBuilder::Browse("/"), m_session + "-" + c.name, kScripted);
        if (!c.listed) BrowseRoad::Target(request).clear(databrowse::IndexTarget::kIndexDbInfos);
        const Received received = Send(request);
        EXPECT_EQ(received.answers, (std::vector<Answer>{c.error, End()}));
        EXPECT_TRUE(IdxSrvClient::RoutedRequests().empty());
    }
}

// A checkpoint database its server does not have fails the whole request: one error after every
// checkpoint was asked, then one end.
TEST_F(CheckpointBrowseTest, ACheckpointThatCannotBeAnsweredFailsTheRequestOnce) {
    EnterOnly({CheckpointOf(Cycles()[0]), Checkpoint("c9", 1700150000, 1700160000), CheckpointOf(Cycles()[2])});
    const Received received = Send(ToSubclient(SortedFind(0, 10), m_session));
    EXPECT_EQ(received.answers,
              (std::vector<Answer>{Error(1, "No items found in the index, possibly index is being rebuilt. Please try later"),
                                   End()}));
    EXPECT_EQ(RoutedRequestsOnly().size(), 3u);
}

}  // namespace
}  // namespace I2::CheckpointRoad
