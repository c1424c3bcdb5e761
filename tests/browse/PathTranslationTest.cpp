// The path translations on a played index: sync paths of synchronised items, long paths of versions
// stored under shortened names, one version per node, and the session's skip of fake versions.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/BrowseOpType.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/BrowseSession.h"
#include "indexdb/IndexTables.h"
#include "messages/MessageClasses.h"
#include "requests/Requests.h"
#include "results/BrowseInfo.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"
#include "session/CKeskNetwork.h"
#include "session/CKeskNetworkServer.h"
#include "support/PlayedIndex.h"

namespace I2 {
namespace {

using databrowse::BrowseResponse;
using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::RequestBuilder;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The one session id used for the request, the handler and the cache. Sharing it lets a later call
// see what an earlier translation left in the session's version filter.
const std::string kSession = "path-translation";

// An empty linkTarget and zero flags give a plain item, as with "/plain".
PlayedItem Item(const std::string& path, const std::string& linkTarget = {}, int64_t flags = 0) {
    PlayedItem item;
    item.path = path;
    item.linkTarget = linkTarget;
    item.extraFlags = flags;
    return item;
}

class PathTranslationTest : public ::testing::Test {
protected:
    void SetUp() override {
        PlayedJob first;
        first.jobId = 51;
        // Only "/s/long" carries the long-path flag; the long-path test relies on "/s/a" not
        // having it.
        first.items = {Item("/s/a", "ta"), Item("/s/b", "tb"), Item("/s/long", "", VersionFlags::kLongPath),
                       Item("/plain")};
        first.items[2].securityText = "S-1-1-0:A:100";  // metadata without a long-path record
        first.items[3].otherAgent = true;  // no metadata: the Unix agent writes some for every item
        ASSERT_TRUE(index.Play(first).IsSuccess());
        // A later job plays "/s/a" again, so that item has two versions. The tests still expect a
        // single pair for it, which checks that a node is answered once and not once per version.
        PlayedJob second;
        second.jobId = 52;
        second.backupType = 0x4;
        second.backupTime = first.backupTime + 100;
        second.items = {Item("/s/a", "ta2")};
        ASSERT_TRUE(index.Play(second).IsSuccess());
        connection = server.OpenSession(11);
        ASSERT_TRUE(AcquireBrowseSession(session, nullptr, 11, &server).IsSuccess());
    }
    // The session cache is reached by its id through free functions and does not belong to the
    // fixture. Closing it here keeps one test's filter, skipFakeVersions included, from reaching
    // the next test.
    void TearDown() override { (void)CloseCacheForSession(kSession); }

    // Runs one translation of paths; the answers the connection got.
    std::vector<BrowseResponse> Translate(BROWSE_REQ_OPTYPE operation, const std::vector<std::string>& paths,
                                          KeskError* error = nullptr) {
        // paths must hold at least one entry, because the first one goes into the builder and the
        // loop adds the rest. The operation decides both the kind of request and, further down,
        // the method that runs it.
        RequestBuilder request = operation == BROWSE_OP_TRANSLATE_VIEW_PATHS ? RequestBuilder::PathTranslation(paths[0])
                                                                              : RequestBuilder().OpType(12).Path(paths[0]);
        for (size_t i = 1; i < paths.size(); ++i) request.Path(paths[i]);
        request.Times(0, 0xFFFFFFFFll).View("default", "1");
        request.Get().edit(databrowse::BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, kSession);
        SessionCache* cache = nullptr;
        // Taken here and given back after the translation has run. Releasing does not end the
        // cache: SkipsFakeVersions fetches it again under the same id.
        EXPECT_GE(GetCacheForSession(kSession, operation, cache, true), 0);
        // The filter is filled on the first call only. Later calls work with the filter as the
        // session has it, including what a translation changed in it.
        if (cache != nullptr && !filled) {
            EXPECT_TRUE(index.App().FillVersionFilters(request.Get(), cache->getVersionFilter()).IsSuccess());
            filled = true;
        }
        browse_info_t state;
        // Has to come before either translation, since both are handed the state it prepares from
        // the request.
        index.App().FormRestoreQuery(state, request.Get(), false);
        {
            // The handler is gone before the messages are read below, so the answers include
            // anything sent up to its end.
            BrowseResponseHandler handler(session, "w", kSession);
            KeskError err = operation == BROWSE_OP_TRANSLATE_VIEW_PATHS
                                ? index.App().TranslateBrowseViewPaths(state, request.Get(), &handler, operation)
                                : index.App().TranslateLongPaths(state, request.Get(), &handler, operation);
            if (error != nullptr) *error = err;
            EXPECT_TRUE(error != nullptr || err.IsSuccess()) << err.AsString();
        }
        (void)ReleaseCacheForSession(kSession);
        std::vector<BrowseResponse> answers;
        for (const auto& sent : connection->GetSentMessages()) answers.emplace_back(sent.message);
        // Each call returns its own answers only; the tests call Translate more than once on the
        // same connection.
        connection->ClearSentMessages();
        return answers;
    }
    // Reads the flag from the session's cached filter without running a translation. A session
    // without a cache counts as not skipping, and the failed expectation on the call reports the
    // error case.
    bool SkipsFakeVersions() {
        SessionCache* cache = nullptr;
        EXPECT_GE(GetCacheForSession(kSession, BROWSE_OP_TRANSLATE_LONG_PATHS, cache, false), 0);
        const bool skip = cache != nullptr && cache->getVersionFilter().skipFakeVersions;
        (void)ReleaseCacheForSession(kSession);
        return skip;
    }

