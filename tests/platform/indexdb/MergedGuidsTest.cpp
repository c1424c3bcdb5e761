// The searches by version GUID and by object GUID find the lowest row of each GUID, as a scan of
// the rows says, through a view's life of merges: full jobs, small jobs that wait and then merge,
// rows far apart, GUIDs whose keys clash, a node given its GUID once merged, a merge rolled back,
// for the writer, a reader sharing its set, a connection of its own searching while the merge's
// transaction is open, and one opened afresh. Files made now keep their merged keys in blocks;
// files made before in a table of pairs, and go on with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "indexdb/GuidKeyBlocks.h"
#include "indexdb/VersionGuids.h"
#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::OpenDatabase;
using IdxTest::TempDir;
using Reader = IdxTest::OpenedView;

// The lowest row of each GUID of table, by a scan of its rows.
std::map<std::string, uint64_t> LowestRowOfEachGuid(IndexStore& store, const GuidColumn& column,
                                                    const std::string& table) {
    GuidLayout layout;
    EXPECT_TRUE(GuidLayout::Read(store, column, table, layout).IsSuccess());
    std::map<std::string, uint64_t> lowest;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_TRUE(store.Prepare("SELECT id, " + layout.Expression(column, table, table) + " FROM " + table +
                                  " ORDER BY id",
                              stmt)
                    .IsSuccess());
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
        if (sqlite3_column_bytes(stmt, 1) != 16) continue;
        const std::string guid(static_cast<const char*>(sqlite3_column_blob(stmt, 1)), 16);
        lowest.emplace(guid, static_cast<uint64_t>(sqlite3_column_int64(stmt, 0)));
    }
    if (stmt != nullptr) sqlite3_reset(stmt);
    return lowest;
}

struct Kind {
    const char* name;
    const GuidColumn& column;
};

uint64_t FoundIn(FSView& view, const GuidColumn& column, const std::string& guid) {
    if (&column == &kVersionGuidColumn) {
        VersionTableCursor* cursor = view.GetVersionTable()->SearchByVersionGuid(guid.data(), guid.size(), kCompareExact);
        EXPECT_NE(cursor->GetErrorCode(), kCursorFailed);
        return cursor->IsOK() ? cursor->GetVersionId() : 0;
    }
    NodeTableCursor* cursor = view.GetNodeTable()->SearchByObjectGuid(guid.data(), guid.size(), kCompareExact);
    EXPECT_NE(cursor->GetErrorCode(), kCursorFailed);
    return cursor->IsOK() ? cursor->GetNodeId() : 0;
}

