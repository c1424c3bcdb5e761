// A node added inside a transaction is there for every read that follows, as soon as it is added:
// the table's own searches and walks, the view's lookup of a path, text the store runs or
// prepares, the count and the highest id, whether fewer or more nodes than one write holds were
// added. A node whose (parent, name) another node holds, written or not, is refused when it is
// added, as the name order compares names. A rollback (of the transaction or of a unit inside it)
// leaves none of the nodes added since it began, their ids are given again and their names are
// free. Nodes that cannot be written leave the transaction unable to commit.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::OpenDatabase;
using IdxTest::QueryValue;
using IdxTest::RefuseRowsOf;
using IdxTest::TempDir;

std::string GuidOf(int n) {
    std::string guid(16, '\x3c');
    guid[0] = static_cast<char>(n & 0xff);
    guid[1] = static_cast<char>((n >> 8) & 0xff);
    return guid;
}

struct AddedNode {
    uint32_t id = 0;
    uint32_t parent = 0;
    bool isNew = false;
};

// Adds the node of path (with its folders), as playback does, with object GUID guid.
AddedNode AddPath(FSView& view, const std::string& path, const std::string& guid = {}) {
    AddedNode node;
    KeskError err = view.AddNode(1, 1, 100, path, "", "", guid, "", '/', true, false, node.id, node.parent,
                                 node.isNew);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    return node;
}

// Adds the files /<prefix><i>, i < count, with object GUIDs GuidOf(first + i); their ids, in order.
std::vector<uint32_t> AddFiles(FSView& view, const std::string& prefix, int first, int count) {
    std::vector<uint32_t> ids;
    for (int i = 0; i < count; ++i) {
        ids.push_back(AddPath(view, "/" + prefix + std::to_string(i), GuidOf(first + i)).id);
    }
    return ids;
}

// A fresh database with one file-system view.
struct OneView {
    explicit OneView(bool caseSensitive = true) : db(dir.Path(), {"V1"}, '/', caseSensitive) {}
    TempDir dir;
    OpenDatabase db;
    FSView& view = *db.views[0];
    NodeTable& nodes = *view.GetNodeTable();
    const std::string table = nodes.GetTableName();
};

TEST(AddedNodeVisibilityTest, EveryReadFindsTheNodesJustAdded) {
    // 1500: past the counts at which the table's set of added children grows.
    for (int count : {1, 3, 31, 32, 33, 100, 1500}) {
        SCOPED_TRACE(count);
        OneView fixture;
        IndexTransaction unit(fixture.db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        const std::vector<uint32_t> ids = AddFiles(fixture.view, "f", 0, count);
        ASSERT_EQ(ids.size(), static_cast<size_t>(count));
        for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
        const uint32_t root = ids.front() - 1;
        const std::string lastName = "f" + std::to_string(count - 1);

        // The view's lookup of a path finds its node, not a new one.
        for (int i = 0; i < count; ++i) {
            const AddedNode again = AddPath(fixture.view, "/f" + std::to_string(i));
            EXPECT_FALSE(again.isNew);
            EXPECT_EQ(again.id, ids[static_cast<size_t>(i)]);
        }
        // Text the store prepares.
        const std::string& table = fixture.table;
        EXPECT_EQ(QueryValue(fixture.db, "SELECT count(*) FROM " + table), count + 1);
        EXPECT_EQ(QueryValue(fixture.db, "SELECT max(id) FROM " + table), static_cast<int64_t>(ids.back()));
        EXPECT_EQ(QueryValue(fixture.db, "SELECT id FROM " + table + " WHERE parent = ?1 AND name = 'f' || ?2",
                             {root, count - 1}),
                  static_cast<int64_t>(ids.back()));
        // The table's own reads.
        NodeTable& nodes = fixture.nodes;
        EXPECT_EQ(nodes.GetRecordCount(), static_cast<uint64_t>(count) + 1);
        EXPECT_EQ(nodes.GetHighestRowId(), ids.back());
        NodeTableCursor* found = nodes.SearchByNodeId(ids.back(), kCompareExact);
        ASSERT_TRUE(found->IsOK());
        EXPECT_EQ(found->GetName(), lastName);
        EXPECT_EQ(found->GetParentId(), root);
        found = nodes.SearchByParentName(root, lastName, kCompareExact);
        ASSERT_TRUE(found->IsOK());
        EXPECT_EQ(found->GetNodeId(), ids.back());
        found = nodes.SearchByObjectGuid(GuidOf(count - 1).data(), 16, kCompareExact);
        ASSERT_TRUE(found->IsOK());
        EXPECT_EQ(found->GetNodeId(), ids.back());
        // A walk of the root's children by name, begun before the last one was added.
        auto walk = nodes.NewCursor();
        nodes.Search(*walk, NodeTable::kByParentName, {root}, kCompareFirstPart);
        ASSERT_TRUE(walk->IsOK());
        const uint32_t late = AddPath(fixture.view, "/zz").id;
        uint64_t walked = 0;
        uint32_t last = 0;
        for (; walk->IsOK() && walk->GetParentId() == root; (*walk)++, ++walked) last = walk->GetNodeId();
        EXPECT_EQ(walked, static_cast<uint64_t>(count) + 1);
        EXPECT_EQ(last, late);
        ASSERT_TRUE(unit.Commit().IsSuccess());
        EXPECT_EQ(QueryValue(fixture.db, "SELECT count(*) FROM " + table), count + 2);
    }
}

TEST(AddedNodeVisibilityTest, ANameAnotherNodeHoldsIsRefusedWhenAdded) {
    struct Case {
        bool caseSensitive;
        bool heldByThisTransaction;  // else written by one committed before
        const char* name;            // of a node added beside "/d/f0"
        int result;
    };
    const Case cases[] = {
        {true, true, "f0", kAddRecordKeyExists},   {true, true, "F0", kAddRecordAdded},
        {false, true, "F0", kAddRecordKeyExists},  {true, false, "f0", kAddRecordKeyExists},
        {true, false, "F0", kAddRecordAdded},      {false, false, "F0", kAddRecordKeyExists},
        {false, true, "f1", kAddRecordAdded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.caseSensitive ? " case-sensitive" : " case-insensitive") +
                     (c.heldByThisTransaction ? " held" : " written"));
        OneView fixture(c.caseSensitive);
        auto store = fixture.db.common.GetStoreShared();
        AddedNode first;
        if (!c.heldByThisTransaction) {
            IndexTransaction unit(store);
            ASSERT_TRUE(unit.Begin().IsSuccess());
            first = AddPath(fixture.view, "/d/f0");
            ASSERT_TRUE(unit.Commit().IsSuccess());
        }
        IndexTransaction unit(store);
        ASSERT_TRUE(unit.Begin().IsSuccess());
        if (c.heldByThisTransaction) first = AddPath(fixture.view, "/d/f0");
        AddPath(fixture.view, "/d/g");
        NodeTableCursor* record = fixture.nodes.NewRecord();
        record->SetParentId(first.parent);
        record->SetName(c.name);
        EXPECT_EQ(fixture.nodes.AddRecord(), c.result);
        ASSERT_TRUE(unit.Commit().IsSuccess());
        EXPECT_EQ(
            QueryValue(fixture.db, "SELECT count(*) FROM " + fixture.table + " WHERE parent = ?1", {first.parent}),
            c.result == kAddRecordAdded ? 3 : 2);
    }
}

