// Browse-view links as a requester sees them: a "SmartContent" view whose entries link a path and a
// query to the "default" view of the same index (played by the fixture, as an agent would write
// them), asked through HandleBrowseReqMsg; and the resolver callback's handling of the answers of
// the internal find, one response at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "browse/BrowseRoadSuite.h"
#include "browse/BrowseViewLinkResolverCallBack.h"
#include "core/IdxAppFactory.h"
#include "core/IdxFSApp.h"
#include "core/IdxUnixFSApp.h"
#include "framework/BrowseResponseHandler.h"
#include "idxclient/IdxSrvClient.h"
#include "messages/BrowseEnums.h"
#include "messages/IdxMetadataMessages.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"

namespace I2::BrowseRoad {
namespace {

using databrowse::BrowseData;
using databrowse::BrowseResponse;
using IdxTest::FileItem;
using IdxTest::FolderItem;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::RequestBuilder;
using Paths = std::vector<std::string>;

constexpr const char* kLinkView = "SmartContent";
constexpr const char* kPhotosQuery = "photosQ";

// The default view holds the data; the link view its links: /docs stands for /data, /photos for
// the JPEG files. /dataB sits beside /data and /docsB beside the link /docs; a.txt changes in the
// third job.
std::vector<PlayedJob> Jobs() {
    PlayedJob data;
    data.jobId = 1;
    data.items = {FolderItem("/data"),   FileItem("/data/a.txt", 100), FolderItem("/data/sub"),
                  FileItem("/data/sub/b.txt", 200), FolderItem("/dataB"), FileItem("/dataB/z.txt", 300),
                  FolderItem("/pics"),   FileItem("/pics/p1.jpg", 400), FileItem("/pics/p2.png", 500),
                  FolderItem("/docsB"),  FileItem("/docsB/z.txt", 700)};
    PlayedJob links;
    links.jobId = 2;
    links.backupTime = data.backupTime + 1000;
    links.view = kLinkView;
    links.items = {PathLink("/docs", "/data/"), QueryLink("/photos", NameWhereClause("*.jpg"), kPhotosQuery)};
    PlayedJob change;
    change.jobId = 3;
    change.backupType = 0x4;
    change.backupTime = data.backupTime + 2000;
    change.items = {FileItem("/data/a.txt", 150)};
    return {data, links, change};
}

class BrowseViewLinksRoadTest : public BrowseRoadSuite {
protected:
    // A case-insensitive file-system application: the links must meet paths written in any case.
    static void SetUpTestSuite() { PlaySuiteIndex(IdxUnixFSApp::kCaseInsensitiveAppType, "view-links-road", Jobs()); }

