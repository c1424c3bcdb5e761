// The versions of an image (by birth) and of an archive file are found through the runs of ids
// their rows lie in, exactly: the same rows, in id order, as an index on the column gave, whether
// the runs interleave (two streams at once), a value comes back far later (a copy that keeps an old
// archive file), the rows outnumber a run's slack, rows are rolled back and their ids given again,
// or the walk writes rows between its steps. A file made before the runs (an index on each column)
// answers the same through its indexes, and trades them for runs at its first row added. A folder's
// children are found the same way, through exact runs, in a file made from now on, whether a
// subfolder's items lie among them, they straddle two transactions or come back in a later job, or
// a job adds a file to each of many folders; a file made before keeps its parent index and answers
// through it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::OpenDatabase;
using IdxTest::TempDir;

// Adds path with one version born in image and kept in afile; returns the version id.
uint64_t AddVersion(FSView& view, const std::string& path, uint32_t image, uint32_t afile) {
    uint32_t node = 0, parent = 0;
    bool isNew = false;
    KeskError err =
        view.AddNode(image, afile, 100, path, "", "", "", "", view.GetDelimiter(), true, false, node, parent, isNew);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    FSVersionItem item;
    item.backupTime = 100;
    uint64_t versionId = 0;
    err = view.AddVersionWithNodeLock(image, afile, node, parent, "", item, false, false, isNew, &versionId);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    return versionId;
}

using IdsByValue = std::map<uint64_t, std::vector<uint64_t>>;

// What every version row says, read by id: the ids of each birth image, archive file and parent.
void ReadByScan(FSView& view, IdsByValue& byImage, IdsByValue& byAfile, IdsByValue& byParent) {
    VersionTable& versions = *view.GetVersionTable();
    auto cursor = versions.NewCursor();
    versions.Scan(*cursor);
    for (; cursor->IsOK(); (*cursor)++) {
        byImage[cursor->GetBirthImage()].push_back(cursor->GetVersionId());
        byAfile[cursor->GetAfileId()].push_back(cursor->GetVersionId());
        byParent[cursor->GetParentId()].push_back(cursor->GetVersionId());
    }
    EXPECT_EQ(cursor->GetErrorCode(), kCursorScanComplete);
}

// The ids an exact search of order finds for value; with touch, each row is written back (its size
// changed) before the next step, so that the walk goes on by seeking instead of stepping.
std::vector<uint64_t> Searched(FSView& view, int order, uint64_t value, bool touch = false) {
    VersionTable& versions = *view.GetVersionTable();
    auto cursor = versions.NewCursor();
    versions.Search(*cursor, order, {value}, kCompareExact);
    std::vector<uint64_t> ids;
    for (; cursor->IsOK(); (*cursor)++) {
        ids.push_back(cursor->GetVersionId());
        if (touch) {
            cursor->SetAppSize(cursor->GetAppSize() + 1);
            EXPECT_EQ(cursor->UpdateRecord(), 0);
        }
    }
    EXPECT_EQ(cursor->GetErrorCode(), kCursorScanComplete) << versions.GetLastError().AsString();
    return ids;
}

// Every image, archive file and parent (and one of neither) is found as the rows say, on view; a
// parent's ids lie within the bounds its order gives, which end at its first and last children.
void ExpectFoundAsScanned(FSView& view, bool touch = false) {
    IdsByValue byImage, byAfile, byParent;
    ReadByScan(view, byImage, byAfile, byParent);
    VersionTable& versions = *view.GetVersionTable();
    for (const auto& [parent, ids] : byParent) {
        EXPECT_EQ(Searched(view, VersionTable::kByParent, parent, touch), ids) << parent;
        int64_t first = 0, last = 0;
        bool found = false;
        ASSERT_TRUE(versions.IdBoundsOfValue(VersionTable::kByParent, parent, first, last, found).IsSuccess());
        EXPECT_TRUE(found) << parent;
        EXPECT_EQ(first, static_cast<int64_t>(ids.front())) << parent;
        EXPECT_EQ(last, static_cast<int64_t>(ids.back())) << parent;
    }
    int64_t first = 0, last = 0;
    bool found = true;
    ASSERT_TRUE(versions.IdBoundsOfValue(VersionTable::kByParent, 999, first, last, found).IsSuccess());
    EXPECT_FALSE(found);
    EXPECT_TRUE(Searched(view, VersionTable::kByParent, 999).empty());
    for (const auto& [image, ids] : byImage) {
        EXPECT_EQ(Searched(view, VersionTable::kByBirthImage, image, touch), ids) << image;
    }
    for (const auto& [afile, ids] : byAfile) {
        EXPECT_EQ(Searched(view, VersionTable::kByAfile, afile, touch), ids) << afile;
    }
    EXPECT_TRUE(Searched(view, VersionTable::kByBirthImage, 999).empty());
    EXPECT_TRUE(Searched(view, VersionTable::kByAfile, 999).empty());
}

