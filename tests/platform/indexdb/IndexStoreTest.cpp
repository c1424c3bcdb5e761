#include <gtest/gtest.h>
#include <sqlite3.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "support/AgentVersions.h"
#include "support/IndexDbFixture.h"
#include "indexdb/CTreeRowStore.h"
#include "indexdb/ExtentView.h"
#include "indexdb/ResultSet.h"

namespace I2 {
namespace {

using IdxTest::AddItem;
using IdxTest::OpenDatabase;
using IdxTest::TempDir;

TEST(IndexStoreTest, OneFileHoldsEveryViewAndEachViewKeepsItsDirectory) {
    TempDir dir;
    {
        OpenDatabase db(dir.Path(), {"V1", "V2"});
        ExtentView extents;
        extents.SetCommonView(&db.common);
        ASSERT_TRUE(extents.create(dir.Path() + "/EXTENTVIEW/C1", DbViewProps()).IsSuccess());
        EXPECT_EQ(extents.GetStore(), db.common.GetStore());
        EXPECT_EQ(db.views[0]->GetStore(), db.common.GetStore());
        EXPECT_EQ(db.views[1]->GetViewKey(), "V2*C1");
        AddItem(*db.views[0], "/a/b.txt", false);
    }
    EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/index.db"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path() + "/V1/C1"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path() + "/V2/C1"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path() + "/EXTENTVIEW/C1"));

    // Reopened on its own connection, the FS view finds what was written.
    FSView view;
    ASSERT_TRUE(view.open(dir.Path() + "/V1/C1", DbViewProps(), 0, nullptr).IsSuccess());
    EXPECT_NE(view.PathExists("/a/b.txt"), 0u);
    EXPECT_TRUE(view.check().IsSuccess());
}

// A creation cut short by a kill can leave a new file it never linked, and a directory can hold a
// write-ahead log without its index: the next index made there reads neither and leaves neither.
TEST(IndexStoreTest, ANewIndexReadsNothingACutShortCreationOrAnotherIndexLeftBehind) {
    TempDir other;
    TempDir dir;
    const pid_t ended = fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const std::string leftover = dir.Path() + "/index.db.new." + std::to_string(ended) + ".1";
    std::ofstream(leftover) << "a file cut short";
    {
        OpenDatabase written(other.Path());
        AddItem(*written.views[0], "/a/b.txt", false);
        // Copied while its writer is open, the log holds the committed item.
        std::filesystem::copy_file(other.Path() + "/index.db-wal", dir.Path() + "/index.db-wal");
    }

    OpenDatabase db(dir.Path());
    EXPECT_EQ(db.views[0]->PathExists("/a/b.txt"), 0u);
    std::string integrity;
    ASSERT_TRUE(db.Store().IntegrityCheck(integrity).IsSuccess());
    EXPECT_EQ(integrity, "ok");
    EXPECT_FALSE(std::filesystem::exists(leftover));
}

TEST(IndexStoreTest, OpenOfMissingViewFailsAndOlderViewAnswers1008UntilUpgraded) {
    TempDir dir;
    FSView missing;
    EXPECT_TRUE(missing.open(dir.Path() + "/V9/C9", DbViewProps(), 0, nullptr).IsError());
    {
        OpenDatabase db(dir.Path());
        ASSERT_TRUE(db.Store().SetViewVersion("V1*C1", kCurrentViewVersion - 1).IsSuccess());
    }
    FSView view;
    KeskError err = view.open(dir.Path() + "/V1/C1", DbViewProps(), 1, nullptr);
    EXPECT_EQ(err.GetErrNo(), 1008);
    EXPECT_FALSE(view.IsOpen());
    ASSERT_TRUE(view.upgrade(dir.Path() + "/V1/C1", nullptr).IsSuccess());
    err = view.open(dir.Path() + "/V1/C1", DbViewProps(), 1, nullptr);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(view.GetOpenMode(), 1);
}

// A table of a view gone from the file (dropped by hand, or by a tool that rebuilt the file): the
// view opens, to read or to write, as a damaged index naming the table, never as a view without
// rows.
TEST(IndexStoreTest, AViewWhoseTableIsGoneOpensAsADamagedIndex) {
    for (const char* table : {"v1_image", "v1_afile", "v1_si", "v2_version", "v2_node", "v2_directory", "v2_metadata",
                              "v2_stub", "v2_location", "v2_fs_extent"}) {
        SCOPED_TRACE(table);
        TempDir dir;
        {
            OpenDatabase db(dir.Path());
            AddItem(*db.views[0], "/a/b.txt", false);
            ASSERT_EQ(db.views[0]->GetDirectoryTable()->GetTableName(), "v2_directory");
        }
        IndexStore::CloseAllIdle();
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open_v2((dir.Path() + "/index.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(other, (std::string("DROP TABLE ") + table).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
        for (int mode : {kDbViewReadMode, 1}) {
            CommonView common;
            FSView view;
            view.SetCommonView(&common);
            KeskError err = common.open(dir.Path(), DbViewProps(), mode, nullptr);
            if (err.IsSuccess()) err = view.open(dir.Path() + "/V1/C1", DbViewProps(), mode, nullptr);
            EXPECT_EQ(err.GetErrNo(), 1001) << mode;
            EXPECT_NE(err.AsString().find("is damaged: table [" + std::string(table) + "] is missing"), std::string::npos)
                << err.AsString();
            EXPECT_FALSE(view.IsOpen());
        }
    }
}

TEST(IndexStoreTest, RolledBackTransactionLeavesNothingAndCommittedOneIsMarkedPlayed) {
    TempDir dir;
    OpenDatabase db(dir.Path(), {"V1", "V2"});
    IndexStore& store = db.Store();

    ASSERT_TRUE(store.Begin().IsSuccess());
    EXPECT_TRUE(store.Begin().IsError());  // one transaction at a time
    AddItem(*db.views[0], "/x/one", false);
    AddItem(*db.views[1], "/x/two", false);
    ASSERT_TRUE(store.MarkLogPlayed("log-1").IsSuccess());
    ASSERT_TRUE(store.Rollback().IsSuccess());
    bool played = true;
    ASSERT_TRUE(store.IsLogPlayed("log-1", played).IsSuccess());
    EXPECT_FALSE(played);
    EXPECT_EQ(db.views[0]->PathExists("/x/one"), 0u);
    EXPECT_EQ(db.views[1]->PathExists("/x/two"), 0u);

    ASSERT_TRUE(store.Begin().IsSuccess());
    AddItem(*db.views[0], "/x/one", false);
    ASSERT_TRUE(store.MarkLogPlayed("log-1").IsSuccess());
    ASSERT_TRUE(store.Commit().IsSuccess());
    ASSERT_TRUE(store.IsLogPlayed("log-1", played).IsSuccess());
    EXPECT_TRUE(played);
    EXPECT_NE(db.views[0]->PathExists("/x/one"), 0u);
}

// A unit of work, alone or nested in another: what survives for each way its scopes end.
struct UnitCase {
    const char* name;
    bool nested;
    bool innerCommits;
    bool outerCommits;  // unused without nesting
    bool innerKept;
    bool outerKept;
};

class IndexTransactionTest : public ::testing::TestWithParam<UnitCase> {};

const UnitCase kUnitCases[] = {
    {"AloneCommitted", false, true, false, true, false},
    {"AloneLeftByAnEarlyReturn", false, false, false, false, false},
    {"NestedAndOuterCommitted", true, true, true, true, true},
    {"NestedFailedInsideACommittedOuter", true, false, true, false, true},
    {"NestedCommittedButOuterLeft", true, true, false, false, false},
};

TEST_P(IndexTransactionTest, OnlyUnitsCommittedUpToTheTopSurviveAndTheStoreIsLeftWithoutATransaction) {
    const UnitCase& unitCase = GetParam();
    TempDir dir;
    OpenDatabase db(dir.Path());
    {
        std::optional<IndexTransaction> outer;
        if (unitCase.nested) {
            outer.emplace(db.common.GetStoreShared());
            ASSERT_TRUE(outer->Begin().IsSuccess());
            AddItem(*db.views[0], "/outer", false);
        }
        {
            IndexTransaction inner(db.common.GetStoreShared());
            ASSERT_TRUE(inner.Begin().IsSuccess());
            EXPECT_TRUE(inner.Begin().IsError());
            AddItem(*db.views[0], "/inner", false);
            ASSERT_TRUE(db.Store().MarkLogPlayed("inner-log").IsSuccess());
            if (unitCase.innerCommits) {
                ASSERT_TRUE(inner.Commit().IsSuccess());
            }
        }
        // The outer unit sees its own change whatever became of the inner one.
        if (outer) {
            EXPECT_NE(db.views[0]->PathExists("/outer"), 0u);
            if (unitCase.outerCommits) {
                ASSERT_TRUE(outer->Commit().IsSuccess());
            }
        }
    }
    EXPECT_FALSE(db.Store().InTransaction());
    EXPECT_EQ(db.views[0]->PathExists("/inner") != 0, unitCase.innerKept);
    EXPECT_EQ(db.views[0]->PathExists("/outer") != 0, unitCase.outerKept);
    bool played = false;
    ASSERT_TRUE(db.Store().IsLogPlayed("inner-log", played).IsSuccess());
    EXPECT_EQ(played, unitCase.innerKept);

    // What another connection reads is what was committed.
    FSView reader;
    ASSERT_TRUE(reader.open(dir.Path() + "/V1/C1", DbViewProps(), 0, nullptr).IsSuccess());
    EXPECT_EQ(reader.PathExists("/inner") != 0, unitCase.innerKept);
}

INSTANTIATE_TEST_SUITE_P(Units, IndexTransactionTest, ::testing::ValuesIn(kUnitCases),
                         [](const ::testing::TestParamInfo<UnitCase>& info) { return std::string(info.param.name); });

// A read snapshot keeps one state of the file for its reads while a writer on another connection
// commits beside it unhindered; a write of its own connection ends it first, so the write is made
// on the newest state instead of being refused for a stale snapshot or held back in it.
TEST(IndexStoreTest, ReadSnapshotKeepsOneStateBesideAWriterAndEndsBeforeItsOwnWrites) {
    TempDir dir;
    OpenDatabase writer(dir.Path());
    AddItem(*writer.views[0], "/a", false);
    OpenDatabase reader(dir.Path());  // a connection of its own, as a browse has
    FSView& view = *reader.views[0];
    {
        IndexReadSnapshot snapshot(view.GetStoreShared());
        EXPECT_NE(view.PathExists("/a"), 0u);
        EXPECT_TRUE(reader.Store().HoldsSnapshot());
        {
            IndexReadSnapshot nested(view.GetStoreShared());  // does nothing inside the first
        }
        EXPECT_TRUE(reader.Store().HoldsSnapshot());
        ASSERT_TRUE(writer.Store().Begin().IsSuccess());
        AddItem(*writer.views[0], "/b", false);
        ASSERT_TRUE(writer.Store().Commit().IsSuccess());
        EXPECT_EQ(view.PathExists("/b"), 0u);

        AddItem(view, "/c", false);  // a row written outside a transaction
        EXPECT_FALSE(reader.Store().HoldsSnapshot());
        EXPECT_NE(view.PathExists("/b"), 0u);
    }
    {
        IndexReadSnapshot snapshot(view.GetStoreShared());
        EXPECT_NE(view.PathExists("/c"), 0u);
        ASSERT_TRUE(writer.Store().Begin().IsSuccess());
        AddItem(*writer.views[0], "/d", false);
        ASSERT_TRUE(writer.Store().Commit().IsSuccess());
        IndexTransaction unit(view.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        AddItem(view, "/e", false);
        ASSERT_TRUE(unit.Commit().IsSuccess());
    }
    EXPECT_FALSE(reader.Store().InTransaction());
    for (const char* path : {"/a", "/b", "/c", "/d", "/e"}) EXPECT_NE(writer.views[0]->PathExists(path), 0u) << path;
}

TEST(IndexStoreTest, NodesAncestorsVersionsAndDeletes) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    const std::string guid(16, '\x11');
    uint64_t file = AddItem(view, "/docs/2024/report.txt", false, 1, 100, guid);
    ASSERT_NE(file, 0u);

    uint32_t docs = view.DirectoryExists("/docs");
    uint32_t year = view.DirectoryExists("/docs/2024/");
    ASSERT_NE(docs, 0u);
    ASSERT_NE(year, 0u);
    EXPECT_TRUE(view.IsFolder(year));
    std::string path;
    ASSERT_TRUE(view.GetFullPathForFile(view.PathExists("/docs/2024/report.txt"), path));
    EXPECT_EQ(path, "/docs/2024/report.txt");

    // A second add of the same path finds the node; a reused version GUID answers 1012.
    uint32_t node = 0, parent = 0;
    bool isNew = true;
    ASSERT_TRUE(view.AddNode(2, 1, 200, "/docs/2024/report.txt", "", "", "", "", '/', true, false, node, parent,
                             isNew).IsSuccess());
    EXPECT_FALSE(isNew);
    EXPECT_EQ(parent, year);
    FSVersionItem item;
    item.versionGuid = guid;
    EXPECT_EQ(view.AddVersionWithNodeLock(2, 1, node, parent, "", item, false, false, false).GetErrNo(), 1012);

    // Deleting by version GUID marks the death image and reports a file.
    uint32_t byGuid = 0, folders = 0, files = 0;
    bool isFolder = true;
    ASSERT_TRUE(view.DeleteVersion(3, byGuid, item, isFolder, folders, files, false).IsSuccess());
    EXPECT_EQ(byGuid, node);
    EXPECT_FALSE(isFolder);
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(view.GetVersionTable()->SearchByVersionId(file, kCompareExact)->GetDeathImage(), 3u);

    // Deleting the children of /docs reaches the folder added as an item below it.
    AddItem(view, "/docs/2024", true, 1, 100);
    AddItem(view, "/docs/notes.txt", false, 1, 100);
    ResultSet targets;
    targets.Add(docs);
    folders = files = 0;
    ASSERT_TRUE(view.DeleteChildren(4, targets, folders, files, false, 1000).IsSuccess());
    EXPECT_EQ(folders, 1u);
    EXPECT_EQ(files, 1u);  // report.txt was dead already
}

// A path nested thousands of folders deep, none of them known yet, is added with all its folders
// and found again, however deep.
TEST(IndexStoreTest, APathNestedThousandsDeepIsAddedWithItsFolders) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    std::string folder;
    for (int depth = 0; depth < 5000; ++depth) folder += "/d";
    IndexTransaction unit(view.GetStoreShared());
    ASSERT_TRUE(unit.Begin().IsSuccess());
    EXPECT_NE(AddItem(view, folder + "/deep.log", false), 0u);
    ASSERT_TRUE(unit.Commit().IsSuccess());
    EXPECT_NE(view.PathExists(folder + "/deep.log"), 0u);
    EXPECT_NE(view.DirectoryExists(folder.substr(0, 2 * 2500)), 0u);
}

// Runs work on a thread of its own whose stack holds stackBytes: a walk that takes stack by the depth
// of a tree overflows it well before the depth a test can build in a moment.
void RunOnSmallStack(size_t stackBytes, const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stackBytes), 0);
    pthread_t thread;
    auto run = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
}

// A folder above a path nested thousands of folders deep is deleted with everything below it, on a
// stack that does not grow with the depth, as such a path is added.
TEST(IndexStoreTest, AFolderAboveAPathNestedThousandsDeepIsDeletedWithAllBelowIt) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    std::string folder = "/top";
    for (int depth = 0; depth < 3000; ++depth) folder += "/d";
    uint64_t deep = 0;
    {
        IndexTransaction unit(view.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        deep = AddItem(view, folder + "/deep.log", false, 1, 100);
        ASSERT_NE(deep, 0u);
        ASSERT_TRUE(unit.Commit().IsSuccess());
    }
    ResultSet targets;
    targets.Add(view.DirectoryExists("/top"));
    uint32_t folders = 0;
    uint32_t files = 0;
    IndexTransaction unit(view.GetStoreShared());
    ASSERT_TRUE(unit.Begin().IsSuccess());
    KeskError err;
    RunOnSmallStack(1 << 20, [&] { err = view.DeleteChildren(2, targets, folders, files, false, 1000); });
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    ASSERT_TRUE(unit.Commit().IsSuccess());
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(view.GetVersionTable()->SearchByVersionId(deep, kCompareExact)->GetDeathImage(), 2u);
}

// Nodes that name each other as parents (an index written by a faulty build, or by hand): deleting
// below one of them answers the damaged index instead of walking round the loop without end.
TEST(IndexStoreTest, DeletingBelowAParentLoopAnswersADamagedIndex) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    ASSERT_NE(AddItem(view, "/docs/sub/report.txt", false, 1, 100), 0u);
    const uint32_t docs = view.DirectoryExists("/docs");
    const uint32_t sub = view.DirectoryExists("/docs/sub");
    ASSERT_TRUE(db.Store()
                    .Execute("UPDATE " + view.GetNodeTable()->GetTableName() + " SET parent = " + std::to_string(sub) +
                             " WHERE id = " + std::to_string(docs))
                    .IsSuccess());
    ResultSet targets;
    targets.Add(docs);
    uint32_t folders = 0;
    uint32_t files = 0;
    const KeskError err = view.DeleteChildren(2, targets, folders, files, false, 1000);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.AsString().find("is damaged: the parents of node"), std::string::npos) << err.AsString();
}

