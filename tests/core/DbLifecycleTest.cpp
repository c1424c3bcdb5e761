// Creating, opening and closing an application's database; the ownership guard.
#include "core/DBOwnershipGuard.h"
#include "support/DbTestFixture.h"
#include "dbmanager/DbPropsFile.h"
#include "indexdb/CommonView.h"
#include "indexdb/DbView.h"
#include "indexdb/IndexStore.h"
#include "messages/MessageClasses.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace I2 {
namespace {

using namespace IdxTest;

using Indexing::DbProps;

class DbLifecycleTest : public DbTestBase {};

TEST_F(DbLifecycleTest, CreateDbLeavesTheCommonViewOpenForWritingAndWritesTheBirthProperties) {
    struct Case {
        unsigned long appType;
        int64_t caseSensitive;
    } cases[] = {{29, 1}, {IdxUnixFSApp::kCaseInsensitiveAppType, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.appType);
        const db_params_t params("G" + std::to_string(c.appType), "N");
        TestFSApp app(c.appType);
        ASSERT_TRUE(app.CreateDb(params.dbGroup, params.dbName).IsSuccess());
        auto views = app.GetOpenDbViews();
        ASSERT_EQ(views.size(), 1u);
        EXPECT_EQ(views.begin()->first, kCommonViewId);
        EXPECT_EQ(app.GetDbMode(), DBMODE_WRITE);
        EXPECT_EQ(Connections(params, 1), 1);

        Indexing::DbProps props;
        ASSERT_TRUE(Utils::ReadDbPropsFromDisk(DbDir(params), props).IsSuccess());
        EXPECT_EQ(props.get(DbProps::kDbVersion), 12);
        EXPECT_EQ(props.get(DbProps::kAppType), static_cast<int64_t>(c.appType));
        EXPECT_EQ(props.get(DbProps::kCaseSensitive), c.caseSensitive);
        EXPECT_EQ(props.get(DbProps::kPathDelimiter), "/");
        EXPECT_EQ(props.get(DbProps::kDbId).size(), 32u);
        EXPECT_TRUE(props.has(DbProps::kField7));

        ASSERT_TRUE(app.CloseDb().IsSuccess());
        EXPECT_EQ(Connections(params, 1), 0);
        EXPECT_TRUE(app.getDBParams().IsEmpty());
    }
}

TEST_F(DbLifecycleTest, TwoDatabasesGetDifferentIds) {
    MakeDb({"G", "A"});
    MakeDb({"G", "B"});
    Indexing::DbProps a, b;
    ASSERT_TRUE(Utils::ReadDbPropsFromDisk(DbDir({"G", "A"}), a).IsSuccess());
    ASSERT_TRUE(Utils::ReadDbPropsFromDisk(DbDir({"G", "B"}), b).IsSuccess());
    EXPECT_NE(a.get(DbProps::kDbId), b.get(DbProps::kDbId));
}

TEST_F(DbLifecycleTest, CreateDbClosesTheOpenDatabaseFirstAndFailuresLeaveNothingCounted) {
    const db_params_t a("G", "A");
    MakeDb(a);
    TestFSApp app;
    ASSERT_TRUE(app.OpenDb(a, DBMODE_READ).IsSuccess());
    ASSERT_TRUE(app.CreateDb("G", "B").IsSuccess());
    EXPECT_EQ(Connections(a, 0), 0);
    ASSERT_TRUE(app.CloseDb().IsSuccess());

    // The case-sensitivity decision fails: no parameters stay, so no close gives back a connection.
    TestFSApp failing;
    failing.m_failCaseSensitivity = true;
    EXPECT_EQ(failing.CreateDb("G", "C").GetErrNo(), 5);
    EXPECT_TRUE(failing.getDBParams().IsEmpty());
    EXPECT_TRUE(failing.CloseDb().IsSuccess());

    // Creating a database another application has open must not take its connection away.
    TestFSApp holder;
    ASSERT_TRUE(holder.OpenDb(a, DBMODE_WRITE).IsSuccess());
    TestFSApp second;
    EXPECT_EQ(second.CreateDb("G", "A").GetErrNo(), 17);
    EXPECT_TRUE(second.getDBParams().IsEmpty());
    EXPECT_EQ(Connections(a, 1), 1);
    ASSERT_TRUE(holder.CloseDb().IsSuccess());
    EXPECT_EQ(Connections(a, 1), 0);
}

TEST_F(DbLifecycleTest, OpenChecksTheDatabaseVersion) {
    const db_params_t a("G", "A"), b("G", "B");
    MakeDb(a);
    MakeDb(b);
    struct Case {
        uint32_t version;
        bool skipCheck;
        int errNo;  // 0: opens
    } cases[] = {
        {12, false, 0},
        {13, false, 1001},
        {11, false, 0},  // an older database is upgraded, then opened
        {13, true, 0},
        {11, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " skip " << c.skipCheck);
        TestFSApp app;
        ASSERT_TRUE(app.OpenDb(b, DBMODE_READ).IsSuccess());
        Cache(a)->SetDbVersion(c.version);
        KeskError err = c.skipCheck ? app.OpenDb(a, DBMODE_WRITE, true) : app.OpenDb(a, DBMODE_WRITE);
        EXPECT_EQ(err.GetErrNo(), c.errNo);
        // B was closed before the version check in every case.
        EXPECT_EQ(Connections(b, 0), 0);
        EXPECT_EQ(Connections(a, 1), c.errNo == 0 ? 1 : 0);
        EXPECT_EQ(app.getDBParams().dbName, c.errNo == 0 ? "A" : "");
        EXPECT_FALSE(Cache(a)->IsBeingUpgraded());
        ASSERT_TRUE(app.CloseDb().IsSuccess());
    }
}

TEST_F(DbLifecycleTest, OldDatabaseThatAnotherThreadUpgradesAnswers1009) {
    const db_params_t a("G", "A");
    MakeDb(a);
    Cache(a)->SetDbVersion(11);
    ASSERT_TRUE(Cache(a)->CheckAndSetBeingUpgraded());
    TestFSApp app;
    KeskError err = app.OpenDb(a, DBMODE_READ);
    EXPECT_EQ(err.GetErrNo(), 1009);
    EXPECT_NE(err.GetText().find("from version [11] to version [12]"), std::string::npos) << err.GetText();
    EXPECT_TRUE(Cache(a)->IsBeingUpgraded());  // the other thread's claim stays
    EXPECT_EQ(Connections(a, 0), 0);
}

TEST_F(DbLifecycleTest, WriteOpenOfAnInaccessibleDatabaseIsDeniedAndKeepsThePreviousOneOpen) {
    const db_params_t a("G", "A"), b("G", "B");
    MakeDb(a);
    MakeDb(b);
    Cache(a)->SetAccessible(false);
    TestFSApp app;
    ASSERT_TRUE(app.OpenDb(b, DBMODE_WRITE).IsSuccess());
    KeskError err = app.OpenDb(a, DBMODE_WRITE);
    EXPECT_EQ(err.GetErrNo(), 1003);
    EXPECT_EQ(err.GetText(), "Access denied");
    EXPECT_EQ(app.getDBParams().dbName, "B");
    EXPECT_EQ(Connections(b, 1), 1);
    // Reading stays allowed.
    ASSERT_TRUE(app.OpenDb(a, DBMODE_READ).IsSuccess());
    EXPECT_EQ(Connections(b, 1), 0);
    EXPECT_EQ(Connections(a, 0), 1);
}

TEST_F(DbLifecycleTest, OpeningAnotherDatabaseOrTheSameOneAgainClosesTheOpenOneWithItsViews) {
    const db_params_t a("G", "A"), b("G", "B");
    MakeDb(a);
    MakeDb(b);
    TestFSApp app;
    EXPECT_TRUE(app.CloseDb().IsSuccess());  // nothing open yet
    FSView* view = nullptr;
    ASSERT_TRUE(app.OpenDb(a, DBMODE_WRITE).IsSuccess());
    ASSERT_TRUE(app.OpenFsView("V1", "C1", view).IsSuccess());  // a reader opens only what is there
    ASSERT_TRUE(app.OpenDb(a, DBMODE_READ).IsSuccess());
    ASSERT_TRUE(app.OpenFsView("V1", "C1", view).IsSuccess());
    EXPECT_EQ(app.GetOpenDbViews().size(), 2u);

    ASSERT_TRUE(app.OpenDb(b, DBMODE_WRITE).IsSuccess());
    EXPECT_TRUE(app.GetOpenDbViews().empty());
    EXPECT_EQ(Connections(a, 0), 0);
    EXPECT_EQ(Connections(b, 1), 1);

    ASSERT_TRUE(app.OpenDb(b, DBMODE_READ).IsSuccess());
    EXPECT_EQ(Connections(b, 1), 0);
    EXPECT_EQ(Connections(b, 0), 1);
    EXPECT_EQ(app.GetDbMode(), DBMODE_READ);
}

TEST_F(DbLifecycleTest, OpenOfAnUnknownDatabaseFailsAndChangesNothing) {
    const db_params_t a("G", "A");
    MakeDb(a);
    TestFSApp app;
    ASSERT_TRUE(app.OpenDb(a, DBMODE_READ).IsSuccess());
    EXPECT_TRUE(app.OpenDb({"G", "missing"}, DBMODE_READ).IsError());
    EXPECT_TRUE(app.OpenDb({"G", "../x"}, DBMODE_READ).IsError());
    EXPECT_EQ(app.getDBParams().dbName, "A");
    EXPECT_EQ(Connections(a, 0), 1);
}

// The manager may forget a database that applications still have open (a browse that must read it
// afresh does). Their closes still count: otherwise the database, once known again, stays "in use"
// for good and nothing can ever take it whole (a compaction waits for no connection), and the
// application that closed cannot open another database.
TEST_F(DbLifecycleTest, AClosingApplicationIsUncountedWhenItsDatabaseWasForgottenMeanwhile) {
    const db_params_t a("G", "A"), b("G", "B");
    MakeDb(a);
    MakeDb(b);
    for (DBMODE mode : {DBMODE_READ, DBMODE_WRITE}) {
        SCOPED_TRACE(mode);
        TestFSApp app;
        ASSERT_TRUE(app.OpenDb(a, mode).IsSuccess());
        ASSERT_TRUE(IdxCTreeDbManager::Instance()->RemoveDatabase(a.dbGroup, a.dbName).IsSuccess());
        EXPECT_TRUE(app.CloseDb().IsSuccess());
        EXPECT_TRUE(app.getDBParams().IsEmpty());
        EXPECT_TRUE(app.OpenDb(b, DBMODE_READ).IsSuccess());

        TestFSApp next;
        ASSERT_TRUE(next.OpenDb(a, DBMODE_READ).IsSuccess());
        ASSERT_TRUE(next.CloseDb().IsSuccess());
        EXPECT_EQ(IdxCTreeDbManager::Instance()->GetDbUsageCount("G:A", 0), 0);
    }
}

// An index whose properties are damaged or gone is refused with a clear error by whoever opens it,
// still counts as existing (so nobody creates a database in its place), and is never given new
// properties (a new database id, a file total of 0) over what it holds.
TEST_F(DbLifecycleTest, AnIndexWithDamagedOrMissingPropertiesIsRefusedNeverCreatedAgain) {
    struct Case {
        const char* name;
        bool removeProps;
        const char* damage;
    } cases[] = {{"damaged", false, "<Indexing.DbProps><dbVer"},
                 {"missing", true, ""},
                 // A version wider than 32 bits is damage, never taken for version 3 and upgraded from.
                 {"version", false, "<Indexing.DbProps><dbVersion>4294967299</dbVersion></Indexing.DbProps>"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const db_params_t params("G", c.name);
        MakeDb(params);
        const std::string propsPath = Utils::DbPropsFilePath(DbDir(params));
        const std::string indexPath = DbDir(params) + "/index.db";
        ASSERT_TRUE(std::filesystem::exists(indexPath));
        IdxCTreeDbManager::Instance()->Reset();  // a new process: nothing cached
        if (c.removeProps) {
            ASSERT_TRUE(std::filesystem::remove(propsPath));
        } else {
            std::ofstream(propsPath, std::ios::binary | std::ios::trunc) << c.damage;
        }
        const auto indexSize = std::filesystem::file_size(indexPath);

        IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
        EXPECT_TRUE(manager->CheckDbExists(params).IsSuccess());
        DbCache* cache = nullptr;
        KeskError err = manager->GetDbCache(params, cache);
        EXPECT_EQ(err.GetErrNo(), 1001);
        EXPECT_NE(err.GetText().find("has an index but its properties cannot be read"), std::string::npos)
            << err.GetText();
        TestFSApp app;
        EXPECT_EQ(app.OpenDb(params, DBMODE_WRITE).GetErrNo(), 1001);
        EXPECT_EQ(app.CreateDb(params.dbGroup, params.dbName).GetErrNo(), 17);
        EXPECT_TRUE(app.getDBParams().IsEmpty());

        // Nothing was written over the index.
        EXPECT_EQ(std::filesystem::exists(propsPath), !c.removeProps);
        if (!c.removeProps) {
            std::ifstream in(propsPath, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.damage);
        }
        EXPECT_EQ(std::filesystem::file_size(indexPath), indexSize);
    }
    // A database that is not there at all is still created.
    TestFSApp app;
    ASSERT_TRUE(app.CreateDb("G", "new").IsSuccess());
    ASSERT_TRUE(app.CloseDb().IsSuccess());
}

// A creation that stopped once the properties were written, before the index was made (or, as
// files made before did it, before the common view was in it): the database exists, a read finds
// it empty of views, and the first open for writing makes the index under the properties it has.
// One whose views were listed lost its index after they were made: nothing is made over it.
TEST_F(DbLifecycleTest, ADatabaseWhoseCreationStoppedBeforeItsIndexGetsItOnItsFirstWriteOpen) {
    struct Case {
        const char* name;
        bool keepCatalog;  // the index file is there, without the common view
        bool viewListed;
    } cases[] = {{"no index", false, false}, {"catalog only", true, false}, {"index lost", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const db_params_t params("G", std::string("cut ") + c.name);
        const std::string dbDir = DbDir(params);
        const std::string indexPath = dbDir + "/" + IndexStore::kFileName;
        {
            TestFSApp creator;
            ASSERT_TRUE(creator.CreateDb(params.dbGroup, params.dbName).IsSuccess());
            FSView* view = nullptr;
            if (c.viewListed) {
                ASSERT_TRUE(creator.OpenFsView("V1", "C1", view).IsSuccess());
            }
            ASSERT_TRUE(creator.CloseDb().IsSuccess());
        }
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(indexPath + suffix);
        if (c.keepCatalog) {
            std::shared_ptr<IndexStore> catalogOnly;
            ASSERT_TRUE(IndexStore::Open(dbDir, true, catalogOnly).IsSuccess());
        }
        IdxCTreeDbManager::Instance()->Reset();  // a new process: nothing cached
        Indexing::DbProps before;
        ASSERT_TRUE(Utils::ReadDbPropsFromDisk(dbDir, before).IsSuccess());

        CommonView* common = nullptr;
        TestFSApp reader;
        ASSERT_TRUE(reader.OpenDb(params, DBMODE_READ).IsSuccess());
        EXPECT_EQ(reader.OpenCommonView(common).GetErrNo(), 2);
        EXPECT_EQ(std::filesystem::exists(indexPath), c.keepCatalog);

        // As the host's kept reader goes first, the writer comes to the database the read left.
        TestFSApp writer;
        ASSERT_TRUE(writer.OpenDb(params, DBMODE_WRITE).IsSuccess());
        const KeskError err = writer.OpenCommonView(common);
        if (c.viewListed) {
            EXPECT_EQ(err.GetErrNo(), 2);
            EXPECT_FALSE(std::filesystem::exists(indexPath));
            continue;
        }
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        FSView* view = nullptr;
        ASSERT_TRUE(writer.OpenFsView("V1", "C1", view).IsSuccess());
        EXPECT_EQ(Cache(params)->GetDbProps().get(DbProps::kDbId), before.get(DbProps::kDbId));
        ASSERT_TRUE(writer.CloseDb().IsSuccess());
        CommonView reopened;
        EXPECT_TRUE(reopened.open(dbDir, DbViewProps(), 0, nullptr).IsSuccess());
    }
}

TEST_F(DbLifecycleTest, CreateDbAtPathMakesADatabaseDirectoryWithoutOpeningIt) {
    const std::string path = (m_home / "bare" / "db").string();
    TestFSApp app;
    ASSERT_TRUE(app.CreateDbAtPath(path).IsSuccess());
    Indexing::DbProps props;
    ASSERT_TRUE(Utils::ReadDbPropsFromDisk(path, props).IsSuccess());
    EXPECT_EQ(props.get(DbProps::kDbVersion), 12);
    CommonView common;
    EXPECT_TRUE(common.open(path, DbViewProps(), 0, nullptr).IsSuccess());
    EXPECT_TRUE(app.getDBParams().IsEmpty());
    EXPECT_TRUE(app.GetOpenDbViews().empty());
}

// New properties (a new database id, every count back to 0) over an index would tie what it holds
// to another identity.
TEST_F(DbLifecycleTest, CreateDbAtPathNeverWritesOverAnExistingIndex) {
    const db_params_t managed("G", "A");
    MakeDb(managed);
    const std::string bare = (m_home / "bare" / "db").string();
    TestFSApp app;
    ASSERT_TRUE(app.CreateDbAtPath(bare).IsSuccess());
    for (const std::string& path : {bare, DbDir(managed)}) {
        SCOPED_TRACE(path);
        Indexing::DbProps before, after;
        ASSERT_TRUE(Utils::ReadDbPropsFromDisk(path, before).IsSuccess());
        EXPECT_EQ(app.CreateDbAtPath(path).GetErrNo(), 17);
        ASSERT_TRUE(Utils::ReadDbPropsFromDisk(path, after).IsSuccess());
        EXPECT_EQ(after.get(DbProps::kDbId), before.get(DbProps::kDbId));
    }
}

TEST_F(DbLifecycleTest, OwnershipGuardDropsOnlyADatabaseItLoadedThatNobodyUses) {
    const db_params_t a("G", "A");
    MakeDb(a);
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    {
        DBOwnershipGuard guard("G", "A");  // cached before: stays
    }
    EXPECT_TRUE(manager->IsDbCached(a));

    ASSERT_TRUE(manager->RemoveDatabase("G", "A").IsSuccess());
    {
        DBOwnershipGuard guard("G", "A");
        ASSERT_NE(Cache(a), nullptr);  // loaded for the guarded work
    }
    EXPECT_FALSE(manager->IsDbCached(a));

    // Loaded for the guarded work, but another application opened it meanwhile: it stays.
    TestFSApp app;
    {
        DBOwnershipGuard guard("G", "A");
        ASSERT_TRUE(app.OpenDb(a, DBMODE_READ).IsSuccess());
    }
    EXPECT_TRUE(manager->IsDbCached(a));
    ASSERT_TRUE(app.CloseDb().IsSuccess());

    ASSERT_TRUE(manager->RemoveDatabase("G", "A").IsSuccess());
    {
        DBOwnershipGuard guard("G", "A");
        ASSERT_NE(Cache(a), nullptr);
        manager->SetDbUnderRecon(a, true);
    }
    EXPECT_TRUE(manager->IsDbCached(a));
}

}  // namespace
}  // namespace I2
