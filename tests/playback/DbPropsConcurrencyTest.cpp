// Two jobs of one database (two streams) committing at once, beside a new component of the
// database being listed: each commit counts the index's items into the properties and writes them,
// the component's creation lists it and writes them. Round after round the properties on
// disk must read back, with every job's items counted and every component listed.
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/IdxUnixFSApp.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/ActionLogCommands.h"
#include "framework/BackupJobInfo.h"
#include "dbmanager/DbCache.h"
#include "indexdb/DbView.h"
#include "messages/MessageClasses.h"
#include "playback/PlayBackJobTotals.h"
#include "playback/PlayedJobCommit.h"
#include "support/IndexHome.h"

using namespace I2;

namespace {

const char* kGroup = "bs1";
const char* kDbName = "db1";
constexpr uint32_t kBackupType = 0x2;
// Commits of one database serialise on its index file, so a round costs tens of milliseconds;
// the properties' own two hundred rounds run in the database cache's test.
constexpr int kRounds = 30;

// The post-commit work (reports, statistics, messages) does not touch the properties' file total
// or views; leaving it out keeps two hundred rounds fast.
class PropsCommitApp : public IdxUnixFSApp {
public:
    KeskError PostCommitJobProcessing(unsigned int, std::vector<unsigned int>&, DbCache*) override {
        return KeskError();
    }
};

struct RoundJob {
    Indexing::StreamInfo stream;
    std::string identifier;
    BackupJobInfo* job = nullptr;
};

// Two hundred rounds of commits flush the disk thousands of times; a memory-backed file system,
// where there is one, makes the flushes free without changing what each write does.
class DbPropsConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_index.emplace("dbprops-concurrency", true);
        m_home = m_index->Path();
        PropsCommitApp creator;
        ASSERT_TRUE(creator.CreateDb(kGroup, kDbName).IsSuccess());
        ASSERT_TRUE(creator.CloseDb().IsSuccess());
    }
    void TearDown() override {
        m_index.reset();
    }

    // A job on a stream of its own, with its image in the index and a folder of addedFiles files
    // played into it.
    void MakeJob(uint64_t jobId, const std::string& streamId, uint32_t addedFiles, RoundJob& made) {
        ActionLogCommands::StreamInfoSpec spec;
        spec.jobId = jobId;
        spec.backupType = kBackupType;
        spec.dbGroup = kGroup;
        spec.dbName = kDbName;
        spec.streamId = streamId;
        spec.subclient = "app-guid";
        made.stream = Indexing::StreamInfo(ActionLogCommands::MakeStreamInfo(spec));
        made.identifier = IndexingJobInfo::JobIdentifier(1, kDbName, jobId, kBackupType);
        bool created = false;
        made.job = dynamic_cast<BackupJobInfo*>(
            IdxCTreeDbManager::Instance()->GetJobInfo(1, made.identifier, kGroup, kDbName, created, jobId));
        ASSERT_NE(made.job, nullptr);
        made.job->SetPropertiesFromStreamInfo(made.stream);
        made.job->UpdateJobCommitInfo(Indexing::JobCommit());
        PlayBackDebugInfo counters;
        counters.addedFiles = addedFiles;
        PlayBackJobTotals::UpdatePlayBackDebugInfo(made.identifier, counters);

        PropsCommitApp writer;
        ASSERT_TRUE(writer.OpenDb(db_params_t(kGroup, kDbName), DBMODE_WRITE).IsSuccess());
        const unsigned int image = writer.GetImageId(made.stream);
        ASSERT_NE(image, 0u);
        // The file total is what the index holds: the job's items are really there.
        writer.SetJobInfoObject(made.job);
        databrowse::DatabaseInfo db;
        db.set(databrowse::DatabaseInfo::kDb, kDbName);
        db.set(databrowse::DatabaseInfo::kView, "default");
        db.set(databrowse::DatabaseInfo::kComponent, "1");
        const std::string folder = "/job" + std::to_string(jobId);
        for (uint32_t i = 0; i <= addedFiles; ++i) {
            ActionLogCommands::FSItemSpec item;
            item.path = i == 0 ? folder : folder + "/f" + std::to_string(i);
            item.flags = i == 0 ? 0x1 : 0;
            item.backupTime = 100;
            Indexing::IdxCommand add(ActionLogCommands::MakeAddItem(item));
            PlayBackDebugInfo played;
            ASSERT_TRUE(writer.PlayCommand(db, image, &add, played, streamId.c_str()).IsSuccess()) << item.path;
        }
        writer.SetJobInfoObject(nullptr);
        ASSERT_TRUE(writer.CloseDb().IsSuccess());
    }

    static KeskError Commit(RoundJob& round, bool& committed) {
        PropsCommitApp app;
        KeskError err = app.OpenDb(db_params_t(kGroup, kDbName), DBMODE_WRITE);
        if (err.IsError()) return err;
        AccessJobInfo hold(round.job);
        app.SetJobInfoObject(round.job);
        err = CommitPlayedJob(app, round.identifier, &round.stream, committed);
        app.SetJobInfoObject(nullptr);
        (void)app.CloseDb();  // the commit is on disk already
        return err;
    }

    // What creating a component does to the properties: list it, write them.
    static KeskError ListComponent(const std::string& componentId) {
        DbCache* cache = nullptr;
        KeskError err = IdxCTreeDbManager::Instance()->GetDbCache(db_params_t(kGroup, kDbName), cache);
        if (err.IsError()) return err;
        err = cache->AddViewIdComponentId("default*" + componentId, kDbViewFS);
        if (err.IsError()) return err;
        return cache->UpdateDBPropsOnDisk();
    }

    std::string DbDir() { return (m_home / kGroup / kDbName).string(); }

    std::optional<IdxTest::IndexHome> m_index;  // in memory: the rounds write thousands of times
    std::filesystem::path m_home;
};

