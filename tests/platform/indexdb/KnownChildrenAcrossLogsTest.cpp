// The logs of one job are played one transaction each, on one connection: what a view knows of the
// children it added in one log (that a name under a folder it made is still free) serves the next
// log too, but only while that knowledge is true of the rows. Whatever came between two logs (a
// write by another connection, another view object of the same connection, a rolled-back log, a
// crash and a fresh open), the next log finds every node that is there, adds each name once, and
// answers new names under the job's own folders without a search when nothing came between.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "indexdb/AddedChildren.h"

#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::OpenDatabase;
using IdxTest::OpenedView;
using IdxTest::QueryValue;
using IdxTest::TempDir;

struct AddedNode {
    uint32_t id = 0;
    uint32_t parent = 0;
    bool isNew = false;
};

// Adds the node of path (with its folders), as playback does.
AddedNode AddPath(FSView& view, const std::string& path) {
    AddedNode node;
    KeskError err = view.AddNode(1, 1, 100, path, "", "", "", "", '/', true, false, node.id, node.parent, node.isNew);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    return node;
}

// Adds paths in one transaction of store, committed or rolled back.
void PlayLog(const std::shared_ptr<IndexStore>& store, FSView& view, std::initializer_list<const char*> paths,
             bool commit = true) {
    IndexTransaction unit(store);
    ASSERT_TRUE(unit.Begin().IsSuccess());
    for (const char* path : paths) AddPath(view, path);
    if (commit) {
        ASSERT_TRUE(unit.Commit().IsSuccess());
    }
}

enum class Between {
    kNothing,                 // the next log follows at once
    kOtherConnectionAdds,     // another connection (another job, a restore's change) adds /d/x
    kOtherViewObjectAdds,     // another view object on the same connection adds /d/x
    kOtherConnectionElsewhere,  // another connection adds a node under another folder
    kLogRolledBack,           // a log adding /d/x and the folder /d/e/ is rolled back, then played again
    kReopenedAfterCrash,      // a log adding /d/x never commits (a crash); the job goes on from a fresh open
};

