// A read names its index by a backup set, a database, a view and a component, and each names a
// folder of the index home. A request through the browse handler whose names lead out of their
// folder is refused, and one that names a view the index does not have answers "not found": the
// index home, and the folder it lies in, stay byte for byte as they were, on every road.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "browse/BrowseRoadSuite.h"
#include "core/IdxAppFactory.h"
#include "dbmanager/DbCache.h"
#include "indexdb/IndexStore.h"
#include "support/TreeSnapshot.h"

namespace I2::BrowseRoad {
namespace {

using IdxTest::PlayedJob;
using IdxTest::RequestBuilder;

constexpr const char* kOtherDb = "db2";

PlayedJob Job() {
    PlayedJob job;
    job.items = {IdxTest::FolderItem("/d"), IdxTest::FileItem("/d/f", 100)};
    return job;
}

// The roads a requester reads an index by, each with a request that finds something there.
struct Road {
    const char* name;
    std::function<RequestBuilder()> request;
};

// A request of the road that asks for a page of items.
RequestBuilder Paged(RequestBuilder builder) {
    builder.DataQuery("q", 0, 10, {}, 1);
    return builder;
}

std::vector<Road> Roads() {
    const PlayedJob job = Job();
    const std::string guid = IdxTest::PlayedIndex::VersionGuidOf(job, job.items[1]);
    return {
        {"browse", [] { return Paged(RequestBuilder::Browse("/d")); }},
        {"find", [] { return Paged(RequestBuilder::Find("/d/**/*")); }},
        {"all versions", [] { return RequestBuilder::AllVersions("/d/f"); }},
        {"restore", [] { return RequestBuilder::Restore("/d"); }},
        {"list media", [] { return RequestBuilder::ListMedia("/d"); }},
        {"find by GUID", [guid] { return RequestBuilder::FindByGuid(guid); }},
    };
}

class ReadNamesRoadTest : public BrowseRoadSuite {
protected:
    static void SetUpTestSuite() {
        PlayEachAtItsTime("read-names-road", {Job()});
        if (HasFatalFailure()) return;
        // A second index beside the first, that a name could lead into.
        std::unique_ptr<IdxCTreeApp> creator(CreateIdxCTreeApp(kUnixAppType));
        ASSERT_TRUE(creator->CreateDb(IdxTest::PlayedIndex::kBackupSet, kOtherDb).IsSuccess());
        ASSERT_TRUE(creator->CloseDb().IsSuccess());
    }

    void SetUp() override {
        BrowseRoadSuite::SetUp();
        if (HasFatalFailure()) return;
        // Nothing holds the index open between requests: its write-ahead log is folded in and
        // removed, so that the files are all there is to compare.
        ASSERT_TRUE(s_index->App().CloseDb().IsSuccess());
        m_before = Quiet();
        ASSERT_TRUE(m_before.count("home/bs1/db1/index.db") && m_before.count("home/bs1/db2/dbprops.xml"));
    }

    void TearDown() override {
        BrowseRoadSuite::TearDown();
        // The suite's reader, for the next test's set-up.
        (void)s_index->App().OpenDb(db_params_t(IdxTest::PlayedIndex::kBackupSet, IdxTest::PlayedIndex::kDbName),
                                    DBMODE_READ);
    }

    // The folder the index home lies in, once the connections the reads left idle are closed.
    static IdxTest::TreeSnapshot Quiet() {
        IndexStore::CloseAllIdle();
        return IdxTest::SnapshotOf(std::filesystem::path(s_index->Home()).parent_path().string());
    }

    static bool Listed(const std::string& viewKey) {
        DbCache* cache = nullptr;
        KeskError err = IdxCTreeDbManager::Instance()->GetDbCache(
            db_params_t(IdxTest::PlayedIndex::kBackupSet, IdxTest::PlayedIndex::kDbName), cache);
        return err.IsSuccess() && cache->ViewIdComponentIdExists(viewKey);
    }

