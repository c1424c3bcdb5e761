// The upgrade chain of a played index whose stored version is moved back in its properties, as an
// older server would have left it: a read opens the database and brings it to version 12, step by
// step, and a step that fails leaves the version where it was for the next open to go on from.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/IdxFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/DbPropsFile.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "maintenance/MaintenanceRoad.h"
#include "maintenance/ObjectGuidRecomputation.h"

namespace IdxTest {
namespace {

using I2::IdxCTreeDbManager;

void KillNow() { ::raise(SIGKILL); }

class UpgradeRoadTest : public MaintenanceRoadTest {
protected:
    // Writes version into the properties on disk and has the database manager read them again,
    // as a server started on an older database would.
    void StoreVersion(uint32_t version) {
        I2::IndexStore::CloseAllIdle();
        Indexing::DbProps props = PropsOnDisk();
        props.set(Indexing::DbProps::kDbVersion, static_cast<int64_t>(version));
        ASSERT_TRUE(I2::Utils::DumpDbPropsToDisk(DbDir(), props).IsSuccess());
        ASSERT_TRUE(IdxCTreeDbManager::Instance()->RemoveDatabase(PlayedIndex::kBackupSet, PlayedIndex::kDbName)
                        .IsSuccess());
    }
    int64_t VersionOnDisk() const { return PropsOnDisk().get(Indexing::DbProps::kDbVersion); }
    // The paths a browse of /home in component 1 answers; empty when the read failed.
    std::vector<std::string> Browse() {
        std::vector<std::string> paths;
        for (const auto& item : Read(RequestBuilder::Browse("/home").View("default", "1")).items) {
            paths.push_back(item.get(databrowse::BrowseData::kPath));
        }
        return paths;
    }
    I2::DbCache* Cache() {
        I2::DbCache* cache = nullptr;
        EXPECT_TRUE(IdxCTreeDbManager::Instance()->GetDbCache(Params(), cache).IsSuccess());
        return cache;
    }
    // Adds a component to the "default" view in the properties that the index file does not hold.
    void ListAMissingComponent(const std::string& viewId = "default") {
        ChangeProps([&viewId](Indexing::DbProps& props) {
            auto views = props.edit(Indexing::DbProps::kViews);
            for (size_t v = 0; v < views.size(); ++v) {
                if (std::string(views[v].get(Indexing::DbView::kViewId)) != viewId) continue;
                views[v].edit(Indexing::DbView::kComponents).add().set(Indexing::DbComponent::kComponentId, "9");
                return;
            }
            auto view = views.add();
            view.set(Indexing::DbView::kViewId, viewId);
            view.edit(Indexing::DbView::kComponents).add().set(Indexing::DbComponent::kComponentId, "9");
        });
    }
    void UnlistTheMissingComponent() {
        ChangeProps([](Indexing::DbProps& props) {
            auto views = props.edit(Indexing::DbProps::kViews);
            for (size_t v = 0; v < views.size(); ++v) {
                auto components = views[v].edit(Indexing::DbView::kComponents);
                for (size_t c = 0; c < components.size(); ++c) {
                    if (std::string(components[c].get(Indexing::DbComponent::kComponentId)) == "9") {
                        components.erase(c);
                        return;
                    }
                }
            }
        });
    }
};

TEST_F(UpgradeRoadTest, AReadBringsEveryOlderVersionToTheLatest) {
    const std::vector<std::string> expected = Browse();
    ASSERT_FALSE(expected.empty());
    for (const uint32_t start : {0u, 1u, 5u, 7u, 8u, 9u, 11u}) {
        SCOPED_TRACE(start);
        StoreVersion(start);
        EXPECT_EQ(Browse(), expected);
        EXPECT_EQ(VersionOnDisk(), 12);
        EXPECT_FALSE(Cache()->IsBeingUpgraded());
    }
}

TEST_F(UpgradeRoadTest, ADamagedFileKeepsVersion9UntilItIsRestored) {
    ASSERT_FALSE(Browse().empty());
    StoreVersion(9);
    I2::IndexStore::CloseAllIdle();
    const std::string file = DbDir() + "/" + I2::IndexStore::kFileName;
    const std::string saved = file + ".saved";
    std::filesystem::copy_file(file, saved);
    {
        std::fstream damaged(file, std::ios::in | std::ios::out | std::ios::binary);
        damaged.seekp(3 * 4096);
        const std::string garbage(4096, '\x5a');
        damaged.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    EXPECT_TRUE(Browse().empty());
    EXPECT_EQ(VersionOnDisk(), 9);

    I2::IndexStore::CloseAllIdle();
    std::filesystem::copy_file(saved, file, std::filesystem::copy_options::overwrite_existing);
    StoreVersion(9);  // a server started again on the restored file
    EXPECT_FALSE(Browse().empty());
    EXPECT_EQ(VersionOnDisk(), 12);
}

TEST_F(UpgradeRoadTest, AFailedStubMigrationKeepsVersion5AndTheNextOpenGoesOnFromIt) {
    ASSERT_FALSE(Browse().empty());
    const std::string file = DbDir() + "/" + I2::IndexStore::kFileName;
    const std::string saved = file + ".saved";
    I2::IndexStore::CloseAllIdle();
    std::filesystem::copy_file(file, saved);
    // The stub table of a component gone: whether the index holds stubs cannot be established.
    {
        auto* app = dynamic_cast<I2::IdxFSApp*>(m_app.get());
        ASSERT_NE(app, nullptr);
        ASSERT_TRUE(app->OpenDb(Params(), I2::DBMODE_WRITE).IsSuccess());
        I2::FSView* view = nullptr;
        ASSERT_TRUE(app->OpenFsView("default", "1", view).IsSuccess());
        ASSERT_TRUE(view->GetStore()->Execute("DROP TABLE " + view->GetStubTable()->GetTableName()).IsSuccess());
        EXPECT_TRUE(app->CloseDb().IsSuccess());
    }
    StoreVersion(5);
    ASSERT_TRUE(Cache()->SetStubPresentStatus(0).IsSuccess());  // as a server started afresh knows it
    EXPECT_TRUE(Browse().empty());
    EXPECT_EQ(VersionOnDisk(), 5);

    I2::IndexStore::CloseAllIdle();
    std::filesystem::copy_file(saved, file, std::filesystem::copy_options::overwrite_existing);
    StoreVersion(5);
    EXPECT_FALSE(Browse().empty());
    EXPECT_EQ(VersionOnDisk(), 12);
}

// A process killed inside the recomputation of the step from 7 leaves version 7; the next open
// runs that step again and completes the chain.
TEST_F(UpgradeRoadTest, AProcessKilledInsideARecomputationLeavesVersion7) {
    ASSERT_FALSE(Browse().empty());
    StoreVersion(7);
    I2::BrowseRoad::WaitForPools();
    I2::IndexStore::CloseAllIdle();
    const pid_t child = ::fork();
    if (child == 0) {
        // Only this thread lives on here: the open runs on it.
        I2::SetRecomputationStartHook(&KillNow);
        (void)m_app->OpenDb(Params(), I2::DBMODE_READ);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The parent knows the database as it stood: it is loaded anew from what the child left.
    IdxCTreeDbManager::Instance()->Reset();
    I2::IndexStore::CloseAllIdle();
    m_app.reset(I2::CreateIdxCTreeApp(s_index->AppType()));
    EXPECT_EQ(VersionOnDisk(), 7);

    EXPECT_FALSE(Browse().empty());
    EXPECT_EQ(VersionOnDisk(), 12);
}

TEST_F(UpgradeRoadTest, AnOpenDuringAnUpgradeIsRefused) {
    ASSERT_FALSE(Browse().empty());
    StoreVersion(11);
    I2::DbCache* cache = Cache();
    ASSERT_TRUE(cache->CheckAndSetBeingUpgraded());  // another thread's upgrade
    auto* app = dynamic_cast<I2::IdxFSApp*>(m_app.get());
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->OpenDb(Params(), I2::DBMODE_READ).GetErrNo(), 1009);
    cache->ClearBeingUpgraded();
    EXPECT_EQ(VersionOnDisk(), 11);
}

TEST_F(UpgradeRoadTest, CheckAndUpgradeDecidesFromTheVersionGiven) {
    ASSERT_FALSE(Browse().empty());
    I2::db_params_t params = Params();
    EXPECT_TRUE(m_app->CheckAndUpgradeDb(params, 12).IsSuccess());

    StoreVersion(11);
    KeskError err = m_app->CheckAndUpgradeDb(params, 11);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(VersionOnDisk(), 12);
    EXPECT_TRUE(dynamic_cast<I2::IdxFSApp*>(m_app.get())->getDBParams().IsEmpty()) << "the database is closed again";

    err = m_app->CheckAndUpgradeDb(params, 13);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_EQ(err.GetText(), "Db version [13] is above the known latest version [12]");

    // The stored version is not the one the caller read: the first step refuses and changes nothing.
    err = m_app->CheckAndUpgradeDb(params, 10);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.GetText().find("Db is in unexpected version [12] expected [10]"), std::string::npos) << err.GetText();
    EXPECT_EQ(VersionOnDisk(), 12);
}

TEST_F(UpgradeRoadTest, RecomputationPassesOverExtentViewsAndGivesTheCallersJobBack) {
    ASSERT_FALSE(Browse().empty());
    ListAMissingComponent(I2::kExtentViewId);
    auto* app = dynamic_cast<I2::IdxFSApp*>(m_app.get());
    ASSERT_NE(app, nullptr);
    bool created = false;
    I2::IndexingJobInfo* callersJob = IdxCTreeDbManager::Instance()->GetJobInfo(
        1, "callers-job", PlayedIndex::kBackupSet, PlayedIndex::kDbName, created, 7);
    ASSERT_NE(callersJob, nullptr);
    app->SetJobInfoObject(callersJob);
    ASSERT_TRUE(app->OpenDb(Params(), I2::DBMODE_WRITE).IsSuccess());
    const KeskError err = I2::RecomputeObjectGuids(*app, {"Troubleshooting"}, false);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(app->GetJobInfoObject(), callersJob);
    EXPECT_TRUE(app->CloseDb().IsSuccess());
    app->SetJobInfoObject(nullptr);
    EXPECT_TRUE(IdxCTreeDbManager::Instance()->ReleaseJobInfo("callers-job", false, false).IsSuccess());
}

}  // namespace
}  // namespace IdxTest