TEST(KnownChildrenAcrossLogsTest, TheNextLogFindsEveryNodeThatIsThere) {
    struct Case {
        const char* name;
        Between between;
        bool xThereBefore;      // /d/x is there when the next log begins
        bool answersUnsearched;  // a new name under /d is known free in the next log without a search
    };
    const Case cases[] = {
        {"nothing between", Between::kNothing, false, true},
        {"another connection adds the same child", Between::kOtherConnectionAdds, true, false},
        {"another view object of the connection adds it", Between::kOtherViewObjectAdds, true, false},
        {"another connection adds elsewhere", Between::kOtherConnectionElsewhere, false, false},
        {"a log rolled back and played again", Between::kLogRolledBack, true, false},
        {"resumed after a crash", Between::kReopenedAfterCrash, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto db = std::make_unique<OpenDatabase>(dir.Path());
        FSView* view = db->views[0].get();
        auto store = db->common.GetStoreShared();
        PlayLog(store, *view, {"/d/a", "/d/b"});
        const uint32_t folder = AddPath(*view, "/d/b").parent;  // outside a transaction: found, not added
        std::optional<uint32_t> xBefore;

        switch (c.between) {
            case Between::kNothing:
                break;
            case Between::kOtherConnectionAdds:
            case Between::kOtherConnectionElsewhere: {
                OpenedView other(dir.Path());
                ASSERT_NE(other.common.GetStore(), store.get());
                const bool same = c.between == Between::kOtherConnectionAdds;
                IndexTransaction unit(other.common.GetStoreShared());
                ASSERT_TRUE(unit.Begin().IsSuccess());
                const AddedNode added = AddPath(other.view, same ? "/d/x" : "/other/x");
                ASSERT_TRUE(unit.Commit().IsSuccess());
                if (same) xBefore = added.id;
                break;
            }
            case Between::kOtherViewObjectAdds: {
                FSView second;
                second.SetCommonView(&db->common);
                ASSERT_TRUE(second.open(dir.Path() + "/V1/C1", DbViewProps(true, '/', false), 1, nullptr).IsSuccess());
                ASSERT_EQ(second.GetStore(), store.get());
                IndexTransaction unit(store);
                ASSERT_TRUE(unit.Begin().IsSuccess());
                xBefore = AddPath(second, "/d/x").id;
                ASSERT_TRUE(unit.Commit().IsSuccess());
                break;
            }
            case Between::kLogRolledBack:
                PlayLog(store, *view, {"/d/x", "/d/e/f"}, false);
                PlayLog(store, *view, {"/d/x", "/d/e/f"});
                xBefore = AddPath(*view, "/d/x").id;
                break;
            case Between::kReopenedAfterCrash: {
                {
                    IndexTransaction cut(store);
                    ASSERT_TRUE(cut.Begin().IsSuccess());
                    AddPath(*view, "/d/x");
                }  // never committed, as when the process dies
                store.reset();
                db.reset();
                db = std::make_unique<OpenDatabase>(dir.Path());
                view = db->views[0].get();
                store = db->common.GetStoreShared();
                break;
            }
        }
        ASSERT_EQ(xBefore.has_value(), c.xThereBefore);

        IndexTransaction unit(store);
        ASSERT_TRUE(unit.Begin().IsSuccess());
        EXPECT_EQ(view->GetNodeTable()->IsKnownAbsent(folder, "y"), c.answersUnsearched);
        EXPECT_FALSE(view->GetNodeTable()->IsKnownAbsent(folder, "a"));
        const AddedNode x = AddPath(*view, "/d/x");
        EXPECT_EQ(x.isNew, !c.xThereBefore);
        if (xBefore) {
            EXPECT_EQ(x.id, *xBefore);
        }
        EXPECT_EQ(x.parent, folder);
        EXPECT_FALSE(AddPath(*view, "/d/a").isNew);
        EXPECT_TRUE(AddPath(*view, "/d/y").isNew);
        EXPECT_FALSE(view->GetNodeTable()->IsKnownAbsent(folder, "y"));
        ASSERT_TRUE(unit.Commit().IsSuccess());

        const std::string& table = view->GetNodeTable()->GetTableName();
        for (const char* name : {"a", "x", "y"}) {
            EXPECT_EQ(QueryValue(*db, "SELECT count(*) FROM " + table + " WHERE parent = ?1 AND name = '" + name + "'",
                                 {folder}),
                      1)
                << name;
        }
    }
}

// Within one log, an answer that a name is free lasts only until the next node written: by the same
// view, or by another view object of the connection, which shares the table's rows.
TEST(KnownChildrenAcrossLogsTest, ANameKnownFreeIsTakenByTheNextWriteOfIt) {
    for (const bool bySecondView : {false, true}) {
        SCOPED_TRACE(bySecondView ? "added by another view object" : "added by the same view");
        TempDir dir;
        OpenDatabase db(dir.Path());
        FSView& view = *db.views[0];
        auto store = db.common.GetStoreShared();
        PlayLog(store, view, {"/d/a"});
        FSView second;
        second.SetCommonView(&db.common);
        ASSERT_TRUE(second.open(dir.Path() + "/V1/C1", DbViewProps(true, '/', false), 1, nullptr).IsSuccess());
        ASSERT_EQ(second.GetStore(), store.get());

        IndexTransaction unit(store);
        ASSERT_TRUE(unit.Begin().IsSuccess());
        const uint32_t folder = AddPath(view, "/d/b").parent;
        ASSERT_TRUE(view.GetNodeTable()->IsKnownAbsent(folder, "y"));
        const AddedNode y = AddPath(bySecondView ? second : view, "/d/y");
        ASSERT_TRUE(y.isNew);
        EXPECT_FALSE(view.GetNodeTable()->IsKnownAbsent(folder, "y"));
        EXPECT_FALSE(view.GetNodeTable()->IsKnownAbsent(folder, "Y"));  // as the name order compares names
        const AddedNode again = AddPath(view, "/d/y");
        EXPECT_FALSE(again.isNew);
        EXPECT_EQ(again.id, y.id);
        ASSERT_TRUE(unit.Commit().IsSuccess());
        EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + view.GetNodeTable()->GetTableName() +
                                     " WHERE parent = ?1 AND name = 'y'",
                             {folder}),
                  1);
    }
}

// A job of many items outgrows a generation of kept hashes several times: no child it added is
// ever taken for free, and a folder made among the last generation's worth of nodes still answers
// new names without a search.
TEST(KnownChildrenAcrossLogsTest, NoChildIsLostWhenTheKeptHashesMoveOn) {
    AddedChildren known;
    const uint64_t lineage = 7;
    uint64_t writes = 0;
    int64_t lastId = 0;
    struct Child {
        int64_t id;
        int64_t parent;
        std::string name;
    };
    std::vector<Child> added;
    auto add = [&](int64_t parent, const std::string& name) {
        known.NoteAdded(lineage, ++writes, ++lastId, parent, name);
        added.push_back({lastId, parent, name});
        return lastId;
    };
    const int64_t root = add(0, "root");
    int64_t folder = 0;
    for (size_t i = 0; added.size() < AddedChildren::kMostKept * 3 + 500; ++i) {
        if (i % 1000 == 0) {
            folder = add(root, "d" + std::to_string(i));
        } else {
            add(folder, "f" + std::to_string(i));
        }
    }

    size_t takenForFree = 0;
    for (const Child& child : added) {
        if (known.IsKnownAbsent(lineage, writes, static_cast<uint32_t>(child.parent), child.name)) ++takenForFree;
    }
    EXPECT_EQ(takenForFree, 0u);
    EXPECT_TRUE(known.IsKnownAbsent(lineage, writes, static_cast<uint32_t>(folder), "new"));
    const Child& recent = added[added.size() - AddedChildren::kMostKept / 2];
    const int64_t recentFolder = recent.parent == root ? recent.id : recent.parent;
    EXPECT_TRUE(known.IsKnownAbsent(lineage, writes, static_cast<uint32_t>(recentFolder), "new"));
    EXPECT_FALSE(known.IsKnownAbsent(lineage, writes, static_cast<uint32_t>(root), "new"));
}

}  // namespace
