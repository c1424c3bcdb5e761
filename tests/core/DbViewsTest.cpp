// Views of an application's open database: ids and types, create on open, directories, the
// folder-size rule, upgrades, failures and what they leave behind.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/ViewAskedFor.h"
#include "support/DbTestFixture.h"
#include "support/TreeSnapshot.h"
#include "dbmanager/DbPropsFile.h"
#include "indexdb/IndexStore.h"
#include "messages/MessageClasses.h"

namespace I2 {
namespace {

using namespace IdxTest;

// Each test starts with the database G/A made and open for writing in m_app. Tests that need a
// reader or a clean set of open views build a second TestFSApp, because an application keeps its
// own map of open views while the database cache is shared between them.
class DbViewsTest : public DbTestBase {
protected:
    // A failed assertion here makes gtest skip the test body, so the tests can rely on an open
    // database without checking it again.
    void SetUp() override {
        DbTestBase::SetUp();
        MakeDb(m_db);
        ASSERT_TRUE(m_app.OpenDb(m_db, DBMODE_WRITE).IsSuccess());
    }
    // Keys have the form view*component, such as V1*C1, except for the common view, which is kept
    // under its id alone. Only m_app's own map is asked, so a view that another application holds
    // open does not count.
    bool IsOpen(const std::string& key) { return m_app.GetOpenDbViews().count(key) != 0; }