    static RequestBuilder OnLinkView(RequestBuilder builder) {
        builder.View(kLinkView, "1");
        auto query = builder.Get().edit(databrowse::BrowseRequest::kQueries).add();
        query.set(databrowse::Query::kKind, databrowse::QUERY_KIND_DATA);
        query.set(databrowse::Query::kQueryId, "q");
        query.edit(databrowse::Query::kDataParam).edit(databrowse::DataParam::kPaging).set(databrowse::BrowsePaging::kCount, 100);
        return builder;
    }
    static Paths PathsOf(const Received& received) {
        Paths paths;
        for (const BrowseData& item : received.items) paths.push_back(item.get(BrowseData::kPath));
        std::sort(paths.begin(), paths.end());
        return paths;
    }
    static size_t Ends(const Received& received) {
        return static_cast<size_t>(std::count(received.answers.begin(), received.answers.end(), End()));
    }
};

TEST_F(BrowseViewLinksRoadTest, AFindOfALinkPathAnswersTheTargetsItemsUnderTheLinkPath) {
    Received received = Send(OnLinkView(RequestBuilder::Find("/docs/**/*")));
    EXPECT_EQ(PathsOf(received), (Paths{"/docs/a.txt", "/docs/sub", "/docs/sub/b.txt"}));
    // The requester's own end, once: the resolution's end is not handed on.
    EXPECT_EQ(received.answers.back(), End());
    EXPECT_EQ(Ends(received), 1u);
    for (const BrowseData& item : received.items) {
        const std::string target = item.get(BrowseData::kAdvanced)
                                       .get(databrowse::BrowseDataAdvanced::kMetadata)
                                       .get(IdxMetadata::IdxMetaData::kLink)
                                       .get(IdxMetadata::LinkMetadata::kLinkTarget);
        EXPECT_EQ("/data" + item.get(BrowseData::kPath).substr(5), target);
    }

    // The application ignores case: the link /docs stands for /DOCS as well.
    received = Send(OnLinkView(RequestBuilder::Find("/DOCS/sub/b.txt")), m_session + "-case");
    EXPECT_EQ(PathsOf(received), (Paths{"/docs/sub/b.txt"}));
}

TEST_F(BrowseViewLinksRoadTest, ALinkNeverCapturesASiblingThatMerelyBeginsLikeIt) {
    // /docsB is no link: it is looked for as it is, never read as /docs followed by "B" (/dataB).
    RequestBuilder builder = OnLinkView(RequestBuilder::Find("/docs/a.txt"));
    builder.Path("/docsB/z.txt");
    const Received received = Send(builder);
    EXPECT_EQ(PathsOf(received), (Paths{"/docs/a.txt", "/docsB/z.txt"}));
    for (const BrowseData& item : received.items) {
        if (item.get(BrowseData::kPath) == "/docsB/z.txt") {
            EXPECT_EQ(item.get(BrowseData::kSize), 700);
        }
    }
    EXPECT_EQ(received.answers.back(), End());
}

TEST_F(BrowseViewLinksRoadTest, AQueryLinkAnswersItsWhereClauseUnderTheLinkPath) {
    RequestBuilder builder = OnLinkView(RequestBuilder::Find("/photos/**/*"));
    builder.CountQuery("n");
    const Received received = Send(builder);
    EXPECT_EQ(PathsOf(received), (Paths{"/photos/p1.jpg"}));
    ASSERT_EQ(received.items.size(), 1u);
    EXPECT_EQ(received.items[0].get(BrowseData::kDisplayPath), "/photos/p1.jpg");
    EXPECT_EQ(received.itemQueryIds[0], kPhotosQuery);
    // The requester's count query counts what the link's query found.
    ASSERT_EQ(received.aggregates.count("n"), 1u);
    EXPECT_EQ(received.aggregates.at("n"), 1);
    EXPECT_EQ(received.answers.back(), End());
}

TEST_F(BrowseViewLinksRoadTest, AllVersionsThroughALinkLeaveTheVersionsPathOut) {
    // Left in, the versions path would select version 2 alone in the target index as well.
    RequestBuilder builder = OnLinkView(RequestBuilder::AllVersions("/docs/a.txt"));
    builder.Path("versions:2");
    const Received received = Send(builder);
    EXPECT_EQ(PathsOf(received), (Paths{"/docs/a.txt", "/docs/a.txt"}));
    std::vector<int64_t> sizes;
    for (const BrowseData& item : received.items) sizes.push_back(item.get(BrowseData::kSize));
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<int64_t>{100, 150}));
    EXPECT_EQ(received.answers.back(), End());
}

TEST_F(BrowseViewLinksRoadTest, ARestoreThroughALinkHandsTheTargetsItemsToTheRestoreProcessor) {
    const Received received = Send(OnLinkView(RequestBuilder::Restore("/docs/sub/b.txt")));
    // A restore reads the target's data: its items keep the target's path.
    EXPECT_EQ(PathsOf(received), (Paths{"/data/sub/b.txt"}));
    ASSERT_FALSE(received.itemQueryIds.empty());
    EXPECT_EQ(received.itemQueryIds[0], RestoreResultProcessor::kQueryId);
    EXPECT_EQ(received.answers.back(), End());
}

TEST_F(BrowseViewLinksRoadTest, TheSessionMakesItsResolverClientOnce) {
    auto resolver = [this]() -> IdxSrvClient* {
        SessionCache* cache = nullptr;
        if (GetCacheForSession(m_session, BROWSE_OP_BROWSE, cache, false) != 0 || cache == nullptr) return nullptr;
        // An unknown server makes no client: only the one the session already has comes back.
        IdxSrvClient* client = cache->InitializeBrowseViewLinkResolverClient("no-such-server", "x:y");
        (void)ReleaseCacheForSession(m_session);
        return client;
    };
    EXPECT_EQ(PathsOf(Send(OnLinkView(RequestBuilder::Find("/docs/a.txt")))), (Paths{"/docs/a.txt"}));
    IdxSrvClient* first = resolver();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetDbJoinedName(), "bs1:db1");
    EXPECT_EQ(PathsOf(Send(OnLinkView(RequestBuilder::Find("/docs/sub/b.txt")))), (Paths{"/docs/sub/b.txt"}));
    EXPECT_EQ(resolver(), first);
}

// ---- The resolver callback, one response of the internal find at a time.

