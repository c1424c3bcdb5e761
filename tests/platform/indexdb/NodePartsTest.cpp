// A node added with the parent folder and name its caller split off its path lands where the path
// alone puts it: the parts are read as given when whole, and made from the path when one is
// missing or the parent ends in a delimiter.
#include <gtest/gtest.h>

#include <string>

#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::OpenDatabase;
using IdxTest::TempDir;

struct PartsCase {
    const char* path;
    const char* parent;  // as the caller gives it
    const char* base;
    bool isFolder;
    const char* folder;  // the folder the node lands in
    const char* name;    // and its name there
};

TEST(NodePartsTest, GivenPartsPlaceTheNodeWhereItsPathDoes) {
    const PartsCase cases[] = {
        {"/a/x", "/a", "x", false, "/a", "x"},
        {"/a/y", "/a/", "y", false, "/a", "y"},
        {"/a/z", "", "", false, "/a", "z"},
        {"/a/w", "/a", "", false, "/a", "w"},
        {"/a/v", "", "v", false, "/a", "v"},
        {"/top", "/", "top", false, "/", "top"},
        {"/b/c/d", "/b/c", "d", true, "/b/c", "d"},
        {"/b/c/e/", "/b/c", "e", true, "/b/c", "e"},
    };
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    for (const PartsCase& c : cases) {
        SCOPED_TRACE(c.path);
        uint32_t node = 0;
        uint32_t parent = 0;
        bool isNew = false;
        const KeskError err = view.AddNode(1, 1, 100, c.path, c.parent, c.base, "", "", '/', true, c.isFolder, node,
                                           parent, isNew);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_TRUE(isNew);
        EXPECT_EQ(parent, view.DirectoryExists(c.folder));
        NodeTableCursor* found = view.GetNodeTable()->SearchByParentName(parent, c.name, kCompareExact);
        ASSERT_TRUE(found->IsOK());
        EXPECT_EQ(found->GetNodeId(), node);
        if (c.isFolder) {
            std::string folder(c.folder);
            EXPECT_EQ(view.DirectoryExists(folder + "/" + c.name), node);
        }
        // Added again by its path alone, it is the same node.
        uint32_t again = 0;
        uint32_t againParent = 0;
        ASSERT_TRUE(
            view.AddNode(1, 1, 100, c.path, "", "", "", "", '/', true, c.isFolder, again, againParent, isNew).IsSuccess());
        EXPECT_FALSE(isNew);
        EXPECT_EQ(again, node);
        EXPECT_EQ(againParent, parent);
    }
}

}  // namespace
