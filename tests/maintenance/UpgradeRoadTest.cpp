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
#include "indexdb/NodeObjectGuids.h"
#include "indexdb/VersionGuids.h"
#include "maintenance/ObjectGuidRecomputation.h"
#include "stubs/StubRows.h"

namespace IdxTest {
namespace {

using I2::IdxCTreeDbManager;

void KillNow() { ::raise(SIGKILL); }

// The SQL that turns a component's node table into the form of an older index: every GUID stored
// whole under "object_guid", each node's GUID made of its id (the GUID of no path).
std::string WholeGuidsOfIds(I2::FSView& view) {
    const std::string table = view.GetNodeTable()->GetTableName();
    I2::GuidLayout layout;
    EXPECT_TRUE(I2::GuidLayout::Read(*view.GetStore(), I2::kObjectGuidColumn, table, layout).IsSuccess());
    return "UPDATE " + table + " SET " + layout.column + " = CAST(printf('%016d', id) AS BLOB); ALTER TABLE " + table +
           " RENAME COLUMN " + layout.column + " TO object_guid";
}

std::string Hex(const std::string& bytes) {
    static const char* const digits = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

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
    // The paths a browse by the object GUID of path answers in component 1 of a view (the GUID by
    // the rule given).
    std::vector<std::string> FoundByObjectGuid(const std::string& viewId, const std::string& path, bool foldCase) {
        RequestBuilder builder = RequestBuilder::Browse(Hex(I2::PathGuidBytes(path, foldCase, '/')));
        builder.View(viewId, "1");
        builder.Get().set(databrowse::BrowseRequest::kPathType, 1);
        std::vector<std::string> paths;
        for (const auto& item : Read(std::move(builder)).items) paths.push_back(item.get(databrowse::BrowseData::kPath));
        return paths;
    }
    // The nodes of component 1 of a view whose GUIDs are still those WholeGuidsOfIds gave, and all.
    std::pair<int64_t, int64_t> NodesWithGuidsOfIds(const std::string& viewId) {
        int64_t same = -1;
        int64_t all = -1;
        WriteIntoView(viewId, "1", [&](I2::FSView& view) {
            const std::string table = view.GetNodeTable()->GetTableName();
            EXPECT_TRUE(view.GetStore()
                            ->QueryInt("SELECT count(*) FROM " + table +
                                           " WHERE object_guid = CAST(printf('%016d', id) AS BLOB)",
                                       {}, same)
                            .IsSuccess());
            EXPECT_TRUE(view.GetStore()->QueryInt("SELECT count(*) FROM " + table, {}, all).IsSuccess());
            return std::string("SELECT 1");
        });
        return {same, all};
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

TEST_F(UpgradeRoadTest, TheStepFrom7RewritesTheSystemStateGuidsAndLeavesDefaultAlone) {
    PlayedJob systemState;
    systemState.jobId = 4;
    systemState.backupTime = kJob3Time + 100000;
    systemState.view = "[System State]";
    systemState.items = {FolderItem("/sys"), FileItem("/sys/Registry.DAT", 10)};
    ASSERT_TRUE(s_index->Play(systemState).IsSuccess());
    ASSERT_FALSE(Browse().empty());
    I2::BrowseRoad::WaitForPools();
    // Both views keep whole GUIDs that no path gives, as an older index could.
    WriteIntoView("[System State]", "1", &WholeGuidsOfIds);
    WriteIntoView("default", "1", &WholeGuidsOfIds);
    StoreVersion(7);

    EXPECT_EQ(FoundByObjectGuid("[System State]", "/sys/Registry.DAT", false),
              std::vector<std::string>{"/sys/Registry.DAT"});
    EXPECT_EQ(VersionOnDisk(), 12);
    const auto [systemStateKept, systemStateNodes] = NodesWithGuidsOfIds("[System State]");
    EXPECT_EQ(systemStateKept, 0);
    EXPECT_GE(systemStateNodes, 2);
    const auto [defaultKept, defaultNodes] = NodesWithGuidsOfIds("default");
    EXPECT_EQ(defaultKept, defaultNodes);
    EXPECT_FALSE(Browse().empty());
}

// An index whose stubs a server before the stub table's types stored as 0: the step from 5 gives
// each the type its data gives it.
TEST_F(UpgradeRoadTest, TheStepFrom5ResolvesTheStubsAnOlderServerLeftUntyped) {
    PlayedJob stubs;
    stubs.jobId = 4;
    stubs.backupTime = kJob3Time + 100000;
    stubs.items = {StubItem("/home/stub-of-x", PlayedIndex::VersionGuidOf(MaintenanceJobs()[1], "/home/x.txt"), 0),
                   StubItem("/home/stub-of-none", "00112233445566778899aabbccddeeff", 0)};
    ASSERT_TRUE(s_index->Play(stubs).IsSuccess());
    ASSERT_FALSE(Browse().empty());
    I2::BrowseRoad::WaitForPools();
    WriteIntoView("default", "1", [](I2::FSView& view) {
        return "UPDATE " + view.GetStubTable()->GetTableName() + " SET type = 0";
    });
    StoreVersion(5);
    ASSERT_TRUE(Cache()->SetStubPresentStatus(0).IsSuccess());  // as a server started afresh knows it
    EXPECT_FALSE(Browse().empty());
    EXPECT_EQ(VersionOnDisk(), 12);
    I2::FSView* view = s_index->View("1");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(StubStateOf(*view, "/home/stub-of-x").type, I2::kStubResolved);
    EXPECT_EQ(StubStateOf(*view, "/home/stub-of-none").type, I2::kStubDangling);
    s_index->CloseReader();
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

// A Mac client's index (type 63, names compared without case) whose nodes derive their GUIDs by
// the rule of case kept, as before the step from 0: after it, an item is found by the GUID of its
// path folded, and no longer by the other.
class MacIndexUpgradeRoadTest : public UpgradeRoadTest {
protected:
    uint32_t PlayedAppType() const override { return 63; }
};

TEST_F(MacIndexUpgradeRoadTest, TheStepFrom0FoldsTheCaseOfTheNodeGuids) {
    PlayedJob mixed;
    mixed.jobId = 4;
    mixed.backupTime = kJob3Time + 100000;
    mixed.items = {FileItem("/home/Mixed.TXT", 10)};
    ASSERT_TRUE(s_index->Play(mixed).IsSuccess());
    ASSERT_FALSE(Browse().empty());
    I2::BrowseRoad::WaitForPools();
    WriteIntoView("default", "1", [](I2::FSView& view) {
        return "ALTER TABLE " + view.GetNodeTable()->GetTableName() + " RENAME COLUMN " +
               I2::NodeGuidColumnName({'/', true}) + " TO " + I2::NodeGuidColumnName({'/', false});
    });
    StoreVersion(0);

    EXPECT_EQ(FoundByObjectGuid("default", "/home/Mixed.TXT", true),
              std::vector<std::string>{"/home/Mixed.TXT"});
    EXPECT_EQ(VersionOnDisk(), 12);
    EXPECT_TRUE(FoundByObjectGuid("default", "/home/Mixed.TXT", false).empty());
    EXPECT_EQ(FoundByObjectGuid("default", "/home/x.txt", true), std::vector<std::string>{"/home/x.txt"});
}

}  // namespace
}  // namespace IdxTest
