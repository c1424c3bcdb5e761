// A version added inside a transaction is there for every read that follows, as soon as it is
// added: the table's own searches and walks, text the store runs or prepares, the count and the
// highest id, whether fewer or more versions than one write holds were added. A rollback (of the
// transaction or of a unit inside it) leaves none of the versions added since it began, and their
// ids are given again. Versions that cannot be written leave the transaction unable to commit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::AddItem;
using IdxTest::OpenDatabase;
using IdxTest::QueryValue;
using IdxTest::RefuseRowsOf;
using IdxTest::TempDir;

std::string GuidOf(int n) {
    std::string guid(16, '\x5a');
    guid[0] = static_cast<char>(n & 0xff);
    guid[1] = static_cast<char>((n >> 8) & 0xff);
    return guid;
}

// Adds count files /<prefix><i>, each with one version whose GUID is GuidOf(first + i); their
// version ids, in order.
std::vector<uint64_t> AddFiles(FSView& view, const std::string& prefix, int first, int count) {
    std::vector<uint64_t> ids;
    for (int i = 0; i < count; ++i) {
        ids.push_back(AddItem(view, "/" + prefix + std::to_string(i), false, 1, 100, GuidOf(first + i)));
    }
    return ids;
}

// A fresh database with one file-system view.
struct OneView {
    TempDir dir;
    OpenDatabase db{dir.Path()};
    FSView& view = *db.views[0];
    VersionTable& versions = *view.GetVersionTable();
    const std::string table = versions.GetTableName();
};

TEST(AddedVersionVisibilityTest, EveryReadFindsTheVersionsJustAdded) {
    for (int count : {1, 3, 31, 32, 33, 100}) {
        SCOPED_TRACE(count);
        OneView fixture;
        auto& [dir, db, view, versions, table] = fixture;
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        const std::vector<uint64_t> ids = AddFiles(view, "f", 0, count);
        ASSERT_EQ(ids.size(), static_cast<size_t>(count));
        for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);

        // Text the store prepares: each id holds the row it was given.
        EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + table), count);
        EXPECT_EQ(QueryValue(db, "SELECT max(id) FROM " + table), static_cast<int64_t>(ids.back()));
        EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + table + " AS v JOIN " + table.substr(0, table.size() - 7) +
                                     "node AS n ON n.id = v.node WHERE n.name = 'f' || (v.id - ?1)",
                             {static_cast<int64_t>(ids.front())}),
                  count);
        // The table's own reads.
        EXPECT_EQ(versions.GetRecordCount(), static_cast<uint64_t>(count));
        EXPECT_EQ(versions.GetHighestRowId(), ids.back());
        VersionTableCursor* found = versions.SearchByVersionId(ids.back(), kCompareExact);
        ASSERT_TRUE(found->IsOK());
        const uint32_t lastNode = found->GetNodeId();
        found = versions.SearchByNodeOrderBy(lastNode, UINT64_MAX, kCompareNextDown);
        ASSERT_TRUE(found->IsOK());
        EXPECT_EQ(found->GetVersionId(), ids.back());
        found = versions.SearchByVersionGuid(GuidOf(count - 1).data(), 16, kCompareExact);
        ASSERT_TRUE(found->IsOK());
        EXPECT_EQ(found->GetVersionId(), ids.back());
        // A walk of the table from its start, begun before the last version was added.
        auto walk = versions.NewCursor();
        versions.Scan(*walk);
        ASSERT_TRUE(walk->IsOK());
        const uint64_t added = AddItem(view, "/late", false, 1, 100, GuidOf(count));
        uint64_t walked = 0, last = 0;
        for (; walk->IsOK(); (*walk)++, ++walked) last = walk->GetVersionId();
        EXPECT_EQ(walked, static_cast<uint64_t>(count) + 1);
        EXPECT_EQ(last, added);
        ASSERT_TRUE(unit.Commit().IsSuccess());
        EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + table), count + 1);
    }
}