    IdxTest::TreeSnapshot m_before;
};

TEST_F(ReadNamesRoadTest, NamesThatLeadOutOfTheirFolderAreRefusedOnEveryRoadAndChangeNothing) {
    struct Case {
        const char* label;
        std::string backupSet;
        std::string db;
        std::string view;
        std::string component;
        const char* refusal;
    };
    const std::string bs = IdxTest::PlayedIndex::kBackupSet;
    const std::string db = IdxTest::PlayedIndex::kDbName;
    const Case cases[] = {
        {"view out of the home", bs, db, "../../../X", "1", "Invalid view name [../../../X]"},
        {"view into another database", bs, db, "../db2/zz", "1", "Invalid view name [../db2/zz]"},
        {"view ..", bs, db, "..", "1", "Invalid view name [..]"},
        {"view .", bs, db, ".", "1", "Invalid view name [.]"},
        {"view with a slash", bs, db, "default/1", "1", "Invalid view name [default/1]"},
        {"view with a NUL", bs, db, std::string("default\0x", 9), "1", "Invalid view name [default"},
        {"component out of the home", bs, db, "default", "../../../X", "Invalid component name [../../../X]"},
        {"component into another database", bs, db, "default", "../../db2/1", "Invalid component name [../../db2/1]"},
        {"component ..", bs, db, "default", "..", "Invalid component name [..]"},
        {"component with a NUL", bs, db, "default", std::string("1\0x", 3), "Invalid component name [1"},
        {"database out of the backup set", bs, "../db1", "default", "1", "Invalid database name [../db1]"},
        {"database ..", bs, "..", "default", "1", "Invalid database name [..]"},
        {"database with a NUL", bs, std::string("db1\0x", 5), "default", "1", "Invalid database name [db1"},
        {"backup set out of the home", "../..", db, "default", "1", "Invalid backup set name [../..]"},
        {"backup set with a slash", "bs1/db1", "x", "default", "1", "Invalid backup set name [bs1/db1]"},
        {"backup set .", ".", db, "default", "1", "Invalid backup set name [.]"},
    };
    for (const Road& road : Roads()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(road.name) + ": " + c.label);
            const Received received =
                Send(road.request().Database(c.backupSet, c.db).View(c.view, c.component));
            EXPECT_EQ(received.answers,
                      (std::vector<Answer>{Error(1, "Index returned error. Please try later"), End()}));
            EXPECT_NE(received.failure.find(c.refusal), std::string::npos) << received.failure;
            EXPECT_TRUE(received.items.empty());
            EXPECT_EQ(IdxTest::ChangesBetween(m_before, Quiet()), "");
        }
    }
}

// A reader that names a view the index does not have is told so; the view is not made for it.
TEST_F(ReadNamesRoadTest, AnUnknownViewIsNotFoundAndNotMade) {
    struct Case {
        const char* view;
        const char* component;
        const char* key;
    };
    const Case cases[] = {{"zz", "1", "zz*1"}, {"default", "9", "default*9"}};
    for (const Road& road : Roads()) {
        const std::string name = road.name;
        // Find by GUID looks in every view the index has, whatever view the request names; a
        // restore leaves its restore-vector folder behind, found or not.
        if (name == "find by GUID" || name == "restore") continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(name + ": " + c.key);
            const Received received = Send(road.request().View(c.view, c.component));
            EXPECT_EQ(received.answers,
                      (std::vector<Answer>{
                          Error(10, "No items found in the index, possibly index is being rebuilt. Please try later"),
                          End()}));
            EXPECT_NE(received.failure.find(std::string("View*Component [") + c.key + "] not found."),
                      std::string::npos)
                << received.failure;
            EXPECT_FALSE(Listed(c.key));
            EXPECT_EQ(IdxTest::ChangesBetween(m_before, Quiet()), "");
        }
    }
    // The index still answers for the view it has.
    for (const Road& road : Roads()) {
        if (std::string(road.name) == "browse" || std::string(road.name) == "find") {
            EXPECT_EQ(PathsOf(Send(road.request())), (std::vector<std::string>{"/d/f"})) << road.name;
        }
    }
}

}  // namespace
}  // namespace I2::BrowseRoad