    const db_params_t m_db{"G", "A"};
    TestFSApp m_app;
};

// Ids are compared by case: JOBINFO is a secondary view while jobinfo is an ordinary file-system
// view. The common view has a type of its own and still counts as a file-system view, so IsFsView
// is not the same question as a type equal to kDbViewFS.
TEST_F(DbViewsTest, ViewIdsMapToTypesAndTheSevenSecondaryViews) {
    struct Case {
        const char* id;
        DbViewType type;
        bool fs;
        bool secondary;
    } cases[] = {
        {"CommonViewIdDoNotUse", kDbViewCommon, true, false},
        {"EXTENTVIEW", kDbViewExtent, false, true},
        {"Troubleshooting", kDbViewFS, true, true},
        {"DDB", kDbViewFS, true, true},
        {"SmartContent", kDbViewFS, true, true},
        {"[System State]", kDbViewFS, true, true},
        {"[System State BCD]", kDbViewFS, true, true},
        {"JOBINFO", kDbViewFS, true, true},
        {"V1", kDbViewFS, true, false},
        {"jobinfo", kDbViewFS, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(m_app.GetViewTypeFromViewId(c.id), c.type);
        EXPECT_EQ(m_app.IsFsView(c.id), c.fs);
        EXPECT_EQ(m_app.IsSecondaryView(c.id), c.secondary);
    }
    // Seven rows above are marked secondary. A set of seven therefore leaves no room for an id the
    // table misses, as long as both calls agree.
    EXPECT_EQ(m_app.GetSecondaryViewIds().size(), 7u);

    // The caller owns the object that CreateDbViewObj makes. The cast compares the view's type
    // with the wanted one and answers null on a mismatch or a null view, so callers must test its
    // result before using it.
    std::unique_ptr<DbView> fs(m_app.CreateDbViewObj(kDbViewFS));
    EXPECT_EQ(SafeCastDbView<ExtentView>(fs.get(), kDbViewExtent), nullptr);
    EXPECT_EQ(SafeCastDbView<FSView>(fs.get(), kDbViewFS), fs.get());
    EXPECT_EQ(SafeCastDbView<FSView>(nullptr, kDbViewFS), nullptr);
    // No object is made for a table view, so the factory can answer null and its callers have to
    // expect it.
    EXPECT_EQ(m_app.CreateDbViewObj(kDbViewTable), nullptr);
}

// Opening a view that does not exist yet makes its folder, lists it in the properties on disk and
// keeps it in the application's map. The file-system open does this without being asked to create,
// while the extent open takes a create flag.
TEST_F(DbViewsTest, UnknownViewsAreCreatedInTheirDirectoriesAndRecordedOnDisk) {
    FSView* fs = nullptr;
    ASSERT_TRUE(m_app.OpenFsView("V1", "C1", fs).IsSuccess());
    ExtentView* extent = nullptr;
    ASSERT_TRUE(m_app.OpenExtentView("EXTENTVIEW", "C1", extent, true).IsSuccess());
    EXPECT_EQ(fs->getViewId(), "V1");
    EXPECT_EQ(fs->getComponentId(), "C1");
    EXPECT_NE(fs->GetCommonView(), nullptr);
    for (const char* dir : {"V1/C1", "EXTENTVIEW/C1"}) {
        EXPECT_TRUE(std::filesystem::is_directory(DbDir(m_db) + "/" + dir)) << dir;
    }
    EXPECT_TRUE(IsOpen("CommonViewIdDoNotUse") && IsOpen("V1*C1") && IsOpen("EXTENTVIEW*C1"));

    // The properties are read back from disk into a second cache, so an entry that exists only in
    // the shared cache in memory would fail this check.
    Indexing::DbProps props;
    ASSERT_TRUE(Utils::ReadDbPropsFromDisk(DbDir(m_db), props).IsSuccess());
    DbCache reread(DbDir(m_db), props);
    EXPECT_TRUE(reread.ViewIdComponentIdExists("V1*C1"));
    EXPECT_TRUE(reread.ViewIdComponentIdExists("EXTENTVIEW*C1"));

    // Opening it again in the same mode gives the same object.
    DbView* again = nullptr;
    ASSERT_TRUE(m_app.OpenDbView("V1", "C1", again, false).IsSuccess());
    EXPECT_EQ(again, fs);

    // Closing takes the view out of the open map and leaves its folder and its listing alone. It
    // can be repeated, so cleanup code need not ask first whether the view is open.
    EXPECT_TRUE(m_app.CloseDbView("V1", "C1").IsSuccess());
    EXPECT_FALSE(IsOpen("V1*C1"));
    EXPECT_TRUE(m_app.CloseDbView("V1", "C1").IsSuccess());  // not open: still success
}

// A view belongs to the mode its database was opened in. Opening the same database in the other
// mode must drop the kept views, or a reader would go on using an object opened for writing.
TEST_F(DbViewsTest, ReopenInTheOtherModeReplacesTheViews) {
    FSView* fs = nullptr;
    ASSERT_TRUE(m_app.OpenFsView("V1", "C1", fs).IsSuccess());
    ASSERT_TRUE(m_app.OpenDb(m_db, DBMODE_READ).IsSuccess());
    DbView* view = nullptr;
    // Create is false, so this finds the V1*C1 made in write mode through its record and does not
    // make a new one.
    ASSERT_TRUE(m_app.OpenDbView("V1", "C1", view, false).IsSuccess());
    EXPECT_EQ(view->GetOpenMode(), DBMODE_READ);
    // One connection under 0 and none under 1 show that the write connection from the set-up was
    // given back when the mode changed and not kept beside the new one.
    EXPECT_EQ(Connections(m_db, 0), 1);
    EXPECT_EQ(Connections(m_db, 1), 0);
}

// Playback asks for its view once per item: whatever happened to the views since the last ask,
// the answer is the open view the application keeps for that view and component, in its mode.
TEST_F(DbViewsTest, EachOpenOfAFileSystemViewAnswersTheViewKeptOpenNow) {
    struct Case {
        const char* between;
        std::function<void(TestFSApp&)> step;
        // False means only that the same pointer is not required. A new object may be given the
        // address of the one just freed, so the test does not assert that the two differ.
        bool sameObject;
        DBMODE mode;
    };
    const Case cases[] = {
        {"nothing", [](TestFSApp&) {}, true, DBMODE_WRITE},
        {"another component opened", [](TestFSApp& app) {
             FSView* other = nullptr;
             ASSERT_TRUE(app.OpenFsView("V1", "C2", other).IsSuccess());
         }, true, DBMODE_WRITE},
        {"the view closed", [](TestFSApp& app) { ASSERT_TRUE(app.CloseDbView("V1", "C1").IsSuccess()); },
         false, DBMODE_WRITE},
        {"the database reopened to read", [this](TestFSApp& app) {
             ASSERT_TRUE(app.OpenDb(m_db, DBMODE_READ).IsSuccess());
         }, false, DBMODE_READ},
        {"the database closed and opened again", [this](TestFSApp& app) {
             ASSERT_TRUE(app.CloseDb().IsSuccess());
             ASSERT_TRUE(app.OpenDb(m_db, DBMODE_WRITE).IsSuccess());
         }, false, DBMODE_WRITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.between);
        // A new application for each case keeps the views left open by one step from answering the
        // opens of the next.
        TestFSApp app;
        // Only the first pass finds a database to close here. Later passes call it with none open,
        // which also succeeds.
        ASSERT_TRUE(m_app.CloseDb().IsSuccess());
        ASSERT_TRUE(app.OpenDb(m_db, DBMODE_WRITE).IsSuccess());
        FSView* first = nullptr;
        ASSERT_TRUE(app.OpenFsView("V1", "C1", first).IsSuccess());
        c.step(app);
        FSView* second = nullptr;
        ASSERT_TRUE(app.OpenFsView("V1", "C1", second).IsSuccess());
        // This is a copy of the map as it stands after the second open. The count is asserted
        // before at() is used, because at() throws on a missing key.
        const auto open = app.GetOpenDbViews();
        ASSERT_EQ(open.count("V1*C1"), 1u);
        EXPECT_EQ(open.at("V1*C1"), second);
        EXPECT_TRUE(second->IsOpen());
        EXPECT_EQ(second->GetOpenMode(), c.mode);
        EXPECT_EQ(second->getViewId(), "V1");
        EXPECT_EQ(second->getComponentId(), "C1");
        if (c.sameObject) {
            EXPECT_EQ(first, second);  // first is not read otherwise: it may be gone
        }
        ASSERT_TRUE(app.CloseDb().IsSuccess());
    }
}

// A missing view that may not be created is the caller's mistake and no damage. The open fails
// with 1001, closes the database in this application and gives back its connection, but the shared
// cache stays valid for everyone else. A caller that wants to go on has to open the database
// again.
TEST_F(DbViewsTest, MissingViewWithoutCreateClosesTheDatabaseButLeavesItValid) {
    ExtentView* extent = nullptr;
    KeskError err = m_app.OpenExtentView("EXTENTVIEW", "C9", extent, false);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.GetText().find("View*Component [EXTENTVIEW*C9] does not exists."), std::string::npos);
    EXPECT_EQ(extent, nullptr);
    EXPECT_TRUE(m_app.getDBParams().IsEmpty());
    EXPECT_EQ(Connections(m_db, 1), 0);
    EXPECT_TRUE(Cache(m_db)->GetIsValid());
    // The refusal comes before any folder is made, so a lookup with a wrong component leaves
    // nothing on disk.
    EXPECT_FALSE(std::filesystem::exists(DbDir(m_db) + "/EXTENTVIEW/C9"));
}

// A view's ids name its folder inside the database's: whoever asks (a reader, or playback with the
// names of an action log), an id that would lead elsewhere is refused before anything is made.
TEST_F(DbViewsTest, IdsThatAreNoPlainNamesAreRefusedBeforeAnythingIsMade) {
    // The first six pairs have a bad view id and the last five a bad component id, so each part is
    // refused on its own account. The strings with a zero byte are given their length of 3, since
    // a plain literal would end at the zero and become the valid names V and C.
    const std::pair<std::string, std::string> cases[] = {
        {"../B", "C1"}, {"..", "C1"}, {".", "C1"}, {"V/1", "C1"}, {"", "C1"}, {std::string("V\0x", 3), "C1"},
        {"V1", "../../X"}, {"V1", ".."}, {"V1", "a/b"}, {"V1", ""}, {"V1", std::string("C\0x", 3)},
    };
    // Idle stores are closed before both snapshots, so that the two trees are compared in the same
    // state.
    IndexStore::CloseAllIdle();
    // The snapshot starts one level above m_home, so a folder that an id with leading dots makes
    // outside it is noticed too.
    const auto before = IdxTest::SnapshotOf(m_home.parent_path().string());
    for (const auto& [viewId, componentId] : cases) {
        SCOPED_TRACE(viewId + " / " + componentId);
        // The database is opened on every pass, so no case depends on what the refusal before it
        // did to the application's open database.
        ASSERT_TRUE(m_app.OpenDb(m_db, DBMODE_WRITE).IsSuccess());
        FSView* fs = nullptr;
        KeskError err = m_app.OpenFsView(viewId, componentId, fs);
        EXPECT_EQ(err.GetErrNo(), 22);
        EXPECT_NE(err.GetText().find("Invalid"), std::string::npos) << err.GetText();
        EXPECT_EQ(fs, nullptr);
        DbViewProps props(true, '/', false);
        // Making a view by path does not go through the application's open database, so it has to
        // refuse the same ids itself. It has no error to return and answers null.
        EXPECT_EQ(m_app.CreateDbViewAtPath(DbDir(m_db), viewId, componentId, props), nullptr);
    }
    IndexStore::CloseAllIdle();
    EXPECT_EQ(IdxTest::ChangesBetween(before, IdxTest::SnapshotOf(m_home.parent_path().string())), "");
}

// A database opened to read finds the views it has and makes none: the one it asks for that is
// not there is not found, and neither its folder nor the properties nor the index change.
TEST_F(DbViewsTest, ReadingOpensOnlyTheViewsThereAre) {
    // V1*C1 is made and the database closed before the snapshot, so that the writes of making it
    // are not counted as changes by the reader.
    FSView* fs = nullptr;
    ASSERT_TRUE(m_app.OpenFsView("V1", "C1", fs).IsSuccess());
    ASSERT_TRUE(m_app.CloseDb().IsSuccess());
    IndexStore::CloseAllIdle();
    const auto before = IdxTest::SnapshotOf(m_home.parent_path().string());

    {
        // Views a failed open let go of live as long as their application.
        TestFSApp reader;
        ASSERT_TRUE(reader.OpenDb(m_db, DBMODE_READ).IsSuccess());
        ASSERT_TRUE(reader.OpenFsView("V1", "C1", fs).IsSuccess());
        // An empty set leaves nothing out, so this asks for every listed view and must still write
        // nothing.
        std::set<std::string> none;
        EXPECT_TRUE(reader.OpenAllDbViews(none).IsSuccess());
        // The same call makes a missing view when the database is open for writing. Opened to
        // read, it answers 2 for V2*C1 and does not add the key to the shared cache either.
        KeskError err = reader.OpenFsView("V2", "C1", fs);
        EXPECT_EQ(err.GetErrNo(), 2);
        EXPECT_NE(err.GetText().find("View*Component [V2*C1] not found."), std::string::npos) << err.GetText();
        EXPECT_FALSE(Cache(m_db)->ViewIdComponentIdExists("V2*C1"));
        EXPECT_TRUE(Cache(m_db)->GetIsValid());  // a missing view is no damage
    }
    // The reader has gone out of scope by now, so its views no longer hold a store open when the
    // idle ones are closed for the second snapshot.
    IndexStore::CloseAllIdle();
    EXPECT_EQ(IdxTest::ChangesBetween(before, IdxTest::SnapshotOf(m_home.parent_path().string())), "");
}

// The number 1003 is also the answer when access is denied, but the outcome differs: here the
// database stays open in the application, there it is closed. The number alone therefore does not
// tell a caller whether it still has a database.
TEST_F(DbViewsTest, ShutDownRefusesTheOpenAndLeavesTheDatabaseOpen) {
    IdxCTreeDbManager::Instance()->InitiateShutDown();
    FSView* fs = nullptr;
    KeskError err = m_app.OpenFsView("V1", "C1", fs);
    EXPECT_EQ(err.GetErrNo(), 1003);
    EXPECT_NE(err.GetText().find("Shutdown in progress"), std::string::npos);
    EXPECT_EQ(m_app.getDBParams().dbName, "A");
    EXPECT_TRUE(Cache(m_db)->GetIsValid());
}

// The flag is set on the shared cache after m_app opened the database, so the refusal comes from
// opening the view. Denied access closes the database for this application and does not mark it
// invalid.
TEST_F(DbViewsTest, AccessDeniedClosesTheDatabaseButLeavesItValid) {
    Cache(m_db)->SetAccessible(false);
    FSView* fs = nullptr;
    EXPECT_EQ(m_app.OpenFsView("V1", "C1", fs).GetErrNo(), 1003);
    EXPECT_TRUE(m_app.getDBParams().IsEmpty());
    EXPECT_TRUE(Cache(m_db)->GetIsValid());
}

TEST_F(DbViewsTest, ViewBeingUpgradedElsewhereAnswers1009WithoutMarkingTheDatabaseInvalid) {
    FSView* fs = nullptr;
    ASSERT_TRUE(m_app.OpenFsView("V1", "C1", fs).IsSuccess());
    // The view has to be closed first. An open that finds it in the application's map answers the
    // kept object and would not meet the upgrade list.
    ASSERT_TRUE(m_app.CloseDbView("V1", "C1").IsSuccess());
    const std::string viewDir = DbDir(m_db) + "/V1/C1";
    // This entry plays the part of another thread in the middle of an upgrade. The list is keyed
    // by the view's directory and not by the V1*C1 form used elsewhere.
    Cache(m_db)->AddDbViewToUpgradeList(viewDir);
    EXPECT_EQ(m_app.OpenFsView("V1", "C1", fs).GetErrNo(), 1009);
    EXPECT_TRUE(Cache(m_db)->GetIsValid());
    EXPECT_TRUE(Cache(m_db)->IsDbViewBeingUpgraded(viewDir));  // the other thread's entry stays
}

TEST_F(DbViewsTest, OlderViewIsUpgradedOnceAndOpened) {
    FSView* fs = nullptr;
    ASSERT_TRUE(m_app.OpenFsView("V1", "C1", fs).IsSuccess());
    // The application lets go of the database before the store is opened directly, so its next
    // open reads the lowered version and not a view it still keeps.
    ASSERT_TRUE(m_app.CloseDb().IsSuccess());
    {
        std::shared_ptr<IndexStore> store;
        ASSERT_TRUE(IndexStore::Open(DbDir(m_db), false, store).IsSuccess());
        // One below the current version is enough to make the view old. The store is released at
        // the end of the block, before the application opens the database again.
        ASSERT_TRUE(store->SetViewVersion("V1*C1", kCurrentViewVersion - 1).IsSuccess());
    }
    ASSERT_TRUE(m_app.OpenDb(m_db, DBMODE_WRITE).IsSuccess());
    KeskError err = m_app.OpenFsView("V1", "C1", fs);
    ASSERT_TRUE(err.IsSuccess()) << err.GetText();
    EXPECT_TRUE(fs->IsOpen());
    // The upgrade must take its own entry off the list. One left behind would make later opens
    // answer 1009 as if another thread were still at work.
    EXPECT_FALSE(Cache(m_db)->IsDbViewBeingUpgraded(DbDir(m_db) + "/V1/C1"));
    EXPECT_TRUE(Cache(m_db)->GetIsValid());
}

TEST_F(DbViewsTest, FailedPropertiesWriteRemovesTheNewViewEverywhere) {
    // A directory where the properties file goes makes every properties write fail.
    const std::string propsFile = DbDir(m_db) + "/dbprops.xml";
    std::filesystem::remove(propsFile);
    // The child keeps the directory from being empty, so a plain remove cannot clear the way for a
    // new properties file.
    std::filesystem::create_directories(propsFile + "/blocker");
    FSView* fs = nullptr;
    EXPECT_TRUE(m_app.OpenFsView("V1", "C1", fs).IsError());
    // A new view leaves traces in several places: its folder, its key in the shared cache and its
    // cached view. All must be undone when the properties cannot be written, or the next open
    // would find a half-made view. The database is closed and its write connection given back as
    // well.
    EXPECT_FALSE(std::filesystem::exists(DbDir(m_db) + "/V1/C1"));
    EXPECT_FALSE(Cache(m_db)->ViewIdComponentIdExists("V1*C1"));
    EXPECT_EQ(Cache(m_db)->GetViewCache("V1*C1"), nullptr);
    EXPECT_TRUE(m_app.getDBParams().IsEmpty());
    EXPECT_EQ(Connections(m_db, 1), 0);
}

TEST_F(DbViewsTest, AViewListedByAUnitThatRolledBackIsMadeAgainOnItsNextOpen) {
    // The first log of a view lists it in the properties, then fails: its unit takes the view's
    // catalog entry and tables with it, as a process killed before the commit would.
    CommonView* common = nullptr;
    // The common view is opened first because its store is the one the unit below runs on. The new
    // view's catalog entry then falls inside that unit.
    ASSERT_TRUE(m_app.OpenCommonView(common).IsSuccess());
    {
        // Nothing commits this unit. Leaving the block destroys it and rolls back the catalog
        // entry, while the properties file lies outside the store and keeps the listing.
        IndexTransaction firstLog(common->GetStoreShared());
        ASSERT_TRUE(firstLog.Begin().IsSuccess());
        FSView* fs = nullptr;
        ASSERT_TRUE(m_app.OpenFsView("V1", "C1", fs).IsSuccess());
    }
    ASSERT_TRUE(m_app.CloseDb().IsSuccess());
    Indexing::DbProps props;
    ASSERT_TRUE(Utils::ReadDbPropsFromDisk(DbDir(m_db), props).IsSuccess());
    // The later steps need exactly this state: V1*C1 is listed in the properties on disk but has
    // no entry in the catalog.
    ASSERT_TRUE(DbCache(DbDir(m_db), props).ViewIdComponentIdExists("V1*C1"));

    // A reader that does not create finds it missing, which is no damage.
    TestFSApp reader;
    ASSERT_TRUE(reader.OpenDb(m_db, DBMODE_READ).IsSuccess());
    DbView* probed = nullptr;
    EXPECT_EQ(reader.OpenDbView("V1", "C1", probed, false).GetErrNo(), 2);
    EXPECT_TRUE(Cache(m_db)->GetIsValid());

    // A write that does not play into it by name (an erase, a commit's updates of every
    // component) meets it as damage, and makes nothing.
    ASSERT_TRUE(m_app.OpenDb(m_db, DBMODE_WRITE).IsSuccess());
    FSView* fs = nullptr;
    // No ViewAskedFor exists yet, so the open may not remake the listed view and reports damage.
    // The shared cache stays valid, since the damage belongs to this one view.
    EXPECT_NE(m_app.OpenFsView("V1", "C1", fs).GetText().find("is damaged"), std::string::npos);
    EXPECT_TRUE(Cache(m_db)->GetIsValid());

    // The next log makes it again and uses it.
    ASSERT_TRUE(m_app.OpenDb(m_db, DBMODE_WRITE).IsSuccess());
    // This object must be alive during the open. It names V1*C1 as the view that may be made
    // again, and the same call without it was refused just above.
    const ViewAskedFor nextLog("V1*C1");
    KeskError err = m_app.OpenFsView("V1", "C1", fs);
    ASSERT_TRUE(err.IsSuccess()) << err.GetText();
    EXPECT_TRUE(fs->check().IsSuccess());
    EXPECT_TRUE(Cache(m_db)->GetIsValid());
    bool found = false;
    IndexStore::ViewEntry entry;
    // The catalog is asked directly, because the listing in the properties was there all along and
    // proves nothing about the repair.
    ASSERT_TRUE(fs->GetStore()->FindView("V1*C1", entry, found).IsSuccess());
    EXPECT_TRUE(found);
}

// The view is made by a writer that closes the database first, so the reader opens it from disk.
// Callers may ask again for each item and rely on getting the same pointer while nothing closes
// the view or changes the mode.
TEST_F(DbViewsTest, AViewOpenedByAReaderStaysTheSameObjectForItsNextOpens) {
    FSView* made = nullptr;
    ASSERT_TRUE(m_app.OpenFsView("V1", "C1", made).IsSuccess());
    ASSERT_TRUE(m_app.CloseDb().IsSuccess());
    TestFSApp reader;
    ASSERT_TRUE(reader.OpenDb(m_db, DBMODE_READ).IsSuccess());
    FSView* first = nullptr;
    ASSERT_TRUE(reader.OpenFsView("V1", "C1", first).IsSuccess());
    FSView* second = nullptr;
    ASSERT_TRUE(reader.OpenFsView("V1", "C1", second).IsSuccess());
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->GetOpenMode(), DBMODE_READ);
    EXPECT_EQ(first->getViewId(), "V1");
}

TEST_F(DbViewsTest, AViewMadeWhileAnotherConnectionWritesWaitsForItAndTheDatabaseStaysValid) {
    CommonView* common = nullptr;
    ASSERT_TRUE(m_app.OpenCommonView(common).IsSuccess());
    std::shared_ptr<IndexStore> other;
    ASSERT_TRUE(IndexStore::Open(DbDir(m_db), false, other).IsSuccess());
    ASSERT_TRUE(other->Begin().IsSuccess());
    // The write makes the other connection hold the store for writing until its commit, so the
    // open below has something to wait for.
    ASSERT_TRUE(other->MarkLogPlayed("other-writer").IsSuccess());
    std::atomic<bool> cacheLockFree{false};
    // The thread has to start before the open, because the open blocks the main thread until this
    // thread commits. The pause gives the open time to reach its wait.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The view's open waits for the store, not under the database cache's lock.
        Mutex& cacheLock = Cache(m_db)->GetCacheLock();
        // TryLock does not block. If the open held the cache lock while waiting, the flag would
        // stay false and the commit would still run, so the test fails instead of hanging.
        if (cacheLock.TryLock()) {
            cacheLockFree = true;
            cacheLock.Unlock();
        }
        EXPECT_TRUE(other->Commit().IsSuccess());
    });
    FSView* fs = nullptr;
    KeskError err = m_app.OpenFsView("V1", "C1", fs);
    // The join comes before any fatal assertion. Returning from the test with a thread not yet
    // joined would end the whole process.
    writer.join();
    ASSERT_TRUE(err.IsSuccess()) << err.GetText();
    EXPECT_TRUE(cacheLockFree);
    EXPECT_TRUE(Cache(m_db)->GetIsValid());
    EXPECT_TRUE(Cache(m_db)->ViewIdComponentIdExists("V1*C1"));
}