// Adds within one transaction: a path added again finds its node, whether its folder was made by the
// same transaction or before it. Each add names the node it must get by a label; an add whose
// label is new must make a node (isNew), unless it says otherwise.
struct OneTransactionAdd {
    const char* path;
    bool isFolder;
    char label;
    bool isNew;
};

struct OneTransactionCase {
    const char* name;
    bool caseSensitive;
    std::vector<OneTransactionAdd> adds;
};

const OneTransactionCase kOneTransactionCases[] = {
    {"FileAddedTwice", true,
     {{"/a", true, 'A', false}, {"/a/x", false, 'X', true}, {"/a/x", false, 'X', false}, {"/m", true, 'M', true},
      {"/m/x", false, 'Y', true}, {"/m/x", false, 'Y', false}}},
    {"NamesDifferingInCase", true,
     {{"/a/Name", false, 'N', true}, {"/n/Name", false, 'O', true}, {"/n/NAME", false, 'M', true},
      {"/n/Name", false, 'O', false}, {"/a/NAME", false, 'L', true}}},
    {"NamesFoldedByACaseInsensitiveView", false,
     {{"/a/Name", false, 'N', true}, {"/a/NAME", false, 'N', false}, {"/n/Name", false, 'O', true},
      {"/n/NAME", false, 'O', false}, {"/N/name", false, 'O', false}}},
    {"FileThatGetsAChild", true,
     {{"/a/x", false, 'X', true}, {"/a/x/y", false, 'Y', true}, {"/a/x", true, 'X', false}}},
    {"AncestorAddedAfterItsChildren", true,
     {{"/p/q/r/s", false, 'S', true}, {"/p/q/r/t", false, 'T', true}, {"/p/q", true, 'Q', false},
      {"/p/q/r/s", false, 'S', false}, {"/p/q/u", false, 'U', true}}},
    // Files asked for folder after folder in the path's order, by steps of one folder and of more
    // than the lookup steps over, backwards, and past a folder made meanwhile: each lands in its own.
    {"FilesOfFolderAfterFolder", true,
     {{"/f1", true, '1', true}, {"/f2", true, '2', true}, {"/f3", true, '3', true}, {"/f5", true, '5', true},
      {"/f6", true, '6', true}, {"/f1/x", false, 'a', true}, {"/f2/x", false, 'b', true}, {"/f3/x", false, 'c', true},
      {"/f5/x", false, 'd', true}, {"/f6/x", false, 'e', true}, {"/f2/y", false, 'f', true},
      {"/f3/y", false, 'g', true}, {"/f6/y", false, 'h', true}, {"/f1/x", false, 'a', false},
      {"/f4/z", false, 'i', true}, {"/f5/z", false, 'j', true}, {"/f6/z", false, 'k', true},
      {"/f2/x", false, 'b', false}, {"/f2", true, '2', false}}},
    {"FilesOfFolderAfterFolderFoldedByACaseInsensitiveView", false,
     {{"/F1", true, '1', true}, {"/F2", true, '2', true}, {"/f3", true, '3', true}, {"/f1/x", false, 'a', true},
      {"/f2/x", false, 'b', true}, {"/F3/x", false, 'c', true}, {"/F2/x", false, 'b', false},
      {"/f3/X", false, 'c', false}}},
};

class OneTransactionTest : public ::testing::TestWithParam<OneTransactionCase> {};

TEST_P(OneTransactionTest, APathAddedAgainFindsItsNode) {
    const OneTransactionCase& c = GetParam();
    TempDir dir;
    OpenDatabase db(dir.Path(), {"V1"}, '/', c.caseSensitive);
    FSView& view = *db.views[0];
    // A committed transaction before: its folder /a is found by the later one, never made again.
    AddItem(view, "/a/before", false);
    const uint32_t before = view.PathExists("/a/before");
    ASSERT_NE(before, 0u);

    ASSERT_TRUE(db.Store().Begin().IsSuccess());
    std::map<char, uint32_t> nodes;
    for (const OneTransactionAdd& add : c.adds) {
        uint32_t node = 0, parent = 0;
        bool isNew = false;
        ASSERT_TRUE(view.AddNode(1, 1, 100, add.path, "", "", "", "", '/', c.caseSensitive, add.isFolder, node, parent,
                                 isNew).IsSuccess()) << add.path;
        EXPECT_EQ(isNew, add.isNew) << add.path;
        const auto known = nodes.emplace(add.label, node).first;
        EXPECT_EQ(known->second, node) << add.path;
        for (const auto& [label, other] : nodes) {
            if (label != add.label) {
                EXPECT_NE(other, node) << add.path << " against " << label;
            }
        }
    }
    ASSERT_TRUE(db.Store().Commit().IsSuccess());
    for (const OneTransactionAdd& add : c.adds) EXPECT_EQ(view.PathExists(add.path), nodes[add.label]) << add.path;
    EXPECT_EQ(view.PathExists("/a/before"), before);
    EXPECT_TRUE(view.check().IsSuccess());
}