constexpr int kSpreadFolders = 150;

// Jobs as they land in a table: a small one; two streams at once; one larger than a run's slack; a
// copy of the first job's versions that keeps their archive file; rows rolled back, then others.
void WriteJobs(OpenDatabase& db, FSView& view) {
    IndexTransaction unit(db.common.GetStoreShared());
    ASSERT_TRUE(unit.Begin().IsSuccess());
    for (int i = 0; i < 3; ++i) AddVersion(view, "/one-f" + std::to_string(i), 1, 10);
    for (int i = 0; i < 40; ++i) {
        AddVersion(view, "/two-f" + std::to_string(i), 2, 20);
        AddVersion(view, "/three-f" + std::to_string(i), 3, 30 + i % 2);
    }
    for (int i = 0; i < 1500; ++i) AddVersion(view, "/four-f" + std::to_string(i), 4, 40);
    AddVersion(view, "/five-copy", 5, 10);
    {
        IndexTransaction inner(db.common.GetStoreShared());
        ASSERT_TRUE(inner.Begin().IsSuccess());
        for (int i = 0; i < 5; ++i) AddVersion(view, "/gone-f" + std::to_string(i), 6, 60);
    }
    // Rows of the next job's image and archive file rolled back: the rows after take their ids again,
    // and the runs noted for the rolled-back ones are gone with them.
    {
        IndexTransaction inner(db.common.GetStoreShared());
        ASSERT_TRUE(inner.Begin().IsSuccess());
        for (int i = 0; i < 3; ++i) AddVersion(view, "/gone-seven-f" + std::to_string(i), 7, 70);
    }
    for (int i = 0; i < 5; ++i) AddVersion(view, "/seven-f" + std::to_string(i), 7, 70);
    // A folder whose files come before, among and after a subfolder's items, few and many (more than
    // the rows a run of children steps over), and folders written side by side.
    for (int i = 0; i < 3; ++i) AddVersion(view, "/tree/f" + std::to_string(i), 11, 110);
    for (int i = 0; i < 5; ++i) AddVersion(view, "/tree/small/f" + std::to_string(i), 11, 110);
    AddVersion(view, "/tree/g", 11, 110);
    for (int i = 0; i < 100; ++i) AddVersion(view, "/tree/large/f" + std::to_string(i), 11, 110);
    for (int i = 0; i < 20; ++i) {
        AddVersion(view, "/tree/h" + std::to_string(i), 11, 110);
        AddVersion(view, "/side/f" + std::to_string(i), 11, 110);
    }
    // A file in each of more folders than a write of runs holds: each starts a run of its own.
    for (int i = 0; i < kSpreadFolders; ++i) AddVersion(view, "/spread/d" + std::to_string(i) + "/f", 11, 110);
    ASSERT_TRUE(unit.Commit().IsSuccess());
    // The folder's next children in a transaction of their own, then in a later job beside a
    // rolled-back one.
    for (const uint32_t image : {12u, 13u}) {
        IndexTransaction next(db.common.GetStoreShared());
        ASSERT_TRUE(next.Begin().IsSuccess());
        for (int i = 0; i < 3; ++i) AddVersion(view, "/tree/k" + std::to_string(image) + "-" + std::to_string(i), image, 120);
        {
            IndexTransaction inner(db.common.GetStoreShared());
            ASSERT_TRUE(inner.Begin().IsSuccess());
            AddVersion(view, "/tree/gone" + std::to_string(image), image, 120);
            AddVersion(view, "/side/gone" + std::to_string(image), image, 120);
        }
        AddVersion(view, "/tree/small/k" + std::to_string(image), image, 120);
        // Each of those folders again: a second run of each, written beside the first.
        for (int i = 0; i < kSpreadFolders; ++i) {
            AddVersion(view, "/spread/d" + std::to_string(i) + "/k" + std::to_string(image), image, 120);
        }
        ASSERT_TRUE(next.Commit().IsSuccess());
    }
}

int64_t SchemaCount(OpenDatabase& db, const std::string& name) {
    int64_t count = -1;
    EXPECT_TRUE(db.Store().QueryInt("SELECT count(*) FROM sqlite_schema WHERE name = '" + name + "'", {}, count)
                    .IsSuccess());
    return count;
}