    PlayedIndex index{29, "path-translation"};
    CKeskNetworkServer server;
    CKeskNetwork* connection = nullptr;
    BrowseSession session;
    // Tells Translate whether this test's session filter has been filled; it starts false for each
    // test, matching the cache closed in TearDown.
    bool filled = false;
};

// Collects the pairs of all answers in the order received, so a caller that compares them with a
// fixed list has to sort first.
Pairs SyncPairs(const std::vector<BrowseResponse>& answers) {
    Pairs pairs;
    for (const BrowseResponse& answer : answers) {
        const auto encoded = answer.get(BrowseResponse::kResult).get(databrowse::BrowseResult::kEncodedPaths);
        for (auto path : encoded.get(databrowse::SyncEncodedPaths::kPaths)) {
            pairs.emplace_back(path.get(databrowse::SyncPath::kLink), path.get(databrowse::SyncPath::kTarget));
        }
    }
    return pairs;
}

TEST_F(PathTranslationTest, SyncPathsOfEachMatchedItemInOneAnswer) {
    auto answers = Translate(BROWSE_OP_TRANSLATE_VIEW_PATHS, {"/s/a", "/s/b", "/plain"});
    // Three paths asked for, one answer: the pairs are gathered into a single response, not sent
    // one by one.
    ASSERT_EQ(answers.size(), 1u);
    Pairs pairs = SyncPairs(answers);
    std::sort(pairs.begin(), pairs.end());
    // One pair per item, its target the text of the item's sync-link record (none here); an item
    // without metadata (/plain) has nothing to report.
    EXPECT_EQ(pairs, (Pairs{{"/s/a", ""}, {"/s/b", ""}}));

    // Nothing matches: no answer at all, and success.
    EXPECT_TRUE(Translate(BROWSE_OP_TRANSLATE_VIEW_PATHS, {"/nowhere"}).empty());
}

TEST_F(PathTranslationTest, LongPathsOfFlaggedVersionsAndTheSessionSkipsFakeVersionsAfterwards) {
    // This has to run before the translation that finds something. The flag stays set in the
    // session once raised, so in the other order the check for false would fail.
    EXPECT_TRUE(Translate(BROWSE_OP_TRANSLATE_LONG_PATHS, {"/nowhere"}).empty());
    EXPECT_FALSE(SkipsFakeVersions());  // an empty result changes nothing

    auto answers = Translate(BROWSE_OP_TRANSLATE_LONG_PATHS, {"/s/long", "/s/a"});
    ASSERT_EQ(answers.size(), 1u);
    const auto items = answers[0].get(BrowseResponse::kResult).get(databrowse::BrowseResult::kItems);
    // "/s/a" matches as a path but its versions lack the long-path flag, so it is left out and one
    // item remains.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].get(databrowse::BrowseData::kDisplayPath), "/s/long");
    // The path is carried by the display path alone; the item's own path field stays empty.
    EXPECT_EQ(items[0].get(databrowse::BrowseData::kPath), "");
    EXPECT_TRUE(SkipsFakeVersions());
}

}  // namespace
}  // namespace I2
