// The agent's walk of a real tree: every item comes once, in the order of an ItemMap (the order
// the job's writer compares with the previous job's items in), whatever the names that sort
// around the path's slash; a walk told to stop hands on nothing more.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BackupAgent.h"
#include "support/ActionLogFixture.h"

namespace {

namespace fs = std::filesystem;

class TreeWalkTest : public ::testing::Test {
protected:
    // Folders and files whose names share a prefix and go on with characters below and above the
    // slash, so that a folder's contents sort after siblings that follow the folder itself.
    void SetUp() override {
        for (const char* folder : {"b", "b-x", "b.d", "b/inner", "b-x/inner", "c", "a b"}) {
            fs::create_directories(Root() + "/" + folder);
        }
        for (const char* file : {"b!", "b x", "b0", "b/inner/z", "b/a", "b-x/inner/y", "b-x.txt", "a b/f", "c/b"}) {
            std::ofstream(Root() + "/" + file) << file;
        }
        fs::create_symlink("b/inner", Root() + "/b-link");
        // Enough folders, two deep, that the reader threads read ahead while the walk hands on.
        for (int i = 0; i < 24; ++i) {
            const std::string folder = Root() + "/many/f" + std::to_string(i) + "/g";
            fs::create_directories(folder);
            std::ofstream(folder + "/file") << i;
        }
    }

    std::string Root() const { return m_scratch.path(); }

    // The tree as it is on disk, root included, links not followed.
    std::vector<std::string> OnDisk() const {
        std::vector<std::string> paths{Root()};
        for (auto it = fs::recursive_directory_iterator(Root()); it != fs::recursive_directory_iterator(); ++it) {
            paths.push_back(it->path().string());
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    IdxTest::ScratchDirectory m_scratch{"tree-walk"};
};

TEST_F(TreeWalkTest, ItsItemsComeOnceInPathOrder) {
    IdxHost::TreeScan scan;
    std::vector<std::string> handed;
    const IdxHost::ItemFound found = [&handed](std::string&& path, IdxHost::ItemState&&) {
        handed.push_back(std::move(path));
        return true;
    };
    ASSERT_TRUE(IdxHost::WalkTree(Root(), scan, found, nullptr, nullptr).IsSuccess());
    EXPECT_TRUE(scan.problems.empty());
    // Sorted and equal to the sorted tree: each item once, in the map's order.
    EXPECT_EQ(handed, OnDisk());
}

TEST_F(TreeWalkTest, AWalkToldToStopHandsOnNothingMore) {
    IdxHost::TreeScan scan;
    size_t handed = 0;
    const IdxHost::ItemFound found = [&handed](std::string&&, IdxHost::ItemState&&) { return ++handed < 4; };
    ASSERT_TRUE(IdxHost::WalkTree(Root(), scan, found, nullptr, nullptr).IsSuccess());
    EXPECT_EQ(handed, 4u);
}

}  // namespace