TEST(AddedNodeVisibilityTest, ASearchByParentAndNameFindsTheNodeHeldUnderThatKey) {
    // Held: /d/f0 and /d/f1, then /e/g0 (the children of /d and /e, and /e itself).
    struct Case {
        bool caseSensitive;
        const char* folder;  // whose node is the search's parent
        const char* name;
        const char* found;   // the path of the node found; null for none
    };
    const Case cases[] = {
        {true, "/d", "f1", "/d/f1"},   {true, "/e", "g0", "/e/g0"},    {false, "/d", "F1", "/d/f1"},
        {false, "/e", "G0", "/e/g0"},  {true, "/d", "F1", nullptr},    {true, "/d", "g0", nullptr},
        {true, "/e", "f1", nullptr},   {false, "/e", "f0", nullptr},   {true, "/", "e", "/e"},
        {false, "/", "E", "/e"},       {true, "/", "f1", nullptr},     {false, "/d", "f", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " " + c.name + (c.caseSensitive ? " case-sensitive" : " case-insensitive"));
        OneView fixture(c.caseSensitive);
        IndexTransaction unit(fixture.db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        std::map<std::string, AddedNode> added;
        for (const char* path : {"/d/f0", "/d/f1", "/e/g0"}) added[path] = AddPath(fixture.view, path);
        const uint32_t root = added["/d/f0"].parent - 1;
        added["/"] = AddedNode{root, 0, false};
        added["/d"] = AddedNode{added["/d/f0"].parent, root, false};
        added["/e"] = AddedNode{added["/e/g0"].parent, root, false};
        NodeTableCursor* found = fixture.nodes.SearchByParentName(added[c.folder].id, c.name, kCompareExact);
        if (c.found == nullptr) {
            EXPECT_FALSE(found->IsOK());
        } else {
            ASSERT_TRUE(found->IsOK());
            EXPECT_EQ(found->GetNodeId(), added[c.found].id);
        }
        ASSERT_TRUE(unit.Commit().IsSuccess());
        EXPECT_EQ(QueryValue(fixture.db, "SELECT count(*) FROM " + fixture.table), 6);
    }
}

TEST(AddedNodeVisibilityTest, ANameASearchFoundFreeIsTakenOnceByTheNodesAddedAfter) {
    // A search that finds no node under a key leaves the key free for the next node added, held
    // back with the others; that node, or a later one, takes it, and every node after is refused.
    struct Case {
        bool caseSensitive;
        std::vector<const char*> added;  // names added under /d after the search for "x"
        std::vector<int> results;
    };
    const Case cases[] = {
        {true, {"x", "x"}, {kAddRecordAdded, kAddRecordKeyExists}},
        {false, {"x", "X"}, {kAddRecordAdded, kAddRecordKeyExists}},
        {true, {"x", "X"}, {kAddRecordAdded, kAddRecordAdded}},
        {true, {"y", "x", "x"}, {kAddRecordAdded, kAddRecordAdded, kAddRecordKeyExists}},
        {false, {"X", "y", "x"}, {kAddRecordAdded, kAddRecordAdded, kAddRecordKeyExists}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.caseSensitive ? "case-sensitive" : "case-insensitive") + ", " +
                     std::to_string(c.added.size()) + " added, first " + c.added.front());
        OneView fixture(c.caseSensitive);
        IndexTransaction unit(fixture.db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        const AddedNode sibling = AddPath(fixture.view, "/d/a");
        EXPECT_FALSE(fixture.nodes.SearchByParentName(sibling.parent, "x", kCompareExact)->IsOK());
        int taken = 1;
        for (size_t i = 0; i < c.added.size(); ++i) {
            SCOPED_TRACE(i);
            NodeTableCursor* record = fixture.nodes.NewRecord();
            record->SetParentId(sibling.parent);
            record->SetName(c.added[i]);
            EXPECT_EQ(fixture.nodes.AddRecord(), c.results[i]);
            if (c.results[i] == kAddRecordAdded) ++taken;
        }
        ASSERT_TRUE(unit.Commit().IsSuccess());
        EXPECT_EQ(
            QueryValue(fixture.db, "SELECT count(*) FROM " + fixture.table + " WHERE parent = ?1", {sibling.parent}),
            taken);
    }
}

TEST(AddedNodeVisibilityTest, ARollbackLeavesNoneOfTheNodesAddedSinceItsStart) {
    OneView fixture;
    OpenDatabase& db = fixture.db;
    {
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        AddFiles(fixture.view, "gone", 0, 5);
    }  // rolled back
    EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + fixture.table), 0);
    EXPECT_FALSE(fixture.nodes.SearchByObjectGuid(GuidOf(0).data(), 16, kCompareExact)->IsOK());

    IndexTransaction unit(db.common.GetStoreShared());
    ASSERT_TRUE(unit.Begin().IsSuccess());
    const std::vector<uint32_t> kept = AddFiles(fixture.view, "kept", 100, 4);
    EXPECT_EQ(kept.front(), 2u);  // after the root
    {
        IndexTransaction inner(db.common.GetStoreShared());
        ASSERT_TRUE(inner.Begin().IsSuccess());
        AddFiles(fixture.view, "undone", 200, 40);
        AddPath(fixture.view, "/undone-folder/child");
    }  // rolled back to its start
    EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + fixture.table), 5);
    EXPECT_FALSE(fixture.nodes.SearchByObjectGuid(GuidOf(200).data(), 16, kCompareExact)->IsOK());
    EXPECT_FALSE(fixture.nodes.SearchByParentName(kept.front() - 1, "undone0", kCompareExact)->IsOK());
    EXPECT_FALSE(AddPath(fixture.view, "/kept3").isNew);
    const AddedNode again = AddPath(fixture.view, "/undone0");
    EXPECT_TRUE(again.isNew);
    EXPECT_EQ(again.id, kept.back() + 1);
    const AddedNode child = AddPath(fixture.view, "/undone-folder/child");
    EXPECT_TRUE(child.isNew);
    EXPECT_EQ(child.parent, again.id + 1);
    ASSERT_TRUE(unit.Commit().IsSuccess());
    EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + fixture.table), 8);
    for (int guid : {100, 103}) {
        EXPECT_TRUE(fixture.nodes.SearchByObjectGuid(GuidOf(guid).data(), 16, kCompareExact)->IsOK()) << guid;
    }
}

TEST(AddedNodeVisibilityTest, NodesThatCannotBeWrittenFailTheCommit) {
    OneView fixture;
    OpenDatabase& db = fixture.db;
    {
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        AddFiles(fixture.view, "f", 0, 3);
        // Refused by SQLite from now on: its next write of nodes fails.
        RefuseRowsOf(db, fixture.table);
        const KeskError err = unit.Commit();
        EXPECT_TRUE(err.IsError());
        EXPECT_NE(err.GetText().find("refused"), std::string::npos) << err.GetText();
    }
    // The rollback took the trigger with it: the table takes nodes again.
    EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + fixture.table), 0);
    IndexTransaction unit(db.common.GetStoreShared());
    ASSERT_TRUE(unit.Begin().IsSuccess());
    EXPECT_EQ(AddFiles(fixture.view, "again", 10, 2).front(), 2u);
    ASSERT_TRUE(unit.Commit().IsSuccess());
    EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + fixture.table), 3);
}

}  // namespace
