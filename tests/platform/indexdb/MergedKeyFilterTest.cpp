// The filter of merged version GUID keys: it never turns away a merged key, it turns away most
// keys never merged, and a search by version GUID stays exact through merges committed by another
// connection and through a merge rolled back whose row ids then carry other GUIDs.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "indexdb/GuidKeyBlocks.h"
#include "indexdb/MergedKeyFilter.h"
#include "indexdb/SortedRowBatch.h"
#include "indexdb/VersionGuids.h"
#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::OpenDatabase;
using IdxTest::TempDir;
using Reader = IdxTest::OpenedView;

class Guids {
public:
    explicit Guids(uint64_t seed) : m_random(seed) {}
    std::string Next() {
        std::string guid(16, '\0');
        for (char& byte : guid) byte = static_cast<char>(m_random());
        return guid;
    }
    std::vector<std::string> Next(int count) {
        std::vector<std::string> guids;
        for (int i = 0; i < count; ++i) guids.push_back(Next());
        return guids;
    }

private:
    std::mt19937_64 m_random;
};

uint64_t VersionOf(FSView& view, const std::string& guid) {
    VersionTableCursor* cursor = view.GetVersionTable()->SearchByVersionGuid(guid.data(), guid.size(), kCompareExact);
    EXPECT_NE(cursor->GetErrorCode(), kCursorFailed);
    return cursor->IsOK() ? cursor->GetVersionId() : 0;
}

// Adds a version of a path of its own per GUID; returns their ids.
std::vector<uint64_t> AddVersions(FSView& view, const std::vector<std::string>& guids, int& paths) {
    std::vector<uint64_t> ids;
    for (const std::string& guid : guids) {
        ids.push_back(IdxTest::AddItem(view, "/d" + std::to_string(paths % 5) + "/f" + std::to_string(paths), false, 1,
                                       100, guid));
        ++paths;
    }
    return ids;
}

SortedRowBatch BatchOf(const std::vector<std::string>& guids, uint64_t firstRow) {
    SortedRowBatch batch;
    for (size_t i = 0; i < guids.size(); ++i) {
        batch.AddNumber(GuidKey(guids[i].data()), static_cast<int64_t>(firstRow + i));
    }
    batch.Sort();
    return batch;
}

// Of count GUIDs never merged, how many the filter turns away.
int TurnedAway(const MergedKeyFilter& filter, Guids& guids, int count) {
    int away = 0;
    for (int i = 0; i < count; ++i) away += filter.MayHold(GuidKey(guids.Next().data())) ? 0 : 1;
    return away;
}

TEST(MergedKeyFilterTest, HoldsEveryMergedKeyAndTurnsAwayMostOthers) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    Guids guids(7);
    int paths = 0;
    const std::vector<std::string> merged = guids.Next(3000);
    {
        IndexTransaction log(db.common.GetStoreShared());
        ASSERT_TRUE(log.Begin().IsSuccess());
        AddVersions(view, merged, paths);
        ASSERT_TRUE(log.Commit().IsSuccess());
    }
    ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
    const std::string blocks = GuidKeyBlocks::TableOf(view.GetVersionTable()->GetTableName());

    MergedKeyFilter read;
    ASSERT_TRUE(read.Read(db.Store(), blocks, merged.size()).IsSuccess());
    EXPECT_TRUE(read.Serves(merged.size()));
    EXPECT_FALSE(read.Serves(merged.size() - 1));
    for (const std::string& guid : merged) ASSERT_TRUE(read.MayHold(GuidKey(guid.data())));
    EXPECT_GT(TurnedAway(read, guids, 1000), 900);

    // A filter of the keys up to one merge takes the next merge's batch; any other state does not
    // pretend to know them.
    struct Case {
        const char* name;
        uint64_t heldUpTo;  // 0: a fresh filter
        uint64_t from;
        uint64_t to;
        bool serves;  // the filter holds for to afterwards
    };
    const std::vector<std::string> next = guids.Next(500);
    const Case cases[] = {
        {"the first merge, into a fresh filter", 0, 0, 500, true},
        {"a merge after the one held", 3000, 3000, 3500, true},
        {"a merge after another than the one held", 3000, 2000, 2500, false},
        {"a merge that would fill the bits too full", 3000, 3000, 9000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MergedKeyFilter filter;
        if (c.heldUpTo != 0) {
            ASSERT_TRUE(filter.Read(db.Store(), blocks, c.heldUpTo).IsSuccess());
        }
        filter.TakeMerge(c.from, c.to, BatchOf(next, c.from + 1));
        EXPECT_EQ(filter.Serves(c.to), c.serves);
        if (!c.serves) continue;
        for (const std::string& guid : next) ASSERT_TRUE(filter.MayHold(GuidKey(guid.data())));
        if (c.heldUpTo != 0) {
            for (const std::string& guid : merged) ASSERT_TRUE(filter.MayHold(GuidKey(guid.data())));
        }
    }
}