// Secondary views have no folder sizes, with one exception: setting the key to 1 turns them on for
// [System State] but not for [System State BCD] or SmartContent. An application that computes none
// turns them off for ordinary views too, as the V2 row shows.
TEST_F(DbViewsTest, FolderSizesAreOffForSecondaryViewsAndWhereTheApplicationComputesNone) {
    struct Case {
        const char* viewId;
        int systemStateKey;  // -1: unset
        bool appComputes;
        bool sizeOff;
    } cases[] = {
        {"V1", -1, true, false},
        {"[System State]", -1, true, true},
        {"[System State]", 0, true, true},
        {"[System State]", 1, true, false},
        {"[System State BCD]", 1, true, true},
        {"SmartContent", 1, true, true},
        {"EXTENTVIEW", -1, true, true},
        {"V2", -1, false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.viewId << " key " << c.systemStateKey << " app " << c.appComputes);
        // Overrides outlive a pass of the loop, so they are cleared first. Otherwise the
        // EXTENTVIEW row, whose key is -1 for unset, would still run with the 1 of the row before
        // it.
        Utils::ConfigLoader::ClearOverrides();
        if (c.systemStateKey >= 0) {
            Utils::ConfigLoader::SetOverride("ENABLE_SIZE_COMPUTATION_FOR_SYSTEM_STATE", c.systemStateKey);
        }
        m_app.m_computeFolderSize = c.appComputes;
        // Each row gets its own component. The three [System State] rows use C1, C2 and C3, so
        // each one makes a new view and none is answered by an open view whose sizes were settled
        // under another key.
        const std::string component = "C" + std::to_string(n++);
        DbView* view = nullptr;
        ASSERT_TRUE(m_app.OpenDbView(c.viewId, component, view, true).IsSuccess());
        EXPECT_EQ(view->GetViewCache()->IsSizeCalcDisabled(), c.sizeOff);
        // The result has to reach both the cache the view holds and the one the database cache
        // gives out, since code may ask either.
        DbViewCache* shared = Cache(m_db)->GetViewCache(std::string(c.viewId) + "*" + component);
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(shared->IsSizeCalcDisabled(), c.sizeOff);
    }
}

