// Path translations as a requester sees them: the request handed to HandleBrowseReqMsg, run by the
// browse worker with the real file-system application on an index built by playback, and the
// answers read back from the recorded connection, the end response included.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "browse/BrowseRoadSuite.h"
#include "indexdb/IndexTables.h"

namespace I2::BrowseRoad {
namespace {

using IdxTest::PlayedItem;
using IdxTest::RequestBuilder;
using Pairs = std::vector<std::pair<std::string, std::string>>;

PlayedItem Item(const std::string& path, const std::string& linkTarget = {}, int64_t flags = 0) {
    PlayedItem item;
    item.path = path;
    item.linkTarget = linkTarget;
    item.extraFlags = flags;
    return item;
}

// What one request brought back: the type of every response in order, the sync pairs of its
// result responses (sorted) and the display paths of its long-path items.
struct Translated {
    std::vector<int64_t> types;
    Pairs syncPairs;
    std::vector<std::string> itemPaths;
};

class PathTranslationRoadTest : public BrowseRoadSuite {
protected:
    static void SetUpTestSuite() {
        IdxTest::PlayedJob job;
        job.items = {Item("/s/a", "ta"), Item("/s/b", "tb"), Item("/s/long", "", VersionFlags::kLongPath),
                     Item("/plain")};
        job.items[2].securityText = "S-1-1-0:A:100";
        job.items[3].otherAgent = true;  // no metadata: the Unix agent writes some for every item
        PlaySuiteIndex(kUnixAppType, "path-translation-road", {job});
    }

    Translated Translate(RequestBuilder builder, const std::vector<std::string>& morePaths = {}) {
        for (const std::string& path : morePaths) builder.Path(path);
        const Received received = Send(std::move(builder));
        Translated translated;
        for (const Answer& answer : received.answers) translated.types.push_back(answer.type);
        translated.syncPairs = received.syncPaths;
        std::sort(translated.syncPairs.begin(), translated.syncPairs.end());
        for (const databrowse::BrowseData& item : received.items) {
            translated.itemPaths.push_back(item.get(databrowse::BrowseData::kDisplayPath));
        }
        return translated;
    }
};

TEST_F(PathTranslationRoadTest, ViewPathTranslationAnswersOnePairPerMatchedItemThenEnds) {
    Translated received = Translate(RequestBuilder::PathTranslation("/s/a"), {"/s/b", "/plain"});
    EXPECT_EQ(received.types, (std::vector<int64_t>{0, 5}));
    // An item without metadata (/plain) has no pair to give.
    EXPECT_EQ(received.syncPairs, (Pairs{{"/s/a", ""}, {"/s/b", ""}}));

    // Nothing matches: no result at all, only the end of the request.
    received = Translate(RequestBuilder::PathTranslation("/nowhere"));
    EXPECT_EQ(received.types, (std::vector<int64_t>{5}));
    EXPECT_TRUE(received.syncPairs.empty());
}

TEST_F(PathTranslationRoadTest, LongPathTranslationAnswersTheFlaggedVersionsOnlyThenEnds) {
    Translated received = Translate(RequestBuilder().OpType(12).Path("/s/long"), {"/s/a"});
    EXPECT_EQ(received.types, (std::vector<int64_t>{0, 5}));
    EXPECT_EQ(received.itemPaths, (std::vector<std::string>{"/s/long"}));

    received = Translate(RequestBuilder().OpType(12).Path("/s/a"));
    EXPECT_EQ(received.types, (std::vector<int64_t>{5}));
    EXPECT_TRUE(received.itemPaths.empty());
}

}  // namespace
}  // namespace I2::BrowseRoad
