// A suite over one index built by playback, asked as a requester asks: each request is handed to
// HandleBrowseReqMsg, run by the browse worker with the real file-system application, and what
// came back is read from the recorded connection (items, media, errors, the end).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/EvLogSink.h"
#include "core/BrowseRoadSupport.h"
#include "core/IdxAppFactory.h"
#include "framework/RestoreResultProcessor.h"
#include "indexdb/FSView.h"
#include "indexdb/FSViewSearch.h"
#include "indexdb/IndexTables.h"
#include "results/SessionCacheManager.h"
#include "support/PlayedIndexSuite.h"

namespace I2::BrowseRoad {

// What one request brought back, in the order it came.
struct Received {
    std::vector<Answer> answers;
    std::vector<std::string> answerSessionIds;  // the session id each answer carried
    std::vector<int64_t> liveMarkers;           // each answer's live-browse marker (0: none)
    std::vector<databrowse::BrowseData> items;
    std::vector<std::string> itemQueryIds;
    std::vector<databrowse::LogicalMedia> media;
    std::vector<std::string> mediaQueryIds;
    std::vector<std::pair<std::string, std::string>> syncPaths;  // a path translation's (link, target) pairs
    // The log's word on why the request failed (the requester is told only that it did); empty
    // when it did not.
    std::string failure;
    std::map<std::string, int64_t> aggregates;  // query id -> the (ungrouped) aggregate's value
    std::vector<databrowse::AggregateResult> aggregateResults;  // every aggregate result, as it came
    std::vector<std::string> aggregateQueryIds;                 // the query id of each
    uint64_t evaluations = 0;                   // view searches the request ran
    std::vector<std::string> log;               // what the request logged
    std::vector<Indexing::RestoreVectorInfo> vectorInfos;  // a synthetic full's restore-vector information
};

// The paths of the items that answered the query, in the order they came.
inline std::vector<std::string> PathsOf(const Received& received, const std::string& queryId = "q") {
    std::vector<std::string> paths;
    for (size_t i = 0; i < received.items.size(); ++i) {
        if (received.itemQueryIds[i] == queryId) paths.push_back(received.items[i].get(databrowse::BrowseData::kPath));
    }
    return paths;
}

// A path link of a link view: an entry at path that stands for target in the "default" view.
inline IdxTest::PlayedItem PathLink(const std::string& path, const std::string& target) {
    IdxTest::PlayedItem link = IdxTest::FileItem(path, 0);
    link.extraFlags = VersionFlags::kViewLink;
    link.viewLinkText = target;
    return link;
}

// A stored where clause: names matching pattern.
inline std::string NameWhereClause(const std::string& pattern) {
    databrowse::WhereClause where;
    auto value = where.edit(databrowse::WhereClause::kCriteria).add().edit(databrowse::Criteria::kValue);
    value.set(databrowse::FilteredBrowseCriteriaValue::kField, 0);
    value.set(databrowse::FilteredBrowseCriteriaValue::kDataOperator, 5);
    value.edit(databrowse::FilteredBrowseCriteriaValue::kValues).push_back(pattern);
    std::string text;
    (void)where.serialize(text, false);
    return text;
}

// A query link of a link view: an entry at path that stands for the items whereClause selects.
inline IdxTest::PlayedItem QueryLink(const std::string& path, const std::string& whereClause,
                                     const std::string& queryName) {
    IdxTest::PlayedItem link = IdxTest::FileItem(path, 0);
    link.extraFlags = VersionFlags::kViewLink;
    link.viewLinkWhereClause = whereClause;
    link.viewLinkQueryName = queryName;
    return link;
}

// The version table's cursor on the newest version of path.
inline VersionTableCursor* NewestOf(FSView* view, const std::string& path) {
    return view->GetVersionTable()->SearchByNodeOrderBy(view->PathExists(path), UINT64_MAX, kCompareNextDown);
}

// Records a data location of the stub at path (its own archive file and offset), as the stub
// resolver does once it found the stub's data. REQUIRES: the view is open for write.
inline KeskError RecordStubDataLocation(FSView* view, const std::string& path) {
    VersionTableCursor* stub = NewestOf(view, path);
    if (!stub->IsOK()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No version of [%s]", path.c_str());
    LocationTableCursor* location = view->GetLocationTable()->NewRecord();
    location->SetVersionId(stub->GetVersionId());
    location->SetAfileId(stub->GetAfileId());
    location->SetOffset(stub->GetOffset());
    if (view->GetLocationTable()->AddRecord() != kAddRecordAdded) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Could not add the data location of [%s]", path.c_str());
    }
    return KeskError();
}

// Gives the file at path (named base in its folder) versions 1 to count - 1 more, as playback does
// not write them: version n of size n, backed up n seconds after the newest one it had.
// REQUIRES: the view is open for write.
inline KeskError AddVersionsOf(FSView* view, const std::string& path, const std::string& base, int count) {
    VersionTableCursor* newest = NewestOf(view, path);
    if (!newest->IsOK()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No version of [%s]", path.c_str());
    const uint32_t image = newest->GetBirthImage();
    const uint32_t afile = newest->GetAfileId();
    const uint32_t node = newest->GetNodeId();
    const uint32_t parent = newest->GetParentId();
    const uint64_t time = newest->GetOrderBy();
    for (int n = 1; n < count; ++n) {
        FSVersionItem item;
        item.appSize = static_cast<uint64_t>(n);
        item.backupTime = time + static_cast<uint64_t>(n);
        KeskError added = view->AddVersionWithNodeLock(image, afile, node, parent, base, item, false, false, false);
        if (added.IsError()) return added;
    }
    return KeskError();
}

class BrowseRoadSuite : public IdxTest::PlayedIndexSuite {
protected:
    static constexpr int64_t kHandle = 41;

    // Plays the jobs into the suite's index, each at its own time: its image ends 10 seconds after
    // its backup time, so that a request's time range tells the jobs apart.
    static void PlayEachAtItsTime(const std::string& tag, const std::vector<IdxTest::PlayedJob>& jobs,
                                  uint32_t appType = kUnixAppType) {
        s_index = new IdxTest::PlayedIndex(appType, tag);
        for (const IdxTest::PlayedJob& job : jobs) {
            Utils::FakeClock clock(job.backupTime + 10);
            KeskError err = s_index->Play(job);
            ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        }
    }

    void SetUp() override {
        PlayedIndexSuite::SetUp();
        if (HasFatalFailure()) return;
        m_connection = m_server.OpenSession(kHandle);
        m_app.reset(CreateIdxCTreeApp(s_index->AppType()));
        m_session = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A restore answered once would be answered from its cached result the next time.
        RestoreResultProcessor::ResetForTests();
    }
    void TearDown() override {
        WaitForPools();
        // Each session a request used, and the one a resolution of browse-view links made of it.
        for (const std::string& session : m_sessions) {
            (void)CloseCacheForSession(session);
            (void)CloseCacheForSession(session + "_browseViewLink");
        }
    }

    // Sends the request of the suite's index (all of time unless the builder set times) under the
    // test's session, or the one given (its version filters are filled once, by its first request),
    // and reads back everything it answered.
    Received Send(IdxTest::RequestBuilder builder, const std::string& session = "") {
        const std::string sessionId = session.empty() ? m_session : session;
        m_sessions.insert(sessionId);
        databrowse::BrowseRequest request = Stamp(std::move(builder), sessionId, s_index->AppType());
        if (!request.has(databrowse::BrowseRequest::kTimeRange)) {
            request.edit(databrowse::BrowseRequest::kTimeRange).set(databrowse::BrowseTimeRange::kToTime, 0xFFFFFFFFll);
        }
        // A restore keeps its finished result under its restore-vector directory: one of its own
        // unless the request names one.
        ++m_requests;
        if (std::string(Target(request).get(databrowse::IndexTarget::kRestoreVectorDir)).empty()) {
            Target(request).set(databrowse::IndexTarget::kRestoreVectorDir, "rv" + std::to_string(m_requests));
        }
        EvLogCapture log;
        const uint64_t evaluationsBefore = FSViewSearch::EvaluationCount();
        auto* param = new MsgHandlerParam(new databrowse::BrowseRequest(request), kHandle, &m_server);
        EXPECT_TRUE((m_runInline ? RunBrowseInline(param) : m_app->HandleBrowseReqMsg(param)).IsSuccess());
        WaitForPools();
        Received received;
        received.evaluations = FSViewSearch::EvaluationCount() - evaluationsBefore;
        received.answers = Answers(m_connection);
        for (const CKeskNetwork::SentMessage& sent : m_connection->GetSentMessages()) {
            received.answerSessionIds.push_back(databrowse::BrowseResponse::CRef(sent.message)
                                                     .get(databrowse::BrowseResponse::kSession)
                                                     .get(databrowse::BrowseSession::kSid));
            received.liveMarkers.push_back(
                databrowse::BrowseResponse::CRef(sent.message).get(databrowse::BrowseResponse::kLiveMarker));
            const auto result = databrowse::BrowseResponse::CRef(sent.message).get(databrowse::BrowseResponse::kResult);
            for (auto item : result.get(databrowse::BrowseResult::kItems)) {
                received.items.emplace_back(item);
                received.itemQueryIds.push_back(result.get(databrowse::BrowseResult::kQueryId));
            }
            for (auto aggregate : result.get(databrowse::BrowseResult::kAggregateResults)) {
                received.aggregates[result.get(databrowse::BrowseResult::kQueryId)] =
                    aggregate.get(databrowse::AggregateResult::kValue);
                received.aggregateResults.emplace_back(aggregate);
                received.aggregateQueryIds.push_back(result.get(databrowse::BrowseResult::kQueryId));
            }
            if (result.has(databrowse::BrowseResult::kRestoreVectorInfo)) {
                received.vectorInfos.emplace_back(result.get(databrowse::BrowseResult::kRestoreVectorInfo));
            }
            for (auto medium : result.get(databrowse::BrowseResult::kMedia)) {
                received.media.emplace_back(medium);
                received.mediaQueryIds.push_back(result.get(databrowse::BrowseResult::kQueryId));
            }
            for (auto path :
                 result.get(databrowse::BrowseResult::kEncodedPaths).get(databrowse::SyncEncodedPaths::kPaths)) {
                received.syncPaths.emplace_back(path.get(databrowse::SyncPath::kLink),
                                                path.get(databrowse::SyncPath::kTarget));
            }
        }
        m_connection->ClearSentMessages();
        received.log = log.Texts();
        for (const std::string& text : log.Texts()) {
            if (text.find("Error while processing browse request") != std::string::npos) received.failure = text;
        }
        return received;
    }

    CKeskNetworkServer m_server;
    CKeskNetwork* m_connection = nullptr;
    std::unique_ptr<IdxCTreeApp> m_app;
    std::string m_session;
    std::set<std::string> m_sessions;  // every session a request used, closed at the end
    int m_requests = 0;
    // Send runs the request on the index client's own road: on the calling thread, every worker
    // it launches run at once.
    bool m_runInline = false;
};

// A road suite whose sessions stay between requests: the session caches' clean-up, which drops a
// cache idle for more than a second unless told otherwise, is parked meanwhile. A loaded machine
// may well leave a session idle that long between two requests of one test.
class KeptSessionsSuite : public BrowseRoadSuite {
protected:
    void SetUp() override {
        BrowseRoadSuite::SetUp();
        SessionCacheManager::ParkCleanupThreadForTests();
    }
    void TearDown() override {
        BrowseRoadSuite::TearDown();
        SessionCacheManager::UnparkCleanupThreadForTests();
    }
};

}  // namespace I2::BrowseRoad