// A requester's stream that keeps what it is given.
class KeptResponses : public BrowseResponseHandler {
public:
    KeskError HandleBrowseResponse(BrowseResponse& response) override {
        types.push_back(response.get(BrowseResponse::kResponseType));
        for (auto item : response.get(BrowseResponse::kResult).get(databrowse::BrowseResult::kItems)) {
            paths.emplace_back(item.get(BrowseData::kPath));
        }
        return KeskError();
    }
    std::vector<int64_t> types;
    Paths paths;
};

// A restore processor that keeps the items' paths and link paths, each item taking 20 seconds of
// the fake clock; the item numbered failAt (from 1) is refused.
class TimedProcessor : public RestoreResultProcessor {
public:
    explicit TimedProcessor(Utils::FakeClock& clock) : m_clock(clock) {}
    KeskError ProcessResult(BrowseData& item) override {
        m_clock.Advance(20);
        if (++calls == failAt) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The medium is gone");
        paths.emplace_back(item.get(BrowseData::kPath));
        linkPaths.emplace_back(item.get(BrowseData::kAdvanced).get(databrowse::BrowseDataAdvanced::kStubPath));
        return KeskError();
    }
    int calls = 0;
    int failAt = 0;
    Paths paths;
    Paths linkPaths;

private:
    Utils::FakeClock& m_clock;
};

BrowseResponse ResponseOf(int64_t type, const std::string& queryName, const Paths& paths) {
    BrowseResponse response;
    response.set(BrowseResponse::kResponseType, type);
    auto result = response.edit(BrowseResponse::kResult);
    result.set(databrowse::BrowseResult::kQueryId, queryName);
    for (const std::string& path : paths) result.edit(databrowse::BrowseResult::kItems).add().set(BrowseData::kPath, path);
    return response;
}

browseViewTargetMap_t Targets() {
    browseViewTargetMap_t targets;
    targets["/docs"].linkKind = 1;
    targets["/docs"].whereClause = "/data";
    targets["/photos"].linkKind = 2;
    targets["/photos"].queryId = kPhotosQuery;
    return targets;
}

TEST(BrowseViewLinkResolverCallBackTest, ItemsReturnUnderTheirLinkPathsWholeComponentsAndExactCaseOnly) {
    struct Case {
        const char* queryName;
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"q", "/data/a.txt", "/docs/a.txt"},
        {"q", "/data", "/docs"},
        {"q", "/data/", "/docs"},
        {"q", "/dataB/z.txt", "/dataB/z.txt"},  // beside the target, not below it
        {"q", "/DATA/a.txt", "/DATA/a.txt"},    // the answer's own case is compared as it is
        {kPhotosQuery, "/pics/p1.jpg", "/photos/p1.jpg"},
        {"other", "/pics/p1.jpg", "/pics/p1.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " of " + c.queryName);
        KeptResponses requester;
        browseViewTargetMap_t targets = Targets();
        BrowseViewLinkResolverCallBack callback(&requester, nullptr, targets, nullptr, '/');
        BrowseResponse response = ResponseOf(databrowse::BROWSE_RESPONSE_RESULTS, c.queryName, {c.path});
        ASSERT_TRUE(callback.ProcessResponse(response).IsSuccess());
        EXPECT_EQ(requester.paths, (Paths{c.expected}));
    }
}

TEST(BrowseViewLinkResolverCallBackTest, WhichResponsesReachTheRequester) {
    KeptResponses requester;
    browseViewTargetMap_t targets = Targets();
    BrowseViewLinkResolverCallBack callback(&requester, nullptr, targets, nullptr, '/');
    EXPECT_FALSE(callback.CheckQuitFlag());  // no job information: nothing asks to quit

    BrowseResponse errorWithItems = ResponseOf(databrowse::BROWSE_RESPONSE_ERROR, "q", {"/data/a.txt"});
    EXPECT_TRUE(callback.ProcessResponse(errorWithItems).IsSuccess());
    BrowseResponse end = ResponseOf(databrowse::BROWSE_RESPONSE_END, "", {});
    EXPECT_TRUE(callback.ProcessResponse(end).IsSuccess());
    EXPECT_EQ(requester.types, (std::vector<int64_t>{databrowse::BROWSE_RESPONSE_ERROR}));
    EXPECT_EQ(requester.paths, (Paths{"/docs/a.txt"}));

    BrowseResponse bareError = ResponseOf(databrowse::BROWSE_RESPONSE_ERROR, "", {});
    KeskError err = callback.ProcessResponse(bareError);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.AsString().find("Received error Response"), std::string::npos) << err.AsString();
    EXPECT_EQ(requester.types.size(), 1u);
}