INSTANTIATE_TEST_SUITE_P(Adds, OneTransactionTest, ::testing::ValuesIn(kOneTransactionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The nodes of a rolled-back transaction are gone: their ids and names are given again after it.
TEST(IndexStoreTest, NodesOfARolledBackTransactionAreMadeAgain) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    IndexStore& store = db.Store();
    ASSERT_TRUE(store.Begin().IsSuccess());
    AddItem(view, "/r/x", false);
    AddItem(view, "/r/y", false);
    ASSERT_TRUE(store.Rollback().IsSuccess());

    ASSERT_TRUE(store.Begin().IsSuccess());
    const std::pair<const char*, bool> adds[] = {{"/r/y", true}, {"/r/z", true}, {"/r/x", true}, {"/r/y", false}};
    for (const auto& [path, expectNew] : adds) {
        uint32_t node = 0, parent = 0;
        bool isNew = false;
        ASSERT_TRUE(view.AddNode(1, 1, 100, path, "", "", "", "", '/', true, false, node, parent, isNew).IsSuccess());
        EXPECT_EQ(isNew, expectNew) << path;
    }
    ASSERT_TRUE(store.Commit().IsSuccess());
    std::set<uint32_t> distinct;
    for (const char* path : {"/r", "/r/x", "/r/y", "/r/z"}) {
        EXPECT_NE(view.PathExists(path), 0u) << path;
        distinct.insert(view.PathExists(path));
    }
    EXPECT_EQ(distinct.size(), 4u);
    EXPECT_TRUE(view.check().IsSuccess());
}

// Version rows (node, order-by) searched by node and order, as a table of cases.
struct CursorCase {
    const char* name;
    uint32_t node;
    uint64_t order;
    int comparator;
    std::vector<std::pair<uint32_t, uint64_t>> expected;  // rows visited: the first, then after each ++
};

class CursorSearchTest : public ::testing::TestWithParam<CursorCase> {};

TEST_P(CursorSearchTest, VisitsRowsInTheSearchDirection) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    VersionTable* table = db.views[0]->GetVersionTable();
    for (auto [node, order] : std::vector<std::pair<uint32_t, uint64_t>>{{1, 10}, {1, 20}, {2, 10}, {2, 30}, {3, 5}}) {
        VersionTableCursor* record = table->NewRecord();
        record->SetNodeId(node);
        record->SetOrderBy(order);
        ASSERT_EQ(table->AddRecord(), kAddRecordAdded);
    }
    const CursorCase& c = GetParam();
    VersionTableCursor* cursor = table->SearchByNodeOrderBy(c.node, c.order, c.comparator);
    for (auto [node, order] : c.expected) {
        ASSERT_TRUE(cursor->IsOK());
        EXPECT_EQ(cursor->GetNodeId(), node);
        EXPECT_EQ(cursor->GetOrderBy(), order);
        (*cursor)++;
    }
    if (c.expected.size() < 3) {
        EXPECT_FALSE(cursor->IsOK());
        EXPECT_EQ(cursor->GetErrorCode(), kCursorScanComplete);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CursorSearchTest,
    ::testing::Values(
        CursorCase{"ExactHit", 2, 10, kCompareExact, {{2, 10}, {2, 30}, {3, 5}}},
        CursorCase{"ExactMissing", 2, 20, kCompareExact, {}},
        CursorCase{"NextUpBetween", 2, 15, kCompareNextUp, {{2, 30}, {3, 5}}},
        CursorCase{"NextUpBelowFirst", 0, 0, kCompareNextUp, {{1, 10}, {1, 20}, {2, 10}}},
        CursorCase{"NextUpBeyondLast", 3, 6, kCompareNextUp, {}},
        CursorCase{"NextDownNewestOfNode", 2, UINT64_MAX, kCompareNextDown, {{2, 30}, {2, 10}, {1, 20}}},
        CursorCase{"NextDownBetween", 2, 25, kCompareNextDown, {{2, 10}, {1, 20}, {1, 10}}},
        CursorCase{"NextDownAtTopEnd", 0xFFFFFFFFu, UINT64_MAX, kCompareNextDown, {{3, 5}, {2, 30}, {2, 10}}},
        CursorCase{"NextDownBelowFirst", 1, 5, kCompareNextDown, {}},
        CursorCase{"FirstPartOnly", 1, 99, kCompareFirstPart, {{1, 10}, {1, 20}, {2, 10}}}),
    [](const ::testing::TestParamInfo<CursorCase>& info) { return std::string(info.param.name); });

// A search that stays within a key reads its rows and ends after the last, never on a row of the
// next key: whether its statement steps on (inside a unit), each ++ seeks anew (outside one), or a
// write after the second row makes the next ++ seek, among rows of an equal key, and step on.
TEST(CursorTest, ASearchWithinAKeyReadsItsRowsAndEndsAfterTheLast) {
    struct WithinCase {
        const char* name;
        uint32_t node;
        bool descending;
        std::vector<uint64_t> expected;  // the order-by of each row visited
    };
    const std::vector<WithinCase> cases = {
        {"a key of four rows, two alike, newest first", 2, true, {30, 10, 10, 5}},
        {"a key of four rows, two alike, oldest first", 2, false, {5, 10, 10, 30}},
        {"the first key, newest first", 1, true, {20, 10}},
        {"the last key, oldest first", 3, false, {5}},
        {"the last key, newest first", 3, true, {5}},
        {"a key no row has", 4, true, {}},
    };
    enum Walk { kOutsideAUnit, kInsideAUnit, kWritingMidway };
    for (const Walk walk : {kOutsideAUnit, kInsideAUnit, kWritingMidway}) {
        for (const WithinCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", walk " + std::to_string(walk));
            TempDir dir;
            OpenDatabase db(dir.Path());
            VersionTable* table = db.views[0]->GetVersionTable();
            auto add = [table](uint32_t node, uint64_t order) {
                VersionTableCursor* record = table->NewRecord();
                record->SetNodeId(node);
                record->SetOrderBy(order);
                ASSERT_EQ(table->AddRecord(), kAddRecordAdded);
            };
            for (auto [node, order] :
                 std::vector<std::pair<uint32_t, uint64_t>>{{1, 10}, {1, 20}, {2, 10}, {2, 30}, {2, 10}, {3, 5}, {2, 5}}) {
                add(node, order);
            }
            IndexTransaction unit(db.common.GetStoreShared());
            if (walk != kOutsideAUnit) {
                ASSERT_TRUE(unit.Begin().IsSuccess());
            }
            auto cursor = table->NewCursor();
            table->SearchWithinKey(*cursor, VersionTable::kByNodeOrderBy, {c.node}, c.descending);
            for (size_t i = 0; i < c.expected.size(); ++i) {
                ASSERT_TRUE(cursor->IsOK());
                EXPECT_EQ(cursor->GetNodeId(), c.node);
                EXPECT_EQ(cursor->GetOrderBy(), c.expected[i]);
                if (walk == kWritingMidway && i == 1) add(c.descending ? c.node - 1 : c.node + 1, 15);  // the next key
                ++*cursor;
            }
            EXPECT_FALSE(cursor->IsOK());
            EXPECT_EQ(cursor->GetErrorCode(), kCursorScanComplete);
        }
    }
}

// A walk within a key of bytes compares each row it steps to with the key: the key must outlive
// the search that gave it, whose caller's key is gone by the first ++, and must stay the walk's
// own while other searches of the same statement bind keys of their own (a key bound from the
// caller's memory reads freed memory here, or another search's key).
TEST(CursorTest, AWalkWithinAKeyOfBytesKeepsItsKeyAfterTheSearch) {
    struct KeyCase {
        const char* name;
        char walked;                  // the key walked, a GUID of this byte
        char between;                 // another search of the same order after the first row; 0: none
        std::vector<uint64_t> rows;   // the stubs' versions the walk reads
    };
    const std::vector<KeyCase> cases = {
        {"a key of three rows", 'b', 0, {20, 21, 22}},
        {"the last key", 'c', 0, {30}},
        {"another key searched midway", 'b', 'a', {20, 21, 22}},
        {"a key no row has searched midway", 'a', 'z', {10, 11}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        OpenDatabase db(dir.Path());
        StubTable* table = db.views[0]->GetStubTable();
        for (auto [guid, version] : std::vector<std::pair<char, uint64_t>>{
                 {'a', 10}, {'b', 20}, {'a', 11}, {'b', 21}, {'c', 30}, {'b', 22}}) {
            StubTableCursor* record = table->NewRecord();
            record->SetVersionId(version);
            record->SetDataGuid(std::string(16, guid));
            ASSERT_EQ(table->AddRecord(), kAddRecordAdded);
        }
        // Inside a unit the walk's statement keeps stepping, reading its key at each step.
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        auto walk = table->NewCursor();
        table->SearchWithinKey(*walk, StubTable::kByVersionGuidId, {KeyValue(std::string(16, c.walked))}, false);
        auto other = table->NewCursor();
        std::vector<uint64_t> read;
        for (; walk->IsOK(); ++*walk) {
            read.push_back(walk->GetVersionId());
            EXPECT_EQ(walk->GetDataGuid(), std::string(16, c.walked));
            if (c.between != 0 && read.size() == 1) {
                const std::string between(16, c.between);
                table->SearchWithinKey(*other, StubTable::kByVersionGuidId, {KeyValue(between)}, false);
            }
        }
        EXPECT_EQ(walk->GetErrorCode(), kCursorScanComplete);
        EXPECT_EQ(read, c.rows);
    }
}

TEST(CursorTest, SavedPositionSurvivesOtherSearchesAndUpdatesWriteTheCopy) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    LocationTable* table = db.views[0]->GetLocationTable();
    for (uint64_t vid : {5u, 6u, 7u}) {
        LocationTableCursor* record = table->NewRecord();
        record->SetVersionId(vid);
        record->SetAfileId(1);
        ASSERT_EQ(table->AddRecord(), kAddRecordAdded);
    }
    LocationTableCursor* record = table->NewRecord();
    record->SetVersionId(6);
    record->SetAfileId(1);
    EXPECT_EQ(table->AddRecord(), kAddRecordKeyExists);

    LocationTableCursor* cursor = table->SearchByVersionAfileOffset(6, 0xFFFFFFFFu, UINT64_MAX, kCompareFirstPart);
    ASSERT_TRUE(cursor->IsOK());
    EXPECT_EQ(table->SaveContext(cursor), 0);
    table->SearchByVersionAfileOffset(5, 1, 0, kCompareExact);
    EXPECT_EQ(cursor->GetVersionId(), 5u);
    EXPECT_EQ(table->RestoreContext(cursor), 0);
    EXPECT_EQ(cursor->GetVersionId(), 6u);

    cursor->SetFlags(1);  // only the copy until UpdateRecord
    EXPECT_EQ(table->SearchByVersionAfileOffset(6, 1, 0, kCompareExact)->GetFlags(), 0u);
    cursor->SetFlags(1);
    EXPECT_EQ(cursor->UpdateRecord(), 0);
    EXPECT_EQ(table->SearchByVersionAfileOffset(6, 1, 0, kCompareExact)->GetFlags(), 1u);
    (*cursor)++;
    EXPECT_EQ(cursor->GetVersionId(), 7u);
    EXPECT_EQ(table->GetRecordCount(), 3u);
}

