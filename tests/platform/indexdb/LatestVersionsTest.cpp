// The latest versions of many nodes read together are the ones each node's own look-up gives:
// the version of the highest backup time, of the highest id among equal times, whatever order
// the versions were added in; a node without a version adds none.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/AgentVersions.h"
#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::OpenDatabase;
using IdxTest::TempDir;

TEST(LatestVersionsTest, ReadTogetherTheyAreEachNodesOwn) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    VersionTable& table = *view.GetVersionTable();
    uint32_t image = 0;
    ASSERT_TRUE(db.common.GetOrCreateImage(IdxTest::kAgentJob, 1, 4, 100, "", image).IsSuccess());

    struct Added {
        const char* path;
        uint64_t orderBy;
    };
    // The latest of /d/a is its second version; /d/b's versions share a time.
    const Added added[] = {{"/d/a", 100}, {"/d/a", 300}, {"/d/b", 100}, {"/d/a", 200},
                           {"/d/b", 100}, {"/d/c", 50},  {"/e/f", 70}};
    std::map<std::string, uint32_t> nodeOf;
    uint64_t size = 0;
    for (const Added& version : added) {
        // Sizes of their own: versions of one path and size would share a GUID.
        const uint64_t id = IdxTest::AddAgentVersionOf(view, image, version.path, ++size, 0);
        ASSERT_NE(id, 0u);
        VersionTableCursor* row = table.SearchByVersionId(id, kCompareExact);
        ASSERT_TRUE(row->IsOK());
        row->SetOrderBy(version.orderBy);
        ASSERT_EQ(row->UpdateRecord(), 0) << table.GetLastError().AsString();
        nodeOf[version.path] = table.SearchByVersionId(id, kCompareExact)->GetNodeId();
    }
    // Each node's own look-up, against the look-up of all of them.
    const auto expectEachNodesOwn = [&](std::vector<int64_t> nodes, size_t withVersions) {
        std::sort(nodes.begin(), nodes.end());
        std::vector<uint64_t> wanted;
        for (int64_t node : nodes) {
            const uint64_t latest = view.GetLatestVersion(static_cast<uint32_t>(node), UINT64_MAX);
            if (latest != 0) wanted.push_back(latest);
        }
        ASSERT_EQ(wanted.size(), withVersions);
        std::vector<uint64_t> latest;
        ASSERT_TRUE(view.GetLatestVersions(nodes, latest).IsSuccess());
        std::sort(latest.begin(), latest.end());
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(latest, wanted);
    };
    EXPECT_EQ(table.SearchByVersionId(view.GetLatestVersion(nodeOf["/d/a"], UINT64_MAX), kCompareExact)->GetOrderBy(),
              300u);
    {
        SCOPED_TRACE("a few nodes");
        std::vector<int64_t> nodes;
        for (const auto& [path, node] : nodeOf) nodes.push_back(node);
        nodes.push_back(900000);  // no such node
        expectEachNodesOwn(nodes, nodeOf.size());
    }
    {
        // The files of one folder, made together: nodes in runs of consecutive ids.
        SCOPED_TRACE("a folder of many");
        std::vector<int64_t> nodes;
        for (int file = 0; file < 40; ++file) {
            const std::string path = "/many/f" + std::to_string(file);
            for (uint64_t orderBy : {200u, 300u + file % 3, 100u}) {
                const uint64_t id = IdxTest::AddAgentVersionOf(view, image, path, ++size, 0);
                ASSERT_NE(id, 0u);
                VersionTableCursor* row = table.SearchByVersionId(id, kCompareExact);
                ASSERT_TRUE(row->IsOK());
                row->SetOrderBy(orderBy);
                ASSERT_EQ(row->UpdateRecord(), 0) << table.GetLastError().AsString();
                nodes.push_back(table.SearchByVersionId(id, kCompareExact)->GetNodeId());
            }
        }
        nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
        expectEachNodesOwn(nodes, 40);
    }

    std::vector<uint64_t> latest;
    ASSERT_TRUE(view.GetLatestVersions({}, latest).IsSuccess());
    EXPECT_TRUE(latest.empty());
}

}  // namespace