TEST(VersionRunsTest, AnImageOrArchiveFileFindsExactlyItsVersionsInIdOrder) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& writer = *db.views[0];
    WriteJobs(db, writer);
    const std::string table = writer.GetVersionTable()->GetTableName();
    EXPECT_EQ(SchemaCount(db, table + "_runs"), 1);
    EXPECT_EQ(SchemaCount(db, table + "_by_birth"), 0);
    EXPECT_EQ(SchemaCount(db, table + "_by_afile"), 0);
    EXPECT_EQ(SchemaCount(db, table + "_by_parent"), 0);
    EXPECT_EQ(Searched(writer, VersionTable::kByBirthImage, 6), std::vector<uint64_t>{});

    // Inside a write transaction, where the walk steps one statement, and where it writes as it goes.
    for (bool touch : {false, true}) {
        SCOPED_TRACE(touch ? "writing between steps" : "stepping");
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        ExpectFoundAsScanned(writer, touch);
        ASSERT_TRUE(unit.Commit().IsSuccess());
    }
    // In the writer's own transaction, its rows and runs still held back.
    {
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        for (int i = 0; i < 40; ++i) {
            AddVersion(writer, "/tree/mid" + std::to_string(i), 15, 150);
            if (i % 7 == 0) AddVersion(writer, "/side/mid" + std::to_string(i), 15, 150);
        }
        ExpectFoundAsScanned(writer);
        AddVersion(writer, "/tree/small/mid", 15, 150);
        ExpectFoundAsScanned(writer);
        ASSERT_TRUE(unit.Commit().IsSuccess());
    }
    // Outside one, and on a connection of its own.
    ExpectFoundAsScanned(writer);
    CommonView common;
    FSView reader;
    const DbViewProps props(true, '/', false);
    ASSERT_TRUE(common.open(dir.Path(), props, 1, nullptr).IsSuccess());
    reader.SetCommonView(&common);
    ASSERT_TRUE(reader.open(dir.Path() + "/V1/C1", props, 1, nullptr).IsSuccess());
    ExpectFoundAsScanned(reader);
    // The search is exact only.
    VersionTable& versions = *reader.GetVersionTable();
    auto cursor = versions.NewCursor();
    versions.Search(*cursor, VersionTable::kByAfile, {uint64_t{10}}, kCompareNextUp);
    EXPECT_EQ(cursor->GetErrorCode(), kCursorFailed);
}

// The layout of a file written before the runs: the indexes on the three columns, no runs table.
void MakeOlderLayout(OpenDatabase& db, FSView& view) {
    const std::string table = view.GetVersionTable()->GetTableName();
    ASSERT_TRUE(db.Store()
                    .Execute("DROP TABLE " + table + "_runs; CREATE INDEX " + table + "_by_afile ON " + table +
                             " (afile); CREATE INDEX " + table + "_by_birth ON " + table + " (birth); CREATE INDEX " +
                             table + "_by_parent ON " + table + " (parent);")
                    .IsSuccess());
}

TEST(VersionRunsTest, AFileMadeBeforeTheRunsAnswersTheSameAndTakesThemAtItsFirstRowAdded) {
    TempDir dir;
    const std::string table = [&] {
        OpenDatabase db(dir.Path());
        WriteJobs(db, *db.views[0]);
        MakeOlderLayout(db, *db.views[0]);
        return db.views[0]->GetVersionTable()->GetTableName();
    }();
    const DbViewProps props(true, '/', false);
    CommonView common;
    FSView view;
    ASSERT_TRUE(common.open(dir.Path(), props, 1, nullptr).IsSuccess());
    view.SetCommonView(&common);
    ASSERT_TRUE(view.open(dir.Path() + "/V1/C1", props, 1, nullptr).IsSuccess());
    ExpectFoundAsScanned(view);
    const auto count = [&](const std::string& name) {
        int64_t n = -1;
        EXPECT_TRUE(common.GetStore()
                        ->QueryInt("SELECT count(*) FROM sqlite_schema WHERE name = '" + name + "'", {}, n)
                        .IsSuccess());
        return n;
    };
    EXPECT_EQ(count(table + "_runs"), 0);
    EXPECT_EQ(count(table + "_by_birth"), 1);

    // Its next row is added in a transaction that also rolls back once: the runs made then go
    // with it, and the next row made them again.
    {
        IndexTransaction unit(common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        AddVersion(view, "/eight-f", 8, 80);
        EXPECT_EQ(count(table + "_runs"), 1);
    }
    EXPECT_EQ(count(table + "_runs"), 0);
    EXPECT_EQ(count(table + "_by_afile"), 1);
    {
        IndexTransaction unit(common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        AddVersion(view, "/eight-f", 8, 80);
        AddVersion(view, "/nine-f", 9, 10);
        ASSERT_TRUE(unit.Commit().IsSuccess());
    }
    EXPECT_EQ(count(table + "_runs"), 1);
    EXPECT_EQ(count(table + "_by_birth"), 0);
    EXPECT_EQ(count(table + "_by_afile"), 0);
    EXPECT_EQ(count(table + "_by_parent"), 1);
    ExpectFoundAsScanned(view);
    // Its folders' rows added since are found through the parent index too.
    {
        IndexTransaction unit(common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        for (int i = 0; i < 40; ++i) AddVersion(view, "/tree/later" + std::to_string(i), 14, 140);
        ExpectFoundAsScanned(view);
        ASSERT_TRUE(unit.Commit().IsSuccess());
    }
    ExpectFoundAsScanned(view);
    EXPECT_EQ(Searched(view, VersionTable::kByAfile, 10).size(), 5u);
}

}  // namespace