// Versions are written many at a time: each keeps its own values, whether they are those of the
// version written in its place in the write before (a job's image and time, most sizes) or not.
TEST(AddedVersionVisibilityTest, EachVersionKeepsItsOwnValuesBesideTheVersionsWrittenWithIt) {
    OneView fixture;
    auto& [dir, db, view, versions, table] = fixture;
    constexpr int kFiles = 150;  // several whole writes and a part of one
    auto offsetOf = [](int i) { return static_cast<uint64_t>(i / 40); };
    auto sizeOf = [](int i) { return static_cast<uint64_t>(i % 7 == 0 ? 1000 + i : 5); };
    auto mtimeOf = [](int i) { return i % 32 < 16 ? 1000 : 1000 + i; };
    std::vector<uint64_t> ids;
    {
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        for (int i = 0; i < kFiles; ++i) {
            uint32_t node = 0, parent = 0;
            bool isNew = false;
            ASSERT_TRUE(view.AddNode(1, 1, 100, "/f" + std::to_string(i), "", "", "", "", view.GetDelimiter(), true,
                                     false, node, parent, isNew)
                            .IsSuccess());
            FSVersionItem item;
            item.backupTime = i < kFiles / 2 ? 100 : 200;
            item.offset = offsetOf(i);
            item.appSize = sizeOf(i);
            item.diskSize = static_cast<uint32_t>(item.appSize);
            item.mtime = mtimeOf(i);
            item.ctime = item.mtime;
            uint64_t id = 0;
            ASSERT_TRUE(view.AddVersionWithNodeLock(1, 1, node, parent, "", item, false, false, isNew, &id).IsSuccess());
            ids.push_back(id);
        }
        ASSERT_TRUE(unit.Commit().IsSuccess());
    }
    for (int i = 0; i < kFiles; ++i) {
        SCOPED_TRACE(i);
        VersionTableCursor* version = versions.SearchByVersionId(ids[static_cast<size_t>(i)], kCompareExact);
        ASSERT_TRUE(version->IsOK());
        EXPECT_EQ(version->GetOffset(), offsetOf(i));
        EXPECT_EQ(version->GetAppSize(), sizeOf(i));
        EXPECT_EQ(version->GetMtime(), mtimeOf(i));
        EXPECT_EQ(version->GetOrderBy(), i < kFiles / 2 ? 100u : 200u);
    }
}

TEST(AddedVersionVisibilityTest, ARollbackLeavesNoneOfTheVersionsAddedSinceItsStart) {
    OneView fixture;
    auto& [dir, db, view, versions, table] = fixture;
    {
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        AddFiles(view, "gone", 0, 5);
    }  // rolled back
    EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + table), 0);
    EXPECT_FALSE(versions.SearchByVersionGuid(GuidOf(0).data(), 16, kCompareExact)->IsOK());

    IndexTransaction unit(db.common.GetStoreShared());
    ASSERT_TRUE(unit.Begin().IsSuccess());
    const std::vector<uint64_t> kept = AddFiles(view, "kept", 100, 4);
    EXPECT_EQ(kept.front(), 1u);
    {
        IndexTransaction inner(db.common.GetStoreShared());
        ASSERT_TRUE(inner.Begin().IsSuccess());
        AddFiles(view, "undone", 200, 40);
    }  // rolled back to its start
    EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + table), 4);
    EXPECT_FALSE(versions.SearchByVersionGuid(GuidOf(200).data(), 16, kCompareExact)->IsOK());
    const std::vector<uint64_t> after = AddFiles(view, "after", 300, 3);
    EXPECT_EQ(after.front(), kept.back() + 1);
    ASSERT_TRUE(unit.Commit().IsSuccess());
    EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + table), 7);
    for (int guid : {100, 103, 300, 302}) {
        EXPECT_TRUE(versions.SearchByVersionGuid(GuidOf(guid).data(), 16, kCompareExact)->IsOK()) << guid;
    }
}

TEST(AddedVersionVisibilityTest, VersionsThatCannotBeWrittenFailTheCommit) {
    OneView fixture;
    auto& [dir, db, view, versions, table] = fixture;
    {
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        AddFiles(view, "f", 0, 3);
        // Refused by SQLite from now on: its next write of versions fails.
        RefuseRowsOf(db, table);
        const KeskError err = unit.Commit();
        EXPECT_TRUE(err.IsError());
        EXPECT_NE(err.GetText().find("refused"), std::string::npos) << err.GetText();
    }
    // The rollback took the trigger with it: the table takes versions again.
    EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + table), 0);
    IndexTransaction unit(db.common.GetStoreShared());
    ASSERT_TRUE(unit.Begin().IsSuccess());
    EXPECT_EQ(AddFiles(view, "again", 10, 2).front(), 1u);
    ASSERT_TRUE(unit.Commit().IsSuccess());
    EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + table), 2);
}

}  // namespace
