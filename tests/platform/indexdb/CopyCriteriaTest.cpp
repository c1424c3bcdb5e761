// The selection criteria of a copy into a job's image: which items below which folders are
// carried, at any depth or directly in the folder, alone and combined.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/IndexDbFixture.h"
#include "framework/ActionLogCommands.h"
#include "messages/MessageClasses.h"

using namespace I2;
using namespace IdxTest;
namespace Cmd = I2::ActionLogCommands;

namespace {

// An empty folder stands for the root. Without recursive only the folder's direct children are
// selected, and the folder itself is not selected in either case.
struct Criterion {
    std::string folder;
    bool recursive;
};

struct CopyCase {
    const char* name;
    std::vector<Criterion> criteria;
    std::set<std::string> copied;
};

// Parents come before their children. /ab begins with the same letters as /a without lying below
// it, so a plain prefix comparison would carry too much.
const std::vector<std::string> kPaths = {"/", "/a", "/a/f1", "/a/b", "/a/b/f2", "/a/b/c", "/a/b/c/f3", "/ab", "/ab/f4",
                                         "/g"};

// In the nested case /a/b gives f2 and the folder c, while /a/b/c adds only f3, because a
// selection leaves out its own folder.
const std::vector<CopyCase> kCases = {
    {"whole view (no folder named)", {{"", true}},
     {"/a", "/a/f1", "/a/b", "/a/b/f2", "/a/b/c", "/a/b/c/f3", "/ab", "/ab/f4", "/g"}},
    {"below a folder", {{"/a", true}}, {"/a/f1", "/a/b", "/a/b/f2", "/a/b/c", "/a/b/c/f3"}},
    {"directly in a folder", {{"/a", false}}, {"/a/f1", "/a/b"}},
    {"directly in the root", {{"", false}}, {"/a", "/ab", "/g"}},
    {"a folder named with a trailing delimiter", {{"/a/b/", true}}, {"/a/b/f2", "/a/b/c", "/a/b/c/f3"}},
    {"two selections, one inside the other", {{"/a/b", false}, {"/a/b/c", true}}, {"/a/b/f2", "/a/b/c", "/a/b/c/f3"}},
    {"two disjoint selections", {{"/ab", true}, {"/a/b/c", false}}, {"/ab/f4", "/a/b/c/f3"}},
    {"a folder the view does not hold", {{"/none", true}}, {}},
    {"a file named as the folder", {{"/g", true}}, {}},
};

TEST(CopyCriteriaTest, OnlyTheItemsBelowTheSelectedFoldersAreCarriedIntoTheImage) {
    for (const CopyCase& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        OpenDatabase db(dir.Path());
        FSView& view = *db.views[0];
        for (const std::string& path : kPaths) {
            // A path is added as a folder unless it contains an f or is /g. All are born in image
            // 1, so a birth in image 2 later marks a carried item.
            AddItem(view, path, path != "/g" && path.find('f') == std::string::npos, 1, 100);
        }
        KeskMessageList criteria(Indexing::IdxCommandCopyChildren::kClassHash);
        for (const Criterion& criterion : c.criteria) {
            criteria.add(Cmd::MakeCopyCriterion(criterion.folder, criterion.recursive));
        }
        uint32_t copied = 0;
        ASSERT_TRUE(view.CopySelectedChildren({}, 2, false, &criteria, &copied).IsSuccess());
        std::set<std::string> inImage;
        for (const std::string& path : kPaths) {
            const uint32_t node = view.PathExists(path);
            // Looks downwards from the highest possible order to reach the node's newest version.
            // The search may stop at another node's version, hence the check of the node id.
            VersionTableCursor* newest = view.GetVersionTable()->SearchByNodeOrderBy(node, UINT64_MAX, kCompareNextDown);
            if (newest->IsOK() && newest->GetNodeId() == node && newest->GetBirthImage() == 2) inImage.insert(path);
        }
        EXPECT_EQ(inImage, c.copied);
        // The set would hide an item carried twice, for example by overlapping selections, but the
        // count shows it.
        EXPECT_EQ(copied, c.copied.size());
    }
}

// An empty list means no restriction, not an empty selection. All 10 paths are carried, the root
// among them, whereas the recursive criterion with an empty folder carries 9.
TEST(CopyCriteriaTest, NoCriteriaCarryEveryLiveVersion) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    for (const std::string& path : kPaths) AddItem(view, path, path != "/g" && path.find('f') == std::string::npos);
    uint32_t copied = 0;
    KeskMessageList none(Indexing::IdxCommandCopyChildren::kClassHash);
    ASSERT_TRUE(view.CopySelectedChildren({}, 2, false, &none, &copied).IsSuccess());
    EXPECT_EQ(copied, kPaths.size());
}

}  // namespace
