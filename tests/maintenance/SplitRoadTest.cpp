// A backup-set split end to end: each subclient's index answers exactly its own jobs, the
// backup-set index is gone, the management server hears the usages and status 2 once; a split
// that fails at any step leaves the backup-set index as it was and reports status 3.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "base/Clock.h"
#include "core/IdxCTreeApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "maintenance/SplitRoad.h"

namespace IdxTest {
namespace {

using Items = std::vector<std::pair<std::string, int64_t>>;

// What a find of each subclient's components answers at each of its job times, and on restore.
struct ExpectedReads {
    const char* vq;
    const char* component;
    uint64_t job;
    Items items;    // restored
    Items browsed;  // the top folder's children
};

// A restore lists folders without a size; a browse shows a folder with the size of its live files.
const std::vector<ExpectedReads>& SubclientReads() {
    static const std::vector<ExpectedReads> reads = {
        {kSubA.vq, "1", 1, {{"/", 0}, {"/a", 0}, {"/a/f1.txt", 100}, {"/a/f2.txt", 200}}, {{"/a", 150}}},
        {kSubA.vq, "1", 4, {{"/", 0}, {"/a", 0}, {"/a/f1.txt", 150}}, {{"/a", 150}}},
        {kSubB.vq, "1", 2, {{"/", 0}, {"/b", 0}, {"/b/g1.txt", 300}}, {{"/b", 300}}},
        {kSubB.vq, "1", 5, {{"/", 0}, {"/b", 0}, {"/b/g1.txt", 300}}, {{"/b", 300}}},
        {kSubB.vq, "2", 5, {{"/", 0}, {"/b2", 0}, {"/b2/g2.txt", 600}}, {{"/b2", 600}}},
        {kSubC.vq, "2", 3, {{"/", 0}, {"/c", 0}, {"/c/h1.txt", 400}, {"/c/sub", 0}, {"/c/sub/h2.txt", 500}}, {{"/c", 950}}},
        {kSubC.vq, "2", 6, {{"/", 0}, {"/c", 0}, {"/c/h1.txt", 450}, {"/c/sub", 0}, {"/c/sub/h2.txt", 500}}, {{"/c", 950}}},
    };
    return reads;
}

TEST_F(SplitRoadTest, ThreeSubclientsEachGetTheirOwnIndex) {
    Split();
    EXPECT_EQ(DatabasesOfGroup(), (std::vector<std::string>{kSubA.vq, kSubB.vq, kSubC.vq}));
    EXPECT_FALSE(std::filesystem::exists(s_index->Home() + "/Temp/SI/" + PlayedIndex::kBackupSet));

    const struct {
        const char* vq;
        std::vector<std::string> components;
        const char* jobGuid;
    } props[] = {
        {kSubA.vq, {"default/1"}, kSubA.vq},
        {kSubB.vq, {"default/1", "default/2"}, kSubB.vq},
        {kSubC.vq, {"default/2"}, kSubC.vq},
    };
    for (const auto& p : props) {
        SCOPED_TRACE(p.vq);
        Indexing::DbProps read;
        ASSERT_TRUE(I2::Utils::ReadDbPropsFromDisk(DbDir(p.vq), read).IsSuccess());
        EXPECT_EQ(ComponentsOf(read), p.components);
        EXPECT_EQ(read.get(Indexing::DbProps::kLastCompactionTime), 0);
        EXPECT_EQ(read.get(Indexing::DbProps::kCompactionChangeCounter), 0);
        EXPECT_FALSE(read.has(Indexing::DbProps::kResetOnSplitObject));
        EXPECT_EQ(IndexIntegrity(DbDir(p.vq)), "ok");
    }
    for (const ExpectedReads& r : SubclientReads()) {
        SCOPED_TRACE(std::string(r.vq) + " component " + r.component + " job " + std::to_string(r.job));
        EXPECT_EQ(ItemsOf(r.vq, r.component, EndOf(r.job)), r.items);
        EXPECT_EQ(ItemsOf(r.vq, r.component, EndOf(r.job), false), r.browsed);
    }

    const std::vector<PlayedJob> jobs = SplitJobs();
    const struct {
        const char* own;
        const char* other;
        const PlayedJob& job;
        const char* path;
    } guids[] = {
        {kSubA.vq, kSubB.vq, jobs[0], "/a/f1.txt"},
        {kSubB.vq, kSubA.vq, jobs[1], "/b/g1.txt"},
    };
    for (const auto& g : guids) {
        SCOPED_TRACE(g.path);
        const std::string guid = PlayedIndex::VersionGuidOf(g.job, g.path);
        EXPECT_EQ(FoundByGuid(g.own, guid), std::vector<std::string>{g.path});
        EXPECT_TRUE(FoundByGuid(g.other, guid).empty());
    }

    EXPECT_EQ(Statuses(), std::vector<int64_t>{2});
    const std::vector<std::vector<std::pair<std::string, int64_t>>> usages = Usages();
    ASSERT_EQ(usages.size(), 1u);
    EXPECT_EQ(usages[0], (std::vector<std::pair<std::string, int64_t>>{{kSubA.vq, 150}, {kSubB.vq, 900}, {kSubC.vq, 950}}));
}


TEST_F(SplitFailureTest, ARerunReusesCompleteWorkCopiesAndRebuildsALeftover) {
    g_failAt = I2::SplitMoment::kWorkCopyHalfBuilt;
    g_failSubject = kSubC.vq;
    Split();
    ASSERT_EQ(Statuses(), std::vector<int64_t>{3});
    Indexing::DbProps props;
    EXPECT_TRUE(I2::Utils::ReadDbPropsFromDisk(WorkCopy(kSubA.vq), props).IsSuccess());
    EXPECT_FALSE(I2::Utils::ReadDbPropsFromDisk(WorkCopy(kSubC.vq), props).IsSuccess());
    const ino_t builtA = InodeOf(WorkCopy(kSubA.vq) + "/index.db");
    ASSERT_NE(builtA, 0u);

    g_failSubject.clear();
    Split();
    EXPECT_EQ(Statuses(), (std::vector<int64_t>{3, 2}));
    EXPECT_EQ(DatabasesOfGroup(), (std::vector<std::string>{kSubA.vq, kSubB.vq, kSubC.vq}));
    EXPECT_EQ(InodeOf(DbDir(kSubA.vq) + "/index.db"), builtA);  // moved, not built again
    for (const ExpectedReads& r : SubclientReads()) {
        SCOPED_TRACE(std::string(r.vq) + " component " + r.component + " job " + std::to_string(r.job));
        EXPECT_EQ(ItemsOf(r.vq, r.component, EndOf(r.job)), r.items);
    }
}

// ---- One subclient: its index is the backup-set index renamed.

class OneSubclientSplitTest : public SplitRoadTest {
protected:
    std::vector<PlayedJob> Jobs() const override {
        const std::vector<PlayedJob> all = SplitJobs();
        return {all[0], all[3]};
    }
};

TEST_F(OneSubclientSplitTest, TheBackupSetIndexIsRenamed) {
    // Every item a browse and a restore answer, as it was sent.
    const auto answered = [this](const std::string& dbName, int64_t to) {
        std::vector<std::string> items;
        for (bool restore : {false, true}) {
            RequestBuilder builder = restore ? RequestBuilder::Restore("/") : RequestBuilder::Browse("/a");
            builder.Database(PlayedIndex::kBackupSet, dbName).View("default", "1").Times(0, to).DataQuery("q", 0, 1000, {}, 1);
            for (const auto& item : Send(std::move(builder), m_session + "-" + std::to_string(++m_reads)).items) {
                items.push_back(item.AsString());
            }
        }
        return items;
    };
    const std::vector<std::string> atFull = answered(PlayedIndex::kDbName, EndOf(1));
    const std::vector<std::string> atIncremental = answered(PlayedIndex::kDbName, EndOf(4));
    const ino_t file = InodeOf(DbDir() + "/index.db");
    Split();
    EXPECT_EQ(DatabasesOfGroup(), std::vector<std::string>{kSubA.vq});
    EXPECT_EQ(InodeOf(DbDir(kSubA.vq) + "/index.db"), file);
    EXPECT_EQ(answered(kSubA.vq, EndOf(1)), atFull);
    EXPECT_EQ(answered(kSubA.vq, EndOf(4)), atIncremental);
    EXPECT_EQ(atFull.size(), 6u);  // /a/f1.txt and /a/f2.txt browsed, "/", /a and both restored
    EXPECT_EQ(ItemsOf(kSubA.vq, "1", EndOf(4)), (Items{{"/", 0}, {"/a", 0}, {"/a/f1.txt", 150}}));
    EXPECT_FALSE(std::filesystem::exists(s_index->Home() + "/Temp/SI"));
    EXPECT_EQ(Statuses(), std::vector<int64_t>{2});
    EXPECT_EQ(Usages(), (std::vector<std::vector<std::pair<std::string, int64_t>>>{{{kSubA.vq, 150}}}));
}

}  // namespace
}  // namespace IdxTest