int64_t TotalFilesOf(const Indexing::DbProps& props) {
    return props.get(Indexing::DbProps::kPlaybackStats).get(Indexing::DbPlaybackStats::kTotalFilesInIndex);
}

std::vector<std::string> ComponentsOf(const Indexing::DbProps& props, const std::string& viewId) {
    std::vector<std::string> components;
    for (Indexing::DbView::CRef view : props.get(Indexing::DbProps::kViews)) {
        if (view.get(Indexing::DbView::kViewId) != viewId) continue;
        for (Indexing::DbComponent::CRef component : view.get(Indexing::DbView::kComponents)) {
            components.push_back(component.get(Indexing::DbComponent::kComponentId));
        }
    }
    return components;
}

TEST_F(DbPropsConcurrencyTest, TwoCommitsAndAComponentCreationAtOnceLoseNothingFromTheProperties) {
    int64_t expectedTotal = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RoundJob jobs[2];
        for (int j = 0; j < 2; ++j) {
            const uint32_t added = static_cast<uint32_t>(1 + j + round % 3);  // played for real: kept small
            ASSERT_NO_FATAL_FAILURE(MakeJob(1000 + 2 * round + j, std::to_string(j + 1), added, jobs[j]));
            expectedTotal += added + 1;  // its files and their folder
        }
        const std::string component = "c" + std::to_string(round);

        std::latch start(3);
        KeskError results[3];
        bool committed[2] = {false, false};
        std::vector<std::thread> threads;
        for (int j = 0; j < 2; ++j) {
            threads.emplace_back([&, j] {
                start.arrive_and_wait();
                results[j] = Commit(jobs[j], committed[j]);
            });
        }
        threads.emplace_back([&] {
            start.arrive_and_wait();
            results[2] = ListComponent(component);
        });
        for (std::thread& thread : threads) thread.join();
        for (const KeskError& result : results) ASSERT_TRUE(result.IsSuccess()) << result.AsString();
        ASSERT_TRUE(committed[0] && committed[1]) << committed[0] << committed[1];

        Indexing::DbProps onDisk;
        KeskError err = Utils::ReadDbPropsFromDisk(DbDir(), onDisk);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        ASSERT_EQ(TotalFilesOf(onDisk), expectedTotal);
        // The jobs' items are in component "1", listed as well.
        ASSERT_EQ(ComponentsOf(onDisk, "default").size(), static_cast<size_t>(round + 2));
        EXPECT_EQ(ComponentsOf(onDisk, "default").back(), component);
    }
}

}  // namespace