TEST_F(DbViewsTest, OpenAllDbViewsOpensEveryComponentOfTheViewsNotLeftOut) {
    for (auto [view, component] : {std::pair{"V1", "C1"}, {"V1", "C2"}, {"V2", "C1"}, {"SmartContent", "C1"}}) {
        DbView* opened = nullptr;
        ASSERT_TRUE(m_app.OpenDbView(view, component, opened, true).IsSuccess());
    }
    // A second application starts without the views m_app has just opened, so the keys collected
    // below come from its own opens.
    TestFSApp reader;
    ASSERT_TRUE(reader.OpenDb(m_db, DBMODE_READ).IsSuccess());
    std::set<std::string> skip = reader.GetSecondaryViewIds();
    ASSERT_TRUE(reader.OpenAllDbViews(skip).IsSuccess());
    std::set<std::string> keys;
    for (const auto& [key, view] : reader.GetOpenDbViews()) keys.insert(key);
    // SmartContent*C1 exists but is secondary and was left out. The common view is open although
    // nobody asked for it by name.
    EXPECT_EQ(keys, (std::set<std::string>{"CommonViewIdDoNotUse", "V1*C1", "V1*C2", "V2*C1"}));
}

// The view belongs to the caller and enters neither m_app's open map nor the cache of the database
// m_app has open. Whoever uses this path has to delete the view.
TEST_F(DbViewsTest, CreateDbViewAtPathGivesAnUnregisteredViewOrNull) {
    const std::string dbDir = (m_home / "bare").string();
    ASSERT_TRUE(m_app.CreateDbAtPath(dbDir).IsSuccess());
    DbViewProps props;
    std::unique_ptr<DbView> view(m_app.CreateDbViewAtPath(dbDir, "V1", "C1", props));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetType(), kDbViewFS);
    EXPECT_TRUE(std::filesystem::is_directory(dbDir + "/V1/C1"));
    EXPECT_FALSE(IsOpen("V1*C1"));
    EXPECT_FALSE(Cache(m_db)->ViewIdComponentIdExists("V1*C1"));

    // A database directory that is a file: nothing can be created under it.
    const std::string file = (m_home / "plainfile").string();
    { std::ofstream(file) << "x"; }
    // A failure to make the folders comes back as null and not as an exception or an error object.
    EXPECT_EQ(m_app.CreateDbViewAtPath(file, "V1", "C1", props), nullptr);
}

}  // namespace
}  // namespace I2