TEST(BrowseViewLinkResolverCallBackTest, InARestoreTheProcessorTakesTheItemsWithProgressEvery55Seconds) {
    Utils::FakeClock clock(900000);
    KeptResponses requester;
    TimedProcessor processor(clock);
    browseViewTargetMap_t targets = Targets();
    BrowseViewLinkResolverCallBack callback(&requester, nullptr, targets, &processor, '/');
    // 20 seconds per item: 55 seconds have passed at the third item, 110 at the sixth.
    BrowseResponse paths = ResponseOf(databrowse::BROWSE_RESPONSE_RESULTS, "q",
                                      {"/data/1", "/data/2", "/data/3", "/data/4", "/data/5", "/data/6"});
    ASSERT_TRUE(callback.ProcessResponse(paths).IsSuccess());
    BrowseResponse photos = ResponseOf(databrowse::BROWSE_RESPONSE_RESULTS, kPhotosQuery, {"/pics/p1.jpg"});
    ASSERT_TRUE(callback.ProcessResponse(photos).IsSuccess());
    BrowseResponse end = ResponseOf(databrowse::BROWSE_RESPONSE_END, "", {});
    ASSERT_TRUE(callback.ProcessResponse(end).IsSuccess());

    // Path links' items go as they are; a query link's carry the path under the link.
    EXPECT_EQ(processor.paths, (Paths{"/data/1", "/data/2", "/data/3", "/data/4", "/data/5", "/data/6", "/pics/p1.jpg"}));
    EXPECT_EQ(processor.linkPaths, (Paths{"", "", "", "", "", "", "/photos/p1.jpg"}));
    // Nothing but progress reaches the requester.
    EXPECT_EQ(requester.types, (std::vector<int64_t>(2, databrowse::BROWSE_RESPONSE_PROGRESS)));

    // An item the processor refuses ends the response there.
    TimedProcessor refusing(clock);
    refusing.failAt = 2;
    BrowseViewLinkResolverCallBack failing(&requester, nullptr, targets, &refusing, '/');
    BrowseResponse three = ResponseOf(databrowse::BROWSE_RESPONSE_RESULTS, "q", {"/data/1", "/data/2", "/data/3"});
    KeskError err = failing.ProcessResponse(three);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.AsString().find("Failed to process browse data"), std::string::npos) << err.AsString();
    EXPECT_EQ(refusing.calls, 2);
}

TEST(BrowseViewLinkResolverCallBackTest, AQueryLinkGivesItsWhereClauseAndItsFiltersAsOneQuery) {
    std::unique_ptr<IdxCTreeApp> made(CreateIdxCTreeApp(kUnixAppType));
    auto* app = dynamic_cast<IdxFSApp*>(made.get());
    ASSERT_NE(app, nullptr);
    struct Case {
        const char* name;
        std::string whereClause;
        std::vector<std::string> filters;
        std::vector<std::string> values;  // of each criterion, in order
    };
    const std::vector<Case> cases = {
        {"where clause and filters", NameWhereClause("*.jpg"), {"Holiday", "Family"}, {"*.jpg", "Holiday OR Family"}},
        {"where clause alone", NameWhereClause("*.png"), {}, {"*.png"}},
        // What cannot be read is left out; the filters still narrow the query.
        {"unreadable where clause", "<not a where clause", {"Holiday"}, {"Holiday"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        browseViewTarget_t target;
        target.linkKind = 2;
        target.whereClause = c.whereClause;
        target.queryId = kPhotosQuery;
        target.filters.assign(c.filters.begin(), c.filters.end());
        databrowse::Query query;
        ASSERT_TRUE(app->HandleQueryViewLink(target, query).IsSuccess());
        EXPECT_EQ(query.get(databrowse::Query::kQueryId), kPhotosQuery);
        EXPECT_EQ(query.get(databrowse::Query::kKind), databrowse::QUERY_KIND_DATA);
        std::vector<std::string> values;
        for (auto criterion : query.get(databrowse::Query::kCriteria)) {
            const auto value = criterion.get(databrowse::Criteria::kValue);
            EXPECT_EQ(value.get(databrowse::FilteredBrowseCriteriaValue::kField), 0);
            EXPECT_EQ(value.get(databrowse::FilteredBrowseCriteriaValue::kDataOperator), 5);
            for (const std::string& text : value.get(databrowse::FilteredBrowseCriteriaValue::kValues)) values.push_back(text);
        }
        EXPECT_EQ(values, c.values);
    }
}

}  // namespace
}  // namespace I2::BrowseRoad