// A cursor asked for a few columns reads those (and its order's key, which ++ needs) right, walks
// the same rows as a full one through rows of equal key and on to the next key, in and outside a
// read snapshot, and a full cursor of the same search afterwards still reads every column.
TEST(CursorTest, ANarrowReadGivesItsColumnsAndWalksLikeAFullOne) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    VersionTable* table = db.views[0]->GetVersionTable();
    struct Row {
        uint32_t parent;
        uint64_t orderBy;
        int32_t mtime;
    };
    const std::vector<Row> rows{{7, 300, 11}, {5, 100, 12}, {7, 200, 13}, {7, 300, 14}, {9, 50, 15}, {7, 100, 16}};
    for (const Row& row : rows) {
        VersionTableCursor* record = table->NewRecord();
        record->SetParentId(row.parent);
        record->SetOrderBy(row.orderBy);
        record->SetMtime(row.mtime);
        record->SetNodeId(row.parent + 100);
        ASSERT_EQ(table->AddRecord(), kAddRecordAdded);
    }
    // (id, node, order-by) of every row from node 107 on, in the node order (node, order-by, id).
    std::vector<std::tuple<uint64_t, uint32_t, uint64_t>> expected;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].parent >= 7) expected.emplace_back(i + 1, rows[i].parent + 100, rows[i].orderBy);
    }
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<1>(a), std::get<2>(a), std::get<0>(a)) <
               std::tie(std::get<1>(b), std::get<2>(b), std::get<0>(b));
    });
    for (const bool snapshot : {false, true}) {
        std::optional<IndexReadSnapshot> held;
        if (snapshot) held.emplace(db.views[0]->GetStoreShared());
        auto narrow = table->NewCursor();
        narrow->ReadOnlyColumns({VersionTableCursor::kId, VersionTableCursor::kOrderBy});
        std::vector<std::tuple<uint64_t, uint32_t, uint64_t>> walked;
        table->Search(*narrow, VersionTable::kByNodeOrderBy, {107u}, kCompareNextUp);
        for (; narrow->IsOK(); (*narrow)++) {
            walked.emplace_back(narrow->GetVersionId(), narrow->GetNodeId(), narrow->GetOrderBy());
            // A full search of the same order and comparison between the steps.
            VersionTableCursor* full = table->SearchByNodeOrderBy(105, 0, kCompareNextUp);
            ASSERT_TRUE(full->IsOK());
            EXPECT_EQ(full->GetMtime(), 12);
            EXPECT_EQ(full->GetNodeId(), 105u);
        }
        EXPECT_EQ(walked, expected) << "snapshot " << snapshot;
        auto full = table->NewCursor();
        table->Search(*full, VersionTable::kByNodeOrderBy, {109u}, kCompareNextUp);
        ASSERT_TRUE(full->IsOK());
        EXPECT_EQ(full->GetMtime(), 15);
        EXPECT_EQ(full->GetOrderBy(), 50u);
    }
}

// A cursor asked for a few columns, not its row's id, still names its row: a table whose first
// column is the row id gives it in that column whatever the search's order (the folder rows
// searched by path read the path alone, a version row searched by node the order key alone).
TEST(CursorTest, ANarrowReadNamesItsRowWithoutAskingForItsId) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    // Versions of nodes 50, 51 and 52, and the folders / and /docs.
    constexpr uint32_t node = 50;
    for (int i = 0; i < 3; ++i) {
        VersionTableCursor* record = view.GetVersionTable()->NewRecord();
        record->SetNodeId(node + i);
        record->SetOrderBy(10u * (i + 1));
        ASSERT_EQ(view.GetVersionTable()->AddRecord(), kAddRecordAdded);
    }
    uint32_t parent = 0, root = 0;
    bool isNew = false;
    ASSERT_TRUE(view.AddNode(1, 1, 100, "/docs", "", "", "", "", '/', true, true, parent, root, isNew).IsSuccess());
    ASSERT_NE(parent, 0u);

    // Each search after one of another row, so that a column left as the last row had it shows.
    DirectoryTable& directories = *view.GetDirectoryTable();
    DirectoryTableCursor folder(&directories);
    folder.ReadOnlyColumns({DirectoryTableCursor::kPath});
    for (const auto& [path, id] : {std::pair<std::string, uint32_t>{"/", 0}, {"/docs", parent}, {"/", 0}}) {
        directories.Search(folder, DirectoryTable::kByPath, {KeyValue(path)}, kCompareExact);
        ASSERT_TRUE(folder.IsOK()) << path;
        if (id != 0) {
            EXPECT_EQ(folder.GetNodeId(), id) << path;
        }
        EXPECT_EQ(folder.GetNodeId(), view.DirectoryExists(path)) << path;
    }
    VersionTable& versions = *view.GetVersionTable();
    auto version = versions.NewCursor();
    version->ReadOnlyColumns({VersionTableCursor::kOrderBy});
    for (const uint32_t i : {2u, 0u, 1u}) {
        versions.Search(*version, VersionTable::kByNodeOrderBy, {node + i}, kCompareExact);
        ASSERT_TRUE(version->IsOK()) << i;
        EXPECT_EQ(version->GetVersionId(), i + 1u);
        EXPECT_EQ(version->GetOrderBy(), 10u * (i + 1));
    }
}

// A visit of an id range reads the rows in it, in id order, as a search by id reads them (values
// stored against their bases, a folder's size written after its row; every column or a few),
// inside a read snapshot or a transaction that still holds rows back, and ends at the row its
// visitor says; the visitor may search the same table meanwhile.
struct IdRangeCase {
    const char* name;
    uint64_t first, last;
    uint64_t stopAt;  // the visitor ends the walk at this id; 0 never
    bool narrow;
    bool inTransaction;  // with two more rows added and held back, else in a read snapshot
    std::vector<uint64_t> expected;
};

class IdRangeVisitTest : public ::testing::TestWithParam<IdRangeCase> {};