TEST(MergedGuidsTest, EveryGuidFindsItsLowestRowThroughAViewsMerges) {
    enum class Act {
        kJob,             // rows of new GUIDs (and of GUIDs whose keys clash), then the commit's merge
        kFarRowsThenJob,  // a row far above the others first
        kRolledBackMerge, // rows, then a merge whose transaction is rolled back, then one committed
        kGuidGivenLater,  // (nodes) a merged node written without a GUID is given one
    };
    struct Step {
        const char* name;
        Act act;
        int rows;
    };
    const Step steps[] = {
        {"a full job", Act::kJob, 1000},
        {"a second full job", Act::kJob, 1000},
        {"a small job, left to wait", Act::kJob, 80},
        {"another, still waiting", Act::kJob, 80},
        {"a third, merged with the two before", Act::kJob, 150},
        {"rows far above the others", Act::kFarRowsThenJob, 20},
        {"a merge rolled back", Act::kRolledBackMerge, 100},
        {"a GUID given to a merged node", Act::kGuidGivenLater, 1},
    };
    const Kind kinds[] = {{"versions", kVersionGuidColumn}, {"nodes", kObjectGuidColumn}};
    const auto clashing = IdxTest::PairsSharingAKey(4, 29);
    for (const bool older : {false, true}) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(older ? "a file made before the blocks, " : "a file made now, ") + kind.name);
            TempDir dir;
            OpenDatabase db(dir.Path());
            if (older) IdxTest::DropGuidKeyBlocks(db);
            FSView& writer = *db.views[0];
            Reader sharing(dir.Path(), writer.GetViewCache());
            Reader alone(dir.Path(), nullptr);
            const bool versions = &kind.column == &kVersionGuidColumn;
            const std::string table =
                versions ? writer.GetVersionTable()->GetTableName() : writer.GetNodeTable()->GetTableName();
            std::mt19937_64 random(41);
            const auto randomGuid = [&] {
                std::string guid(16, '\0');
                for (char& byte : guid) byte = static_cast<char>(random());
                return guid;
            };
            int paths = 0;
            const auto add = [&](const std::string& guid) -> uint64_t {
                const std::string path = "/d" + std::to_string(paths % 7) + "/p" + std::to_string(paths);
                ++paths;
                if (versions) return IdxTest::AddItem(writer, path, false, 1, 100, guid);
                uint32_t node = 0, parent = 0;
                bool isNew = false;
                EXPECT_TRUE(
                    writer.AddNode(1, 1, 100, path, "", "", guid, "", '/', true, false, node, parent, isNew).IsSuccess());
                return node;
            };
            // Each job writes the first GUID of a clashing pair, and the second of the pair before:
            // a key of a merged GUID and of an unmerged one, then of two merged ones.
            size_t clashes = 0;
            const auto addRows = [&](int rows) {
                IndexTransaction log(db.common.GetStoreShared());
                ASSERT_TRUE(log.Begin().IsSuccess());
                for (int i = 0; i < rows; ++i) add(randomGuid());
                if (clashes > 0 && clashes <= clashing.size()) add(clashing[clashes - 1].second);
                if (clashes < clashing.size()) add(clashing[clashes].first);
                // A node may carry a GUID a lower node has: more rows of one key than a block holds.
                if (!versions && clashes == 0) {
                    for (int i = 0; i < 1000; ++i) add(clashing[0].first);
                }
                ++clashes;
                ASSERT_TRUE(log.Commit().IsSuccess());
            };
            // Each stride-th GUID of expected finds its row; 20 GUIDs never written find none.
            const auto expectEach = [&](FSView& view, const std::map<std::string, uint64_t>& expected, size_t stride,
                                        const char* who) {
                size_t at = 0;
                for (const auto& [guid, row] : expected) {
                    if (at++ % stride == 0) {
                        ASSERT_EQ(FoundIn(view, kind.column, guid), row) << who;
                    }
                }
                for (const auto& pair : clashing) {
                    for (const std::string& guid : {pair.first, pair.second}) {
                        const auto found = expected.find(guid);
                        ASSERT_EQ(FoundIn(view, kind.column, guid), found == expected.end() ? 0 : found->second) << who;
                    }
                }
                for (int i = 0; i < 20; ++i) ASSERT_EQ(FoundIn(view, kind.column, randomGuid()), 0u) << who;
            };
            // A job's commit merges where due; the other steps merge whatever the share.
            const auto merge = [&](bool whereDue, bool commit, const std::map<std::string, uint64_t>& expected) {
                IndexTransaction unit(db.common.GetStoreShared());
                ASSERT_TRUE(unit.Begin().IsSuccess());
                ASSERT_TRUE((whereDue ? RowGuidSet::MergeWhereDue(db.Store()) : RowGuidSet::MergeAll(db.Store()))
                                .IsSuccess());
                // Searched while the merge's transaction is open: by the writer, and by a
                // connection of its own, which reads the file as it was before the merge.
                expectEach(writer, expected, 7, "during, the writer");
                expectEach(alone.view, expected, 1, "during, a connection of its own");
                if (commit) {
                    ASSERT_TRUE(unit.Commit().IsSuccess());
                }
            };
            const auto expectFound = [&](const std::map<std::string, uint64_t>& expected) {
                Reader afresh(dir.Path(), nullptr);
                expectEach(writer, expected, 3, "the writer");
                expectEach(sharing.view, expected, 7, "a reader sharing its set");
                expectEach(alone.view, expected, 7, "a connection of its own");
                expectEach(afresh.view, expected, 1, "a connection opened afresh");
            };
            uint32_t late = 0;  // a node written without a GUID, at latePath
            std::string latePath;
            for (const Step& step : steps) {
                SCOPED_TRACE(step.name);
                if (step.act == Act::kGuidGivenLater && versions) continue;
                switch (step.act) {
                    case Act::kJob:
                        addRows(step.rows);
                        if (late == 0 && !versions) {
                            latePath = "/d0/late";
                            uint32_t parent = 0;
                            bool isNew = false;
                            ASSERT_TRUE(writer.AddNode(1, 1, 100, latePath, "", "", "", "", '/', true, false, late, parent,
                                                       isNew)
                                            .IsSuccess());
                        }
                        break;
                    case Act::kFarRowsThenJob: {
                        int64_t highest = 0;
                        ASSERT_TRUE(db.Store().QueryInt("SELECT max(id) FROM " + table, {}, highest).IsSuccess());
                        const uint64_t id = static_cast<uint64_t>(highest) + (uint64_t{1} << (versions ? 40 : 31));
                        ASSERT_TRUE(db.Store()
                                        .Execute("INSERT INTO " + table + " (id) VALUES (" + std::to_string(id) + ")")
                                        .IsSuccess());
                        addRows(step.rows);
                        break;
                    }
                    case Act::kRolledBackMerge: {
                        addRows(step.rows);
                        const auto expected = LowestRowOfEachGuid(db.Store(), kind.column, table);
                        merge(false, false, expected);
                        expectFound(expected);
                        break;
                    }
                    case Act::kGuidGivenLater: {
                        ASSERT_NE(late, 0u);
                        IndexTransaction unit(db.common.GetStoreShared());
                        ASSERT_TRUE(unit.Begin().IsSuccess());
                        uint32_t node = 0, parent = 0;
                        bool isNew = false;
                        ASSERT_TRUE(writer.AddNode(1, 1, 100, latePath, "", "", randomGuid(), "", '/', true, false, node,
                                                   parent, isNew)
                                        .IsSuccess());
                        EXPECT_EQ(node, late);
                        ASSERT_TRUE(unit.Commit().IsSuccess());
                        break;
                    }
                }
                const auto expected = LowestRowOfEachGuid(db.Store(), kind.column, table);
                merge(step.act == Act::kJob, true, expected);
                expectFound(expected);
            }
            // Each file kept the layout it was made with.
            bool blocks = true;
            ASSERT_TRUE(GuidKeyBlocks::Kept(db.Store(), table, blocks).IsSuccess());
            EXPECT_EQ(blocks, !older);
            EXPECT_EQ(IdxTest::QueryValue(db, "SELECT count(*) FROM sqlite_schema WHERE name = '" +
                                                  RowGuidSet::GuidTableOf(table, false) + "'"),
                      older ? 1 : 0);
        }
    }
}

}  // namespace
