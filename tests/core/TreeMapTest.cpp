/*
 * Exercises TreeMap, which keeps TreeNode objects by numeric id. CheckAdd returns the node of an
 * id and creates it when absent, Add hands over a node the caller made, and Get only looks up.
 * Nodes the tree accepted are freed with it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/TreeMap.h"
#include "indexdb/ResultSet.h"

namespace I2 {
namespace {

TEST(TreeMapTest, LookupsFindOnlyWhatWasAdded) {
    TreeMap tree;
    EXPECT_EQ(tree.Get(7), nullptr);
    EXPECT_EQ(tree.size(), 0u);

    TreeNode* made = tree.CheckAdd(7);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->nodeId, 7u);
    EXPECT_EQ(made->parent, nullptr);
    EXPECT_EQ(made->cache.GetTotalSize(), 0u);
    EXPECT_EQ(tree.CheckAdd(7), made);
    EXPECT_EQ(tree.Get(7), made);
    EXPECT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree.Get(8), nullptr);
}

TEST(TreeMapTest, AddKeepsTheFirstNodeOfAnId) {
    TreeMap tree;
    auto* first = new TreeNode(3);
    ASSERT_TRUE(tree.Add(3, first));
    TreeNode second(3);  // stays the caller's: the tree refuses it
    EXPECT_FALSE(tree.Add(3, &second));
    EXPECT_EQ(tree.Get(3), first);
    EXPECT_EQ(tree.size(), 1u);
}

TEST(TreeMapTest, IteratesInAscendingNodeIdAndSumsSizes) {
    TreeMap tree;
    // The ids go in unsorted, so the ascending order expected below cannot be mere insertion
    // order.
    for (unsigned id : {40u, 2u, 17u, 9u}) tree.CheckAdd(id)->cache.ownSize = id;
    TreeNode* root = tree.Get(2);
    tree.Get(9)->parent = root;
    // Node 9 totals 9, stored by hand as the root's subtree size; with the root's own 2 that gives
    // 11.
    root->cache.subtreeSize = tree.Get(9)->cache.GetTotalSize();

    std::vector<unsigned> order;
    for (const auto& [id, node] : tree.GetTree()) order.push_back(id);
    EXPECT_EQ(order, (std::vector<unsigned>{2, 9, 17, 40}));
    EXPECT_EQ(root->cache.GetTotalSize(), 11u);
}

// Run under the address sanitizer: every node and every result set a node holds must be freed.
TEST(TreeMapTest, DestroyingTheTreeFreesNodesAndTheirResultSets) {
    auto tree = std::make_unique<TreeMap>();
    tree->CheckAdd(1)->cache.resultSet = new ResultSet();
    // CheckAdd finds node 1 again, so 42 lands in the result set just attached.
    tree->CheckAdd(1)->cache.resultSet->Add(42);
    tree->CheckAdd(2);
    tree->Add(5, new TreeNode(5));
    tree.reset();
    SUCCEED();
}

}  // namespace
}  // namespace I2