TEST_P(IdRangeVisitTest, VisitsTheRowsOfTheRangeAsASearchByIdReadsThem) {
    const IdRangeCase& c = GetParam();
    TempDir dir;
    OpenDatabase db(dir.Path());
    VersionTable* table = db.views[0]->GetVersionTable();
    const auto add = [&](uint32_t i) {
        VersionTableCursor* record = table->NewRecord();
        record->SetNodeId(100 + i);
        record->SetParentId(i % 2 == 0 ? 7 : 8);
        record->SetOrderBy(1000 - i);
        record->SetAppSize(i == 3 ? 0 : 500 * i);
        record->SetDiskSize(i % 3 == 0 ? 500 * i : 4096);  // most often its own, once its size's
        record->SetMtime(1700000000 + i);
        record->SetCtime(i == 2 ? 1700000000 + i : 1600000000);
        record->SetFlags(i == 4 ? VersionFlags::kFolder : 0);
        ASSERT_EQ(table->AddRecord(), kAddRecordAdded);
    };
    for (uint32_t i = 1; i <= 6; ++i) add(i);
    // The folder's size written after its row: a commit's rewrite, kept apart from the row.
    constexpr uint64_t kFolderSize = 123456;
    IdxTest::SetVersionSize(*table, 4, kFolderSize);
    std::optional<IndexReadSnapshot> snapshot;
    if (c.inTransaction) {
        ASSERT_TRUE(db.Store().Begin().IsSuccess());
        add(7);
        add(8);
    } else {
        snapshot.emplace(db.views[0]->GetStoreShared());
    }
    auto cursor = table->NewCursor();
    if (c.narrow) cursor->ReadOnlyColumns({VersionTableCursor::kParent, VersionTableCursor::kDiskSize});
    std::vector<uint64_t> visited;
    const bool read = table->VisitIdRange(*cursor, VersionTable::kById, c.first, c.last, [&](CTreeCursorBase& row) {
        EXPECT_EQ(&row, static_cast<CTreeCursorBase*>(cursor.get()));
        const uint64_t id = cursor->GetVersionId();
        visited.push_back(id);
        const std::string seen = c.narrow ? std::to_string(cursor->GetParentId()) + " " +
                                                std::to_string(cursor->GetDiskSize()) + " " +
                                                std::to_string(cursor->GetAppSize())
                                          : cursor->ToString();
        VersionTableCursor* byId = table->SearchByVersionId(id, kCompareExact);
        EXPECT_TRUE(byId->IsOK()) << id;
        const std::string wanted = c.narrow ? std::to_string(byId->GetParentId()) + " " +
                                                  std::to_string(byId->GetDiskSize()) + " " +
                                                  std::to_string(byId->GetAppSize())
                                            : byId->ToString();
        EXPECT_EQ(seen, wanted) << id;
        if (id == 4) {
            EXPECT_EQ(cursor->GetAppSize(), kFolderSize);
        }
        return id != c.stopAt;
    });
    EXPECT_TRUE(read) << table->GetLastError().AsString();
    EXPECT_EQ(visited, c.expected);
    if (!c.expected.empty()) {
        EXPECT_EQ(cursor->GetVersionId(), c.expected.back());
    }
    if (c.inTransaction) {
        ASSERT_TRUE(db.Store().Rollback().IsSuccess());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdRangeVisitTest,
    ::testing::Values(IdRangeCase{"Whole", 1, 6, 0, false, false, {1, 2, 3, 4, 5, 6}},
                      IdRangeCase{"Narrow", 1, 6, 0, true, false, {1, 2, 3, 4, 5, 6}},
                      IdRangeCase{"Middle", 2, 4, 0, false, false, {2, 3, 4}},
                      IdRangeCase{"OneRow", 5, 5, 0, true, false, {5}},
                      IdRangeCase{"PastTheEnds", 0, 99, 0, false, false, {1, 2, 3, 4, 5, 6}},
                      IdRangeCase{"NoRowInRange", 7, 99, 0, false, false, {}},
                      IdRangeCase{"ReversedRange", 4, 2, 0, false, false, {}},
                      IdRangeCase{"EndedByTheVisitor", 1, 6, 3, true, false, {1, 2, 3}},
                      IdRangeCase{"EndedAtTheLastRow", 2, 6, 6, false, false, {2, 3, 4, 5, 6}},
                      IdRangeCase{"HeldRowsOfATransaction", 5, 8, 0, false, true, {5, 6, 7, 8}},
                      IdRangeCase{"HeldRowsNarrow", 6, 99, 7, true, true, {6, 7}}),
    [](const ::testing::TestParamInfo<IdRangeCase>& info) { return std::string(info.param.name); });

// Rows added inside a transaction are held back and written a batch at a time, the integers a row
// shares with the row in its place in the batch before left bound from then. Every row reads back as
// it was added, with the id it was given: through full batches, the smaller statements that write a
// remainder, and reads in the middle that write a part early (after which a batch starts afresh).
struct HeldBatchCase {
    const char* name;
    uint32_t rows;
    std::vector<uint32_t> readsAfter;  // the rows after which a search by id reads the table
};

class HeldBatchTest : public ::testing::TestWithParam<HeldBatchCase> {};

TEST_P(HeldBatchTest, EveryRowReadsBackAsItWasAdded) {
    const HeldBatchCase& c = GetParam();
    TempDir dir;
    OpenDatabase db(dir.Path());
    VersionTable* table = db.views[0]->GetVersionTable();
    // Values that stay for runs of rows of several lengths, so that some repeat at a row's place in
    // the batch before and some do not; a GUID of bytes of its own in each row.
    const auto guidOf = [](uint32_t i) {
        std::string guid(16, '\0');
        for (size_t b = 0; b < guid.size(); ++b) guid[b] = static_cast<char>((i * 31 + b * 7) & 0xff);
        return guid;
    };
    const auto fill = [&](VersionTableCursor& row, uint32_t i) {
        row.SetNodeId(100 + i);
        row.SetParentId(1 + i / 50);
        row.SetAfileId(1 + i / 200);
        row.SetOffset(uint64_t{4096} * (i % 5));
        row.SetAppSize(i % 3 == 0 ? 0 : 10 * i);
        row.SetMtime(1700000000 + static_cast<int32_t>(i % 7));
        row.SetOrderBy(1700000000);
        row.SetBirthImage(1 + i / 128);
        row.SetVersionGuid(guidOf(i));
    };
    ASSERT_TRUE(db.Store().Begin().IsSuccess());
    for (uint32_t i = 1; i <= c.rows; ++i) {
        fill(*table->NewRecord(), i);
        ASSERT_EQ(table->AddRecord(), kAddRecordAdded) << i;
        if (std::find(c.readsAfter.begin(), c.readsAfter.end(), i) != c.readsAfter.end()) {
            VersionTableCursor* read = table->SearchByVersionId(i, kCompareExact);
            ASSERT_TRUE(read->IsOK()) << i;
            EXPECT_EQ(read->GetNodeId(), 100 + i);
        }
    }
    ASSERT_TRUE(db.Store().Commit().IsSuccess());
    VersionTableCursor expected(table);
    uint32_t seen = 0;
    for (VersionTableCursor* row = table->Scan(); row->IsOK(); ++*row) {
        ++seen;
        EXPECT_EQ(row->GetVersionId(), seen);
        expected.Reset();
        fill(expected, seen);
        expected.SetVersionId(seen);
        EXPECT_EQ(row->ToString(), expected.ToString()) << seen;
        EXPECT_EQ(row->GetVersionGuid(), guidOf(seen)) << seen;
    }
    EXPECT_EQ(seen, c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldBatchTest,
    ::testing::Values(HeldBatchCase{"OneRow", 1, {}}, HeldBatchCase{"JustUnderABatch", 127, {}},
                      HeldBatchCase{"OneBatch", 128, {}}, HeldBatchCase{"ABatchAndOne", 129, {}},
                      HeldBatchCase{"ManyBatchesAndARemainder", 1000, {}},
                      HeldBatchCase{"ReadsWritePartsEarly", 1000, {3, 40, 41, 300, 555, 999}}),
    [](const ::testing::TestParamInfo<HeldBatchCase>& info) { return std::string(info.param.name); });

// Rows held back that SQLite refuses when their batch is written fail the commit with its error,
// and nothing of the transaction stays: not the rows written before, not those written after the
// failure, not the played record. Where SQLite undid the whole transaction as it refused, what
// follows must not commit on its own, one statement at a time.
TEST(IndexStoreTest, HeldRowsRefusedFailTheCommitAndLeaveNothingOfTheTransaction) {
    const auto committedRows = [](const std::string& dbDir, const std::string& table) {
        sqlite3* db = nullptr;
        int64_t count = -1;
        if (sqlite3_open_v2((dbDir + "/" + IndexStore::kFileName).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + table).c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW) {
                count = sqlite3_column_int64(stmt, 0);
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close_v2(db);
        return count;
    };
    // Adds files whose versions may be refused: the failure is the commit's to answer.
    const auto tryAddFiles = [](FSView& view, const std::string& prefix, int count) {
        for (int i = 0; i < count; ++i) {
            uint32_t node = 0, parent = 0;
            bool isNew = false;
            if (view.AddNode(1, 1, 100, "/" + prefix + std::to_string(i), "", "", "", "", view.GetDelimiter(), true,
                             false, node, parent, isNew)
                    .IsError()) {
                continue;
            }
            FSVersionItem item;
            item.backupTime = 100;
            (void)view.AddVersionWithNodeLock(1, 1, node, parent, "", item, false, false, isNew, nullptr);
        }
    };
    for (const char* raise : {"ABORT", "ROLLBACK"}) {
        SCOPED_TRACE(raise);
        TempDir dir;
        OpenDatabase db(dir.Path());
        FSView& view = *db.views[0];
        const std::string versionTable = view.GetVersionTable()->GetTableName();
        const std::string nodeTable = view.GetNodeTable()->GetTableName();
        IndexStore& store = db.Store();
        ASSERT_TRUE(store.Begin().IsSuccess());
        for (int i = 0; i < 10; ++i) AddItem(view, "/f" + std::to_string(i), false);
        IdxTest::RefuseRowsOf(db, versionTable, raise);
        // Several batches of both tables: the first batch of versions is refused, the nodes go on.
        tryAddFiles(view, "g", 300);
        (void)view.GetNodeTable()->GetRecordCount();
        (void)store.MarkLogPlayed("log1");
        const KeskError err = store.Commit();
        ASSERT_TRUE(err.IsError());
        EXPECT_NE(err.GetText().find("refused"), std::string::npos) << err.GetText();
        EXPECT_FALSE(store.InTransaction());
        EXPECT_EQ(committedRows(dir.Path(), versionTable), 0);
        EXPECT_EQ(committedRows(dir.Path(), nodeTable), 0);
        EXPECT_EQ(committedRows(dir.Path(), "played_logs"), 0);
        // The store takes rows again.
        (void)sqlite3_exec(store.Handle(), "DROP TRIGGER IF EXISTS temp.refuse", nullptr, nullptr, nullptr);
        ASSERT_TRUE(store.Begin().IsSuccess());
        for (int i = 0; i < 10; ++i) EXPECT_EQ(AddItem(view, "/again" + std::to_string(i), false), uint64_t(i + 1));
        ASSERT_TRUE(store.Commit().IsSuccess());
        EXPECT_EQ(committedRows(dir.Path(), versionTable), 10);
    }
}

// What the visitor throws ends the visit and comes out of it; the table is read right afterwards.
TEST(IdRangeVisitTest, WhatTheVisitorThrowsComesOutAndTheTableReadsOnRight) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    VersionTable* table = db.views[0]->GetVersionTable();
    for (uint32_t i = 1; i <= 4; ++i) {
        table->NewRecord()->SetNodeId(100 + i);
        ASSERT_EQ(table->AddRecord(), kAddRecordAdded);
    }
    IndexReadSnapshot snapshot(db.views[0]->GetStoreShared());
    auto cursor = table->NewCursor();
    std::vector<uint64_t> visited;
    const auto visit = [&](CTreeCursorBase&) {
        visited.push_back(cursor->GetVersionId());
        if (cursor->GetVersionId() == 2) throw std::runtime_error("visitor failed");
        return true;
    };
    EXPECT_THROW(table->VisitIdRange(*cursor, VersionTable::kById, 1, 4, visit), std::runtime_error);
    EXPECT_EQ(visited, (std::vector<uint64_t>{1, 2}));
    visited.clear();
    EXPECT_TRUE(table->VisitIdRange(*cursor, VersionTable::kById, 1, 4, [&](CTreeCursorBase&) {
        visited.push_back(cursor->GetVersionId());
        return true;
    }));
    EXPECT_EQ(visited, (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(table->SearchByVersionId(4, kCompareExact)->GetNodeId(), 104u);
}

// Flags read without the sizes stored against them (a walk that only reads) read as a search of
// the whole row reads them; a row kept from that walk and loaded reads its sizes right from the row,
// and a change of the flags on the walk's cursor is refused, leaving the row as it was.
TEST(IdRangeVisitTest, FlagsReadWithoutTheirSizesReadRightAndAreNotWritten) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    VersionTable* table = db.views[0]->GetVersionTable();
    for (uint32_t i = 1; i <= 4; ++i) {
        VersionTableCursor* record = table->NewRecord();
        record->SetNodeId(100 + i);
        record->SetAppSize(i == 2 ? 0 : 700 * i);
        record->SetDiskSize(i == 3 ? 4096 : 700 * i);
        record->SetFlags(i == 2 ? VersionFlags::kFolder : 0);
        ASSERT_EQ(table->AddRecord(), kAddRecordAdded);
    }
    IdxTest::SetVersionSize(*table, 2, 98765);
    IndexReadSnapshot snapshot(db.views[0]->GetStoreShared());
    auto walk = table->NewCursor();
    walk->ReadOnlyColumns({VersionTableCursor::kFlags});
    walk->ReadBasesAlone(true);
    CTreeRowStore kept;
    std::vector<uint32_t> flags;
    EXPECT_TRUE(table->VisitIdRange(*walk, VersionTable::kById, 1, 4, [&](CTreeCursorBase&) {
        flags.push_back(walk->GetFlags());
        kept.Keep(*walk);
        return true;
    }));
    EXPECT_EQ(flags, (std::vector<uint32_t>{0, VersionFlags::kFolder, 0, 0}));
    auto loaded = table->NewCursor();
    for (size_t row = 0; row < kept.Size(); ++row) {
        kept.Load(row, *loaded);
        VersionTableCursor* byId = table->SearchByVersionId(row + 1, kCompareExact);
        ASSERT_TRUE(byId->IsOK());
        EXPECT_EQ(loaded->ToString(), byId->ToString()) << row;
    }
    EXPECT_EQ(loaded->GetAppSize(), 2800u);
    table->Search(*walk, VersionTable::kById, {uint64_t{2}}, kCompareExact);
    ASSERT_TRUE(walk->IsOK());
    walk->SetFlags(0);
    EXPECT_EQ(walk->UpdateRecord(), kCursorFailed);
    EXPECT_EQ(table->GetLastError().GetErrNo(), 22) << table->GetLastError().AsString();
    VersionTableCursor* folder = table->SearchByVersionId(2, kCompareExact);
    EXPECT_EQ(folder->GetFlags(), VersionFlags::kFolder);
    EXPECT_EQ(folder->GetAppSize(), 98765u);
}

// A fresh index's version table, with a transaction begun on it when asked (the rows added are
// then held back until read).
struct VersionsOfAUnit {
    explicit VersionsOfAUnit(bool begun) {
        if (begun) {
            EXPECT_TRUE(unit.Begin().IsSuccess());
        }
    }
    TempDir dir;
    OpenDatabase db{dir.Path()};
    VersionTable* table = db.views[0]->GetVersionTable();
    IndexTransaction unit{db.common.GetStoreShared()};
};

// A visit of the rows of some keys hands over every row of each key named, and no other: keys in
// the order's direction, each key's rows likewise, whatever order the keys are named in, once each
// though named twice; a key with no row is passed over; the visitor ends the walk at a row; a walk
// to a last id hands over none of the rows above it; the visitor passes over the rest of a key's
// rows, or those below an id, and only that key's; rows added in the open transaction (held back) are read as committed
// ones.
TEST(IdRangeVisitTest, AVisitOfKeysReadsEveryRowOfEachKeyInTheOrder) {
    struct Case {
        const char* name;
        std::vector<int64_t> keys;
        bool descending;
        uint64_t stopAt;  // the version the visitor ends the walk at, 0: none
        std::vector<uint64_t> expected;
        uint64_t lastId = UINT64_MAX;  // the versions above it are passed over
        std::vector<uint64_t> passOverAfter = {};  // versions after which the rest of their key is passed over
        uint64_t passedBelow = UINT64_MAX;        // those of them below this version only
    };
    // Versions 1-6 of nodes 7, 9, 7, 8, 9, 7 with order-by 30, 10, 10, 5, 20, 20.
    const std::vector<Case> cases = {
        {"descending", {9, 7}, true, 0, {5, 2, 1, 6, 3}},
        {"ascending", {7, 9}, false, 0, {3, 6, 1, 2, 5}},
        {"a key twice and one without rows", {8, 3, 8}, false, 0, {4}},
        {"no keys", {}, true, 0, {}},
        {"ended by the visitor", {7, 8, 9}, true, 6, {5, 2, 4, 1, 6}},
        {"descending, to version 4", {9, 7}, true, 0, {2, 1, 3}, 4},
        {"ascending, to version 3", {7, 9, 8}, false, 0, {3, 1, 2}, 3},
        {"a key whose versions all lie above", {9, 8}, true, 0, {}, 1},
        {"to the last version", {9, 7}, true, 0, {5, 2, 1, 6, 3}, 6},
        {"the rest of the first key passed over", {9, 7}, true, 0, {5, 1, 6, 3}, UINT64_MAX, {5}},
        {"the rest of each key passed over", {9, 7, 8}, true, 0, {5, 4, 1}, UINT64_MAX, {5, 4, 1}},
        {"a key's last row passed over after", {7, 9}, true, 0, {5, 2, 1, 6}, UINT64_MAX, {2, 6}},
        {"ascending, passed over", {7, 9}, false, 0, {3, 2, 5}, UINT64_MAX, {3}},
        {"to version 4, passed over", {9, 7}, true, 0, {2, 1}, 4, {1}},
        {"passed over below version 4", {9, 7}, true, 0, {5, 1, 6}, UINT64_MAX, {5, 1}, 4},
    };
    const uint32_t nodes[] = {7, 9, 7, 8, 9, 7};
    const uint64_t orders[] = {30, 10, 10, 5, 20, 20};
    for (const bool inTransaction : {false, true}) {
        VersionsOfAUnit fixture(inTransaction);
        VersionTable* table = fixture.table;
        for (size_t i = 0; i < 6; ++i) {
            VersionTableCursor* record = table->NewRecord();
            record->SetNodeId(nodes[i]);
            record->SetOrderBy(orders[i]);
            record->SetParentId(100 + static_cast<uint32_t>(i));
            ASSERT_EQ(table->AddRecord(), kAddRecordAdded);
        }
        for (const Case& c : cases) {
            auto cursor = table->NewCursor();
            cursor->ReadOnlyColumns({VersionTableCursor::kId, VersionTableCursor::kParent});
            std::vector<uint64_t> visited;
            uint64_t passBelow = 0;
            const auto passOver = [&](uint64_t id) {
                return std::find(c.passOverAfter.begin(), c.passOverAfter.end(), id) != c.passOverAfter.end();
            };
            const bool read = table->VisitKeyRows(*cursor, VersionTable::kByNodeOrderBy, c.keys, c.descending,
                                                  [&](CTreeCursorBase&) {
                                                      visited.push_back(cursor->GetVersionId());
                                                      EXPECT_EQ(cursor->GetParentId(), 99 + cursor->GetVersionId());
                                                      passBelow = passOver(cursor->GetVersionId()) ? c.passedBelow : 0;
                                                      return cursor->GetVersionId() != c.stopAt;
                                                  },
                                                  c.lastId, c.passOverAfter.empty() ? nullptr : &passBelow);
            EXPECT_TRUE(read) << c.name << ": " << table->GetLastError().AsString();
            EXPECT_EQ(visited, c.expected) << c.name << (inTransaction ? ", in a transaction" : "");
        }
    }
}

// Keys that come mostly in runs of consecutive values are read a run at a time: every case visits
// exactly the rows, in the order, that the same keys visited one at a time do, with a row-id bound,
// the rest of a key passed over, and the visitor ending the walk alike.
TEST(IdRangeVisitTest, KeysInRunsVisitTheRowsOfEachKeyVisitedAlone) {
    struct Case {
        const char* name;
        std::vector<int64_t> keys;
        bool descending;
        uint64_t stopAt = 0;           // the version the visitor ends the walk at, 0: none
        uint64_t lastId = UINT64_MAX;  // the versions above it are passed over
        uint64_t passEvery = 0;        // after a version whose id is a multiple of it, the rest of its key
        uint64_t passedBelow = UINT64_MAX;
    };
    std::vector<int64_t> twoRuns, withGaps;
    for (int64_t k = 10; k <= 40; ++k) twoRuns.push_back(k);
    for (int64_t k = 90; k >= 60; --k) twoRuns.push_back(k);
    for (int64_t k = 1; k <= 130; ++k) {
        if (k % 17 != 0) withGaps.push_back(k);  // 121-130 have no rows
    }
    withGaps.push_back(5);
    withGaps.push_back(33);
    const std::vector<Case> cases = {
        {"ascending", twoRuns, false},
        {"descending", twoRuns, true},
        {"gaps, a key twice and keys without rows", withGaps, false},
        {"ended by the visitor", withGaps, true, 150},
        {"below a version", twoRuns, true, 0, 200},
        {"the rest of keys passed over", withGaps, false, 0, UINT64_MAX, 3},
        {"passed over below a version, to a version", withGaps, true, 0, 260, 2, 180},
    };
    for (const bool inTransaction : {false, true}) {
        VersionsOfAUnit fixture(inTransaction);
        VersionTable* table = fixture.table;
        // Nodes 1-120 with one to three versions each, added in an order that mixes the nodes, so
        // that a node's versions lie apart among the ids.
        for (uint32_t round = 0; round < 3; ++round) {
            for (uint32_t i = 0; i < 120; ++i) {
                const uint32_t node = 1 + (i * 37) % 120;
                if (round >= 1 + node % 3) continue;
                VersionTableCursor* record = table->NewRecord();
                record->SetNodeId(node);
                record->SetOrderBy(1000 - 10 * round + node % 7);
                ASSERT_EQ(table->AddRecord(), kAddRecordAdded);
            }
        }
        const auto visit = [&](const Case& c, const std::vector<int64_t>& keys, bool& ended, bool& read) {
            auto cursor = table->NewCursor();
            cursor->ReadOnlyColumns({VersionTableCursor::kId});
            std::vector<uint64_t> visited;
            uint64_t passBelow = 0;
            read = table->VisitKeyRows(
                *cursor, VersionTable::kByNodeOrderBy, keys, c.descending,
                [&](CTreeCursorBase&) {
                    const uint64_t id = cursor->GetVersionId();
                    visited.push_back(id);
                    passBelow = c.passEvery != 0 && id % c.passEvery == 0 ? c.passedBelow : 0;
                    ended = id == c.stopAt;
                    return !ended;
                },
                c.lastId, c.passEvery != 0 ? &passBelow : nullptr);
            return visited;
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (inTransaction ? ", in a transaction" : ""));
            bool ended = false, read = false;
            const std::vector<uint64_t> visited = visit(c, c.keys, ended, read);
            EXPECT_TRUE(read) << table->GetLastError().AsString();
            std::vector<int64_t> alone(c.keys);
            std::sort(alone.begin(), alone.end());
            alone.erase(std::unique(alone.begin(), alone.end()), alone.end());
            if (c.descending) std::reverse(alone.begin(), alone.end());
            std::vector<uint64_t> expected;
            bool endedAlone = false;
            for (const int64_t key : alone) {
                bool keyRead = false;
                for (uint64_t id : visit(c, {key}, endedAlone, keyRead)) expected.push_back(id);
                ASSERT_TRUE(keyRead) << key;
                if (endedAlone) break;
            }
            EXPECT_GT(expected.size(), 20u);  // the case reads rows: it shows something
            EXPECT_EQ(visited, expected);
        }
    }
}

// A row kept from a search of some columns and loaded as that search left its cursor is written
// from what was read: a folder's size lands, and the columns the search did not read keep their
// stored values; a change that needs a column the search did not read is refused, the row kept.
TEST(IdRangeVisitTest, ARowLoadedAsReadWritesWhatWasReadAndKeepsTheRest) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    VersionTable* table = db.views[0]->GetVersionTable();
    for (uint32_t i = 1; i <= 2; ++i) {
        VersionTableCursor* record = table->NewRecord();
        record->SetNodeId(100 + i);
        record->SetParentId(7);
        record->SetAppSize(i == 1 ? 0 : 1400);
        record->SetDiskSize(i == 1 ? 0 : 4096);
        record->SetMtime(1000 + static_cast<int32_t>(i));
        record->SetFlags(i == 1 ? VersionFlags::kFolder : 0);
        ASSERT_EQ(table->AddRecord(), kAddRecordAdded);
    }
    const std::string fileBefore = table->SearchByVersionId(2, kCompareExact)->ToString();
    auto walk = table->NewCursor();
    walk->ReadOnlyColumns({VersionTableCursor::kNode, VersionTableCursor::kAppSize, VersionTableCursor::kFlags});
    CTreeRowStore kept;
    table->Search(*walk, VersionTable::kById, {uint64_t{1}}, kCompareNextUp);
    for (; walk->IsOK(); ++*walk) kept.Keep(*walk);
    ASSERT_EQ(kept.Size(), 2u);

    auto loaded = table->NewCursor();
    kept.LoadAsRead(0, *loaded);
    loaded->SetAppSize(123456);
    ASSERT_EQ(loaded->UpdateRecord(), 0) << table->GetLastError().AsString();
    kept.LoadAsRead(1, *loaded);
    loaded->SetAppSize(999);
    EXPECT_EQ(loaded->UpdateRecord(), kCursorFailed);  // the file's GUID takes its size: not read
    EXPECT_EQ(table->GetLastError().GetErrNo(), 22) << table->GetLastError().AsString();

    VersionTableCursor* folder = table->SearchByVersionId(1, kCompareExact);
    ASSERT_TRUE(folder->IsOK());
    EXPECT_EQ(folder->GetAppSize(), 123456u);
    EXPECT_EQ(folder->GetNodeId(), 101u);
    EXPECT_EQ(folder->GetParentId(), 7u);
    EXPECT_EQ(folder->GetMtime(), 1001);
    EXPECT_EQ(folder->GetFlags(), VersionFlags::kFolder);
    EXPECT_EQ(table->SearchByVersionId(2, kCompareExact)->ToString(), fileBefore);
}

// A visit that reads a column of another table beside each row hands over that column of the row
// whose id is the row's key, and none for a key no row has: after a commit in a read snapshot, and
// inside the transaction that adds both rows (held back) alike; a range of other rows and the visit
// without the join read right afterwards.
TEST(IdRangeVisitTest, ReadsTheJoinedColumnOfTheRowEachKeyNames) {
    for (const bool inTransaction : {false, true}) {
        TempDir dir;
        OpenDatabase db(dir.Path());
        FSView& view = *db.views[0];
        VersionTable* versions = view.GetVersionTable();
        NodeTable* nodes = view.GetNodeTable();
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        std::vector<uint32_t> items;
        for (const char* path : {"/t", "/t/a", "/t/bb", "/t/a name longer than a short string", "/u"}) {
            uint32_t node = 0, parent = 0;
            bool isNew = false;
            const bool isFolder = std::string(path) == "/t" || std::string(path) == "/u";
            ASSERT_TRUE(view.AddNode(1, 1, 100, path, "", "", "", "", '/', true, isFolder, node, parent, isNew)
                            .IsSuccess());
            items.push_back(node);
        }
        // A version of each item, and one whose node no row holds.
        items.push_back(items.back() + 1000);
        for (const uint32_t node : items) {
            versions->NewRecord()->SetNodeId(node);
            ASSERT_EQ(versions->AddRecord(), kAddRecordAdded);
        }
        std::optional<IndexReadSnapshot> snapshot;
        if (!inTransaction) {
            ASSERT_TRUE(unit.Commit().IsSuccess());
            snapshot.emplace(view.GetStoreShared());
        }
        // (node, name or "-") of each version, as a search of the node reads it.
        std::vector<std::pair<uint32_t, std::string>> expected;
        for (const uint32_t node : items) {
            NodeTableCursor* row = nodes->SearchByNodeId(node, kCompareExact);
            expected.emplace_back(node, row->IsOK() ? row->GetName() : "-");
        }
        ASSERT_EQ(expected[2].second, "bb");
        const CTreeTableBase::JoinedBytes name{nodes, VersionTableCursor::kNode, NodeTableCursor::kName};
        auto cursor = versions->NewCursor();
        cursor->ReadOnlyColumns({VersionTableCursor::kNode});
        std::vector<std::pair<uint32_t, std::string>> visited;
        const auto visit = [&](CTreeCursorBase&, const std::string_view* joined) {
            visited.emplace_back(cursor->GetNodeId(), joined != nullptr ? std::string(*joined) : "-");
            return true;
        };
        EXPECT_TRUE(versions->VisitIdRange(*cursor, VersionTable::kById, 1, 99, name, visit))
            << versions->GetLastError().AsString();
        EXPECT_EQ(visited, expected) << "in transaction " << inTransaction;
        visited.clear();
        EXPECT_TRUE(versions->VisitIdRange(*cursor, VersionTable::kById, 2, 3, name, visit));
        const std::vector<std::pair<uint32_t, std::string>> middle(expected.begin() + 1, expected.begin() + 3);
        EXPECT_EQ(visited, middle);
        std::vector<uint32_t> plain;
        EXPECT_TRUE(versions->VisitIdRange(*cursor, VersionTable::kById, 1, 99, [&](CTreeCursorBase&) {
            plain.push_back(cursor->GetNodeId());
            return true;
        }));
        EXPECT_EQ(plain, items);
        if (inTransaction) unit.Rollback();
    }
}

// Names are read right in any order inside a read snapshot (where a name's cursor steps on to ids
// a few ahead) and outside one; an id without a name fails and the next read is right again.
TEST(CommonViewTest, NamesAreReadRightInAnyOrder) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    std::vector<uint32_t> ids;
    for (int i = 0; i < 60; ++i) {
        uint32_t id = 0;
        ASSERT_TRUE(db.common.GenerateUniqueId("name" + std::to_string(i), id).IsSuccess());
        ids.push_back(id);
    }
    // Descending, ascending, a jump forward and back, repeats, a missing id in the middle.
    std::vector<int> order;
    for (int i = 59; i >= 40; --i) order.push_back(i);
    for (int i = 10; i < 30; i += 3) order.push_back(i);
    for (int i : {29, 29, 2, 55, -1, 54, 30, 31, 0}) order.push_back(i);
    for (const bool snapshot : {false, true}) {
        std::optional<IndexReadSnapshot> held;
        if (snapshot) held.emplace(db.common.GetStoreShared());
        for (int i : order) {
            std::string name;
            if (i < 0) {
                EXPECT_EQ(db.common.GetSIValueForId(ids.back() + 1000, name).GetErrNo(), 2);
                continue;
            }
            ASSERT_TRUE(db.common.GetSIValueForId(ids[static_cast<size_t>(i)], name).IsSuccess()) << i;
            EXPECT_EQ(name, "name" + std::to_string(i)) << "snapshot " << snapshot;
        }
    }
}

