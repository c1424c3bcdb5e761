// A node table brought to another object-GUID rule (here: case folded) by the recomputation of an
// upgrade: a table of whole GUIDs takes the GUIDs the paths give, a table deriving by another rule
// takes the new rule's column and keeps its GUIDs of other origins whole; either way a search by
// the new GUIDs finds the nodes, whether their GUIDs were merged before or not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "indexdb/FSViewObjectGuids.h"
#include "indexdb/NodeObjectGuids.h"
#include "indexdb/VersionGuids.h"
#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::OpenDatabase;
using IdxTest::TempDir;

uint32_t FoundNode(FSView& view, const std::string& guid) {
    NodeTableCursor* cursor = view.GetNodeTable()->SearchByObjectGuid(guid.data(), guid.size(), kCompareExact);
    EXPECT_NE(cursor->GetErrorCode(), kCursorFailed) << view.GetNodeTable()->GetLastError().AsString();
    return cursor->IsOK() ? cursor->GetNodeId() : 0;
}

std::string Folded(const std::string& path) { return PathGuidBytes(path, true, '/'); }
std::string Kept(const std::string& path) { return PathGuidBytes(path, false, '/'); }

TEST(ObjectGuidRecomputationTest, ANodeTableTakesTheNewRuleAndItsNodesAreFoundByIt) {
    const std::string other(16, 'o');
    for (bool whole : {false, true}) {
        for (bool merged : {false, true}) {
            SCOPED_TRACE(std::string(whole ? "whole GUIDs" : "derived by the case-kept rule") +
                         (merged ? ", merged" : ", not merged"));
            TempDir dir;
            OpenDatabase db(dir.Path(), {"V1", "V2"});
            FSView& writer = *db.views[0];
            const std::string table = writer.GetNodeTable()->GetTableName();
            const DbViewProps caseKept(true, '/', false);
            if (whole) {
                ASSERT_TRUE(db.Store()
                                .Execute("ALTER TABLE " + table + " RENAME COLUMN " + NodeGuidColumnName({'/', false}) +
                                         " TO object_guid")
                                .IsSuccess());
                ASSERT_TRUE(writer.close().IsSuccess());
                ASSERT_TRUE(writer.open(dir.Path() + "/V1/C1", caseKept, 1, nullptr).IsSuccess());
            }
            struct Node {
                std::string path;
                std::string guid;
                bool folder;
                uint32_t id = 0;
            };
            std::vector<Node> nodes = {{"/Docs", Kept("/Docs"), true},
                                       {"/Docs/Report.TXT", Kept("/Docs/Report.TXT"), false},
                                       {"/Docs/moved", other, false},
                                       {"/bare", "", false}};
            uint32_t untouched = 0;
            {
                IndexTransaction unit(db.common.GetStoreShared());
                ASSERT_TRUE(unit.Begin().IsSuccess());
                for (Node& node : nodes) {
                    uint32_t parent = 0;
                    bool isNew = false;
                    ASSERT_TRUE(writer.AddNode(1, 1, 100, node.path, "", "", node.guid, "", '/', true, node.folder,
                                               node.id, parent, isNew)
                                    .IsSuccess());
                }
                uint32_t parent = 0;
                bool isNew = false;
                ASSERT_TRUE(db.views[1]->AddNode(1, 1, 100, "/Docs/Report.TXT", "", "", Kept("/Docs/Report.TXT"), "",
                                                 '/', true, false, untouched, parent, isNew)
                                .IsSuccess());
                ASSERT_TRUE(unit.Commit().IsSuccess());
            }
            if (merged) { ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess()); }
            ASSERT_NE(FoundNode(writer, Kept("/Docs/Report.TXT")), 0u);  // the searches learnt the old GUIDs

            for (int run = 0; run < 2; ++run) {  // a second run finds the table in the new rule already
                SCOPED_TRACE(run);
                const KeskError err = ReComputeObjectGuids(writer, '/', false);
                ASSERT_TRUE(err.IsSuccess()) << err.AsString();
            }
            GuidLayout layout;
            ASSERT_TRUE(GuidLayout::Read(db.Store(), kObjectGuidColumn, table, layout).IsSuccess());
            EXPECT_EQ(layout.derived, !whole);
            if (!whole) { EXPECT_TRUE(layout.rule.foldCase); }

            ASSERT_TRUE(writer.close().IsSuccess());
            ASSERT_TRUE(writer.open(dir.Path() + "/V1/C1", DbViewProps(false, '/', false), 1, nullptr).IsSuccess());
            IdxTest::OpenedView reader(dir.Path());  // another connection, opened with other properties
            for (FSView* view : {&writer, &reader.view}) {
                EXPECT_EQ(FoundNode(*view, Folded("/Docs")), nodes[0].id);
                EXPECT_EQ(FoundNode(*view, Folded("/Docs/Report.TXT")), nodes[1].id);
                EXPECT_EQ(FoundNode(*view, Kept("/Docs/Report.TXT")), 0u);
                // A GUID of another origin is kept where the table tells it apart; a table of whole
                // GUIDs cannot, and gives every node the GUID of its path.
                EXPECT_EQ(FoundNode(*view, other), whole ? 0u : nodes[2].id);
                EXPECT_EQ(FoundNode(*view, Folded("/Docs/moved")), whole ? nodes[2].id : 0u);
                EXPECT_FALSE(view->GetNodeTable()->SearchByNodeId(nodes[3].id, kCompareExact)->HasObjectGuid());
                EXPECT_EQ(view->GetNodeTable()->SearchByNodeId(nodes[1].id, kCompareExact)->GetObjectGuid(),
                          Folded("/Docs/Report.TXT"));
            }
            // The other view of the file keeps its rule.
            EXPECT_EQ(FoundNode(*db.views[1], Kept("/Docs/Report.TXT")), untouched);
            // Rows added after the recomputation are found by the new rule too, before and after
            // their merge.
            uint32_t added = 0, parent = 0;
            bool isNew = false;
            {
                IndexTransaction unit(db.common.GetStoreShared());
                ASSERT_TRUE(unit.Begin().IsSuccess());
                ASSERT_TRUE(writer.AddNode(1, 1, 100, "/Docs/Later.txt", "", "", Folded("/Docs/Later.txt"), "", '/',
                                           false, false, added, parent, isNew)
                                .IsSuccess());
                ASSERT_TRUE(unit.Commit().IsSuccess());
            }
            EXPECT_EQ(FoundNode(writer, Folded("/Docs/Later.txt")), added);
            ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
            EXPECT_EQ(FoundNode(writer, Folded("/Docs/Later.txt")), added);
            EXPECT_EQ(FoundNode(writer, Folded("/Docs/Report.TXT")), nodes[1].id);
        }
    }
}

}  // namespace