TEST(MergedKeyFilterTest, SearchesStayExactThroughMergesOfOtherConnectionsAndRollbacks) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& writer = *db.views[0];
    Reader alone(dir.Path(), nullptr);  // a connection with a filter of its own
    Guids guids(11);
    int paths = 0;
    const auto addAndMerge = [&](const std::vector<std::string>& added, bool commit) {
        IndexTransaction unit(db.common.GetStoreShared());
        EXPECT_TRUE(unit.Begin().IsSuccess());
        std::vector<uint64_t> ids = AddVersions(writer, added, paths);
        EXPECT_TRUE(RowGuidSet::MergeAll(db.Store()).IsSuccess());
        // Inside the merge's transaction: the writer takes the merge, the other connection reads
        // the file as it was.
        for (size_t i = 0; i < added.size(); i += 9) EXPECT_EQ(VersionOf(writer, added[i]), ids[i]);
        for (size_t i = 0; i < added.size(); i += 9) EXPECT_EQ(VersionOf(alone.view, added[i]), 0u);
        if (commit) {
            EXPECT_TRUE(unit.Commit().IsSuccess());
        } else {
            unit.Rollback();
            paths -= static_cast<int>(added.size());
        }
        return ids;
    };
    const auto expectFound = [&](const std::vector<std::string>& added, const std::vector<uint64_t>& ids) {
        for (FSView* view : {&writer, &alone.view}) {
            for (size_t i = 0; i < added.size(); ++i) ASSERT_EQ(VersionOf(*view, added[i]), ids[i]) << i;
        }
    };

    const std::vector<std::string> first = guids.Next(400);
    const std::vector<uint64_t> firstIds = addAndMerge(first, true);
    expectFound(first, firstIds);  // both filters now hold the first merge

    // A merge rolled back: its rows' ids go to other GUIDs, merged up to the same row.
    const std::vector<std::string> undone = guids.Next(100);
    const std::vector<uint64_t> undoneIds = addAndMerge(undone, false);
    const std::vector<std::string> redone = guids.Next(100);
    const std::vector<uint64_t> redoneIds = addAndMerge(redone, true);
    ASSERT_EQ(redoneIds, undoneIds);
    expectFound(redone, redoneIds);
    expectFound(first, firstIds);
    for (const std::string& guid : undone) {
        ASSERT_EQ(VersionOf(writer, guid), 0u);
        ASSERT_EQ(VersionOf(alone.view, guid), 0u);
    }

    // A later merge, committed: the other connection's filter is behind it, and reads it anew.
    const std::vector<std::string> later = guids.Next(100);
    const std::vector<uint64_t> laterIds = addAndMerge(later, true);
    expectFound(later, laterIds);
    Reader afresh(dir.Path(), nullptr);
    for (size_t i = 0; i < later.size(); ++i) ASSERT_EQ(VersionOf(afresh.view, later[i]), laterIds[i]);
}

}  // namespace