TEST(CommonViewTest, ArchiveFilesImagesAndNamesAreFoundOrMadeOnce) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    uint32_t image = 0, again = 0;
    ASSERT_TRUE(db.common.GetOrCreateImage(77, 2, 4, 1000, "app", image).IsSuccess());
    ASSERT_TRUE(db.common.GetOrCreateImage(77, 2, 4, 1000, "app", again).IsSuccess());
    EXPECT_EQ(image, again);
    EXPECT_EQ(db.common.GetImageId(77, 2, 8), 0u);
    uint32_t afile = 0, found = 0;
    ASSERT_TRUE(db.common.GetOrCreateAfileId(500, 2, image, afile).IsSuccess());
    ASSERT_TRUE(db.common.GetOrCreateAfileId(500, 2, image, found).IsSuccess());
    EXPECT_EQ(afile, found);
    EXPECT_EQ(db.common.GetAfileId(500, 3, found).GetErrNo(), 2);
    EXPECT_EQ(db.common.GetMaxAFile(), afile);
    uint32_t nameId = 0;
    ASSERT_TRUE(db.common.GenerateUniqueId("report.txt", nameId).IsSuccess());
    std::string name;
    ASSERT_TRUE(db.common.GetSIValueForId(nameId, name).IsSuccess());
    EXPECT_EQ(name, "report.txt");
}

