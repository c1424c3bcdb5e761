// The checkpoint catalog hands out what was entered for exactly one subclient of one database of
// one backup set, a checkpoint entered again replacing the one of its name; the manager's reset
// forgets it.
#include "dbmanager/CheckpointCatalog.h"
#include "dbmanager/IdxCTreeDbManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace I2;

namespace {

CheckpointRecord Checkpoint(const std::string& name, uint64_t start, int64_t job = 0) {
    CheckpointRecord checkpoint;
    checkpoint.dbName = name;
    // Describe reads the start back from this same index, so the two must change together.
    checkpoint.values[5] = start;
    // Job 0 means that no job entry is added. Describe turns the empty list back into 0, so a
    // record without jobs compares equal to a Found with job 0.
    if (job != 0) checkpoint.jobs.edit(databrowse::JobInfoList::kDbJobInfos).add().set(databrowse::JobInfo::kJob, job);
    return checkpoint;
}

// What a lookup found: name, start of its range, its first job (0: none).
struct Found {
    std::string name;
    uint64_t start;
    int64_t job;
    // Lets whole vectors of results be compared in one expectation, which checks number, order and
    // content together.
    bool operator==(const Found&) const = default;
};

// Reduces each record to the three values the tests set, keeping the order in which the catalog
// returned them.
std::vector<Found> Describe(const std::vector<CheckpointRecord>& found) {
    std::vector<Found> described;
    for (const CheckpointRecord& checkpoint : found) {
        const auto jobs = checkpoint.jobs.get(databrowse::JobInfoList::kDbJobInfos);
        described.push_back({checkpoint.dbName, checkpoint.values[5], jobs.empty() ? 0 : jobs[0].get(databrowse::JobInfo::kJob)});
    }
    return described;
}

TEST(CheckpointCatalogTest, FindsWhatWasEnteredForOneSubclientInNameOrder) {
    CheckpointCatalog catalog;
    // c2 goes in before c1, so finding c1 first shows that results are ordered by name and not by
    // time of entry.
    catalog.Add("bs1", "db1", "sc1", Checkpoint("c2", 200, 7));
    catalog.Add("bs1", "db1", "sc1", Checkpoint("c1", 100));
    catalog.Add("bs1", "db1", "sc1", Checkpoint("c2", 250, 8));  // replaces the first c2
    // This entry and the two after it each differ from the first key in just one part, so a lookup
    // that ignored a part would return too much.
    catalog.Add("bs1", "db1", "sc2", Checkpoint("x", 1));
    catalog.Add("bs1", "db2", "sc1", Checkpoint("y", 2));
    catalog.Add("bs2", "db1", "sc1", Checkpoint("z", 3));

    struct Case {
        const char* group;
        const char* db;
        const char* subclient;
        std::vector<Found> found;
    };
    // The last two rows ask for a subclient and a database that were not entered and expect an
    // empty result.
    const Case cases[] = {
        {"bs1", "db1", "sc1", {{"c1", 100, 0}, {"c2", 250, 8}}},
        {"bs1", "db1", "sc2", {{"x", 1, 0}}},
        {"bs1", "db2", "sc1", {{"y", 2, 0}}},
        {"bs2", "db1", "sc1", {{"z", 3, 0}}},
        {"bs1", "db1", "sc3", {}},
        {"bs1", "db3", "sc1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.group) + ":" + c.db + ":" + c.subclient);
        EXPECT_EQ(Describe(catalog.Find(c.group, c.db, c.subclient)), c.found);
    }
    catalog.Clear();
    EXPECT_TRUE(catalog.Find("bs1", "db1", "sc1").empty());
}

TEST(CheckpointCatalogTest, TheManagersResetForgetsItsCheckpoints) {
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    manager->GetCheckpointCatalog().Add("bs1", "db1", "sc1", Checkpoint("c1", 100));
    // Proves that the entry is there before the reset; otherwise the empty result below could come
    // from an Add that did nothing.
    ASSERT_EQ(manager->GetCheckpointCatalog().Find("bs1", "db1", "sc1").size(), 1u);
    manager->Reset();
    EXPECT_TRUE(manager->GetCheckpointCatalog().Find("bs1", "db1", "sc1").empty());
}

}  // namespace