// A node's name is written once, in its row: the common view's names table does not grow with the
// nodes, and a version's name id gives its name and path; name ids of the names table (index files
// made before) still give theirs.
TEST(FSViewNamesTest, ANameIsKeptInItsNodeAndOlderNameIdsStillResolve) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    SITable* names = db.common.GetSITable();
    const uint64_t namesBefore = names->GetRecordCount();
    AddItem(view, "/docs", true);
    AddItem(view, "/docs/report.txt", false);
    EXPECT_EQ(names->GetRecordCount(), namesBefore);

    VersionTableCursor* version =
        view.GetVersionTable()->SearchByNodeOrderBy(view.PathExists("/docs/report.txt"), UINT64_MAX, kCompareNextDown);
    ASSERT_TRUE(version->IsOK());
    std::string path, base, name;
    ASSERT_TRUE(view.GetPathAndBaseName(version->GetParentId(), version->GetNameId(), '/', path, base).IsSuccess());
    EXPECT_EQ(path, "/docs/report.txt");
    EXPECT_EQ(base, "report.txt");

    uint32_t older = 0;
    ASSERT_TRUE(db.common.GenerateUniqueId("old.txt", older).IsSuccess());
    ASSERT_TRUE(view.GetName(older, name).IsSuccess());
    EXPECT_EQ(name, "old.txt");
    ASSERT_TRUE(view.GetPathAndBaseName(view.DirectoryExists("/docs"), older, '/', path, base).IsSuccess());
    EXPECT_EQ(path, "/docs/old.txt");

    for (uint32_t unknown : {older + 1000, kNameIdOfNode | 999999u}) EXPECT_TRUE(view.GetName(unknown, name).IsError());
}

// A search hands the names it read to the view for the sort that follows (KeepNodeNames): they
// answer GetName within that read snapshot only. After it, in another snapshot or while writing
// (when a rolled-back node's id may be given to another name), the node's row answers. The kept
// name is made to differ from the row's here, to tell which one answered.
TEST(FSViewNamesTest, NamesKeptByASearchAnswerOnlyInItsReadSnapshot) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    AddItem(view, "/docs", true);
    AddItem(view, "/docs/report.txt", false);
    const uint32_t node = view.PathExists("/docs/report.txt");
    ASSERT_NE(node, 0u);
    const uint32_t nameId = node | kNameIdOfNode;
    auto nameNow = [&] {
        std::string name;
        EXPECT_TRUE(view.GetName(nameId, name).IsSuccess());
        return name;
    };
    auto keep = [&](const char* name) {
        KeptNodeNames names;
        names.Add(node, name);
        view.KeepNodeNames(std::move(names));
    };

    {
        IndexReadSnapshot snapshot(view.GetStoreShared());
        keep("kept.txt");
        EXPECT_EQ(nameNow(), "kept.txt");
    }
    EXPECT_EQ(nameNow(), "report.txt") << "outside the snapshot";
    {
        IndexReadSnapshot snapshot(view.GetStoreShared());
        EXPECT_EQ(nameNow(), "report.txt") << "in another snapshot";
    }
    {
        IndexTransaction unit(view.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        keep("kept.txt");
        EXPECT_EQ(nameNow(), "report.txt") << "while writing";
    }
    keep("kept.txt");
    EXPECT_EQ(nameNow(), "report.txt") << "without a snapshot";
}

// A read of most of a large file switches its connection to file reads into a small cache for the
// while, and back after: only outside a snapshot or transaction (where it changes nothing), and the
// reads answer alike either way.
TEST(IndexStoreTest, OnePassReadsAreSetOutsideASnapshotAndUndoneAfter) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    AddItem(view, "/a", false);
    auto pragma = [&](const char* name) {
        sqlite3_stmt* stmt = nullptr;
        int64_t value = -1;
        EXPECT_EQ(sqlite3_prepare_v2(db.Store().Handle(), (std::string("PRAGMA ") + name).c_str(), -1, &stmt, nullptr),
                  SQLITE_OK);
        if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return value;
    };
    const int64_t usualMap = pragma("mmap_size");
    const int64_t usualCache = pragma("cache_size");
    // The database is open for writing: a writer's connection reads through its cache, never a map
    // (a reader's maps the file: IdleConnectionsTest).
    EXPECT_EQ(usualMap, 0);
    {
        IndexOnePassReads onePass(view.GetStoreShared(), true);
        EXPECT_EQ(pragma("mmap_size"), 0);
        EXPECT_GT(pragma("cache_size"), usualCache) << "a smaller cache (negative: KB)";
        IndexReadSnapshot snapshot(view.GetStoreShared());
        EXPECT_NE(view.PathExists("/a"), 0u);
    }
    EXPECT_EQ(pragma("mmap_size"), usualMap);
    EXPECT_EQ(pragma("cache_size"), usualCache);
    {
        IndexReadSnapshot snapshot(view.GetStoreShared());
        IndexOnePassReads onePass(view.GetStoreShared(), true);
        EXPECT_EQ(pragma("mmap_size"), usualMap) << "inside a snapshot";
    }
    {
        IndexOnePassReads notWanted(view.GetStoreShared(), false);
        EXPECT_EQ(pragma("mmap_size"), usualMap);
    }
    EXPECT_NE(view.PathExists("/a"), 0u);
}

// The name ids of a table's rows as stored, by row id.
std::vector<int64_t> StoredNameIds(IndexStore& store, const std::string& table) {
    std::vector<int64_t> ids;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_TRUE(store.Prepare("SELECT name_id FROM " + table + " ORDER BY rowid", stmt).IsSuccess());
    if (stmt == nullptr) return ids;
    while (sqlite3_step(stmt) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(stmt, 0));
    sqlite3_reset(stmt);
    return ids;
}

// A row whose name id names its own node stores it as 0, which costs the row no bytes; a file
// written before holds it in full. Both read alike in one file, through every kind of read, and
// any other name id a caller writes (0, another node's, one of the names table) reads as written,
// also after its row moves to another node.
TEST(FSViewNamesTest, ANameIdOfItsOwnNodeReadsAlikeStoredAsZeroOrInFull) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    NodeTable& nodes = *view.GetNodeTable();
    VersionTable& versions = *view.GetVersionTable();
    const std::vector<std::string> paths{"/docs", "/docs/new.txt", "/docs/old.txt"};
    for (const std::string& path : paths) AddItem(view, path, path == "/docs");
    for (const auto& table : {nodes.GetTableName(), versions.GetTableName()}) {
        const std::vector<int64_t> stored = StoredNameIds(db.Store(), table);
        EXPECT_EQ(stored, std::vector<int64_t>(stored.size(), 0)) << table;
    }
    // The rows of old.txt as an index file written before holds them.
    const uint32_t oldNode = view.PathExists("/docs/old.txt");
    const std::string full = " SET name_id = " + std::to_string(kNameIdOfNode) + " | ";
    ASSERT_TRUE(db.Store().Execute("UPDATE " + nodes.GetTableName() + full + "id WHERE id = " +
                                   std::to_string(oldNode)).IsSuccess());
    ASSERT_TRUE(db.Store().Execute("UPDATE " + versions.GetTableName() + full + "node WHERE node = " +
                                   std::to_string(oldNode)).IsSuccess());
    EXPECT_EQ(StoredNameIds(db.Store(), nodes.GetTableName()).back(), int64_t{oldNode | kNameIdOfNode});

    for (const std::string& path : paths) {
        const uint32_t node = view.PathExists(path);
        ASSERT_NE(node, 0u) << path;
        EXPECT_EQ(nodes.SearchByNodeId(node, kCompareExact)->GetNameId(), node | kNameIdOfNode) << path;
        VersionTableCursor* version = versions.SearchByNodeOrderBy(node, UINT64_MAX, kCompareNextDown);
        ASSERT_TRUE(version->IsOK()) << path;
        EXPECT_EQ(version->GetNameId(), node | kNameIdOfNode) << path;
        std::string found, base;
        ASSERT_TRUE(view.GetPathAndBaseName(version->GetParentId(), version->GetNameId(), '/', found, base).IsSuccess());
        EXPECT_EQ(found, path);
    }
    // A walk that reads only the name ids reads them whole.
    std::unique_ptr<VersionTableCursor> narrow = versions.NewCursor();
    narrow->ReadOnlyColumns({VersionTableCursor::kNameId});
    int walked = 0;
    for (versions.Scan(*narrow); narrow->IsOK(); ++*narrow, ++walked) {
        EXPECT_EQ(narrow->GetNameId(), narrow->GetNodeId() | kNameIdOfNode) << narrow->ToString();
    }
    EXPECT_EQ(walked, static_cast<int>(StoredNameIds(db.Store(), versions.GetTableName()).size()));

    const uint32_t newNode = view.PathExists("/docs/new.txt");
    const uint32_t docsNode = view.PathExists("/docs");
    uint32_t namesId = 0;
    ASSERT_TRUE(db.common.GenerateUniqueId("names.txt", namesId).IsSuccess());
    for (uint32_t nameId : {0u, docsNode | kNameIdOfNode, namesId, newNode | kNameIdOfNode}) {
        VersionTableCursor* record = versions.NewRecord();
        record->SetNodeId(newNode);
        record->SetNameId(nameId);
        ASSERT_EQ(versions.AddRecord(), kAddRecordAdded) << nameId;
        const uint64_t id = record->GetVersionId();
        VersionTableCursor* row = versions.SearchByVersionId(id, kCompareExact);
        ASSERT_TRUE(row->IsOK()) << nameId;
        EXPECT_EQ(row->GetNameId(), nameId);
        row->SetNodeId(oldNode);
        ASSERT_EQ(row->UpdateRecord(), 0) << nameId;
        row = versions.SearchByVersionId(id, kCompareExact);
        EXPECT_EQ(row->GetNodeId(), oldNode);
        EXPECT_EQ(row->GetNameId(), nameId) << "moved to another node";
    }
}

// ---- A version's size on disk and change time, stored against its size and modification time.

struct TimesAndSizes {
    uint64_t appSize;
    uint32_t diskSize;
    int32_t mtime;
    int32_t ctime;
};

// Equal values, zeros, ones, each against bases of 0, 1 and more, negative and extreme ones.
const std::vector<TimesAndSizes> kTimesAndSizes{
    {1500, 1500, 1700000000, 1700000000}, {1500, 0, 1700000000, 0},       {1500, 1, 1700000000, 1},
    {0, 0, 0, 0},                          {0, 1, 0, 1},                   {0, 1500, 0, -5},
    {1, 0, 1, 0},                          {1, 1, 1, 1},                   {1, 7, 1, 2},
    {1500, 4096, 1700000000, 1700000123}, {uint64_t{1} << 40, UINT32_MAX, -1, INT32_MIN},
    {UINT32_MAX, UINT32_MAX, INT32_MAX, INT32_MAX}, {INT64_MAX, 1, INT32_MIN, 1}};

// The values a version row holds in the file, as a reader of the file sees them.
std::vector<int64_t> StoredTimesAndSizes(IndexStore& store, const std::string& table, uint64_t id,
                                         const std::vector<std::string>& columns) {
    std::vector<int64_t> values;
    for (const std::string& column : columns) {
        int64_t value = 0;
        EXPECT_TRUE(store.QueryInt("SELECT " + column + " FROM " + table + " WHERE id = ?1",
                                   {static_cast<int64_t>(id)}, value).IsSuccess());
        values.push_back(value);
    }
    return values;
}

// Each case is written, read whole and through narrow reads, then has its bases changed alone (by a
// cursor that read only them) and is read again: every read gives what was written. A table made
// now keeps a value equal to its base, or 0, in no bytes; one made before keeps the values as they
// are, under the names it always had.
TEST(VersionRowTest, ASizeOnDiskAndChangeTimeReadAsWrittenInEitherLayout) {
    for (bool madeBefore : {false, true}) {
        SCOPED_TRACE(madeBefore ? "a table made before" : "a table made now");
        TempDir dir;
        std::string table;
        {
            OpenDatabase db(dir.Path());
            table = db.views[0]->GetVersionTable()->GetTableName();
            if (madeBefore) {
                ASSERT_TRUE(db.Store()
                                .Execute("ALTER TABLE " + table + " RENAME COLUMN disk_size_unless_app_size TO disk_size;"
                                         " ALTER TABLE " + table + " RENAME COLUMN ctime_unless_mtime TO ctime;")
                                .IsSuccess());
            }
        }
        IdxTest::OpenedView opened(dir.Path());
        CommonView& common = opened.common;
        VersionTable& versions = *opened.view.GetVersionTable();
        const std::vector<std::string> storedColumns =
            madeBefore ? std::vector<std::string>{"disk_size", "ctime"}
                       : std::vector<std::string>{"disk_size_unless_app_size", "ctime_unless_mtime"};
        const auto expectRead = [&](uint64_t id, const TimesAndSizes& want, const char* when) {
            VersionTableCursor* row = versions.SearchByVersionId(id, kCompareExact);
            ASSERT_TRUE(row->IsOK()) << when;
            EXPECT_EQ(row->GetAppSize(), want.appSize) << when;
            EXPECT_EQ(row->GetDiskSize(), want.diskSize) << when;
            EXPECT_EQ(row->GetMtime(), want.mtime) << when;
            EXPECT_EQ(row->GetCtime(), want.ctime) << when;
            auto narrow = versions.NewCursor();
            narrow->ReadOnlyColumns({VersionTableCursor::kDiskSize, VersionTableCursor::kCtime});
            versions.Search(*narrow, VersionTable::kById, {id}, kCompareExact);
            ASSERT_TRUE(narrow->IsOK()) << when;
            EXPECT_EQ(narrow->GetDiskSize(), want.diskSize) << when;
            EXPECT_EQ(narrow->GetCtime(), want.ctime) << when;
        };
        for (size_t i = 0; i < kTimesAndSizes.size(); ++i) {
            SCOPED_TRACE(i);
            TimesAndSizes values = kTimesAndSizes[i];
            VersionTableCursor* record = versions.NewRecord();
            record->SetNodeId(static_cast<uint32_t>(i + 1));
            record->SetAppSize(values.appSize);
            record->SetDiskSize(values.diskSize);
            record->SetMtime(values.mtime);
            record->SetCtime(values.ctime);
            ASSERT_EQ(versions.AddRecord(), kAddRecordAdded);
            const uint64_t id = record->GetVersionId();
            expectRead(id, values, "added");
            const std::vector<int64_t> stored = StoredTimesAndSizes(*common.GetStore(), table, id, storedColumns);
            if (madeBefore) {
                EXPECT_EQ(stored, (std::vector<int64_t>{values.diskSize, values.ctime}));
            } else {
                // SQLite stores 0 and 1 in no bytes.
                const auto costsNothing = [](int64_t value) { return value == 0 || value == 1; };
                if (values.diskSize == values.appSize || values.diskSize == 0) {
                    EXPECT_TRUE(costsNothing(stored[0]));
                }
                if (values.ctime == values.mtime || values.ctime == 0) {
                    EXPECT_TRUE(costsNothing(stored[1]));
                }
            }

            // A cursor that changes a column the version GUID derives from reads the GUID too.
            auto bases = versions.NewCursor();
            bases->ReadOnlyColumns({VersionTableCursor::kAppSize, VersionTableCursor::kMtime, VersionTableCursor::kGuid});
            versions.Search(*bases, VersionTable::kById, {id}, kCompareExact);
            ASSERT_TRUE(bases->IsOK());
            values.appSize = values.appSize == 1500 ? 1 : 1500;
            values.mtime = values.mtime == 1700000000 ? 1 : 1700000000;
            bases->SetAppSize(values.appSize);
            bases->SetMtime(values.mtime);
            ASSERT_EQ(bases->UpdateRecord(), 0) << versions.GetLastError().AsString();
            expectRead(id, values, "bases changed");
        }
    }
}

// ---- Rows added one after another.

// An insert leaves bound what the row before bound where a column keeps its stored value: each row
// must still read as written, whatever it shares with the row before (every column, all but one,
// values back to an older row's, a value stored against a base that changed, zeros), with an id of
// its own between ids the table gives, and after a rolled-back row.
TEST(VersionRowTest, RowsAddedOneAfterAnotherReadAsWritten) {
    struct Row {
        uint64_t id;  // 0: the table gives the next
        uint32_t node, parent, afile, birth;
        uint64_t appSize;
        uint32_t diskSize;
        int32_t mtime, ctime;
        uint32_t flags;
    };
    const Row first{0, 1, 7, 3, 2, 10, 10, 5, 5, 0};
    const Row rows[] = {
        first,
        {0, 2, 7, 3, 2, 10, 10, 5, 5, 0},
        {0, 2, 7, 3, 2, 10, 10, 5, 5, 0},
        {0, 3, 8, 4, 2, 20, 10, 6, 5, 1},  // the size on disk and change time as before, their bases not
        first,
        {100, 5, 7, 3, 2, 10, 10, 5, 5, 0},
        {0, 6, 7, 3, 2, 10, 10, 5, 5, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0, 6, 7, 3, 2, 10, 10, 5, 5, 0},
    };
    TempDir dir;
    OpenDatabase db(dir.Path());
    VersionTable& versions = *db.views[0]->GetVersionTable();
    const auto add = [&](const Row& row) {
        VersionTableCursor* record = versions.NewRecord();
        if (row.id != 0) record->SetVersionId(row.id);
        record->SetNodeId(row.node);
        record->SetParentId(row.parent);
        record->SetAfileId(row.afile);
        record->SetBirthImage(row.birth);
        record->SetAppSize(row.appSize);
        record->SetDiskSize(row.diskSize);
        record->SetMtime(row.mtime);
        record->SetCtime(row.ctime);
        record->SetFlags(row.flags);
        EXPECT_EQ(versions.AddRecord(), kAddRecordAdded) << versions.GetLastError().AsString();
        return record->GetVersionId();
    };
    std::vector<std::pair<uint64_t, Row>> added;
    for (const Row& row : rows) {
        added.emplace_back(add(row), row);
        if (row.id != 0) {
            EXPECT_EQ(added.back().first, row.id);
        }
        if (added.size() == 5) {
            IndexTransaction unit(db.common.GetStoreShared());
            ASSERT_TRUE(unit.Begin().IsSuccess());
            add({0, 9, 9, 9, 9, 99, 98, 97, 96, 9});
        }
    }
    EXPECT_EQ(added[6].first, 101u);
    for (size_t i = 0; i < added.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& [id, row] = added[i];
        VersionTableCursor* read = versions.SearchByVersionId(id, kCompareExact);
        ASSERT_TRUE(read->IsOK());
        EXPECT_EQ(read->GetNodeId(), row.node);
        EXPECT_EQ(read->GetParentId(), row.parent);
        EXPECT_EQ(read->GetAfileId(), row.afile);
        EXPECT_EQ(read->GetBirthImage(), row.birth);
        EXPECT_EQ(read->GetAppSize(), row.appSize);
        EXPECT_EQ(read->GetDiskSize(), row.diskSize);
        EXPECT_EQ(read->GetMtime(), row.mtime);
        EXPECT_EQ(read->GetCtime(), row.ctime);
        EXPECT_EQ(read->GetFlags(), row.flags);
    }
    int64_t count = 0;
    ASSERT_TRUE(db.Store().QueryInt("SELECT count(*) FROM " + versions.GetTableName(), {}, count).IsSuccess());
    EXPECT_EQ(count, static_cast<int64_t>(added.size()));
}

}  // namespace
}  // namespace I2
