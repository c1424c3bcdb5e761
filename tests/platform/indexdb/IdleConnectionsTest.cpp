// Connections kept idle between requests: a reader opens its database as a browse does, a writer
// as a log's playback does, and the next reader (or writer) of the same index takes the connection
// the last one let go of. What it then sees, what is never handed on, and the bounds.
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "indexdb/ReaderMaps.h"
#include "messages/MessageClasses.h"
#include "support/IndexReaders.h"

namespace I2 {
namespace {

using namespace IdxTest;

using IdleConnectionsTest = IdleConnectionsFixture;

TEST_F(IdleConnectionsTest, TheNextReaderTakesTheConnectionLeftIdleAndSeesEveryCommitMadeMeanwhile) {
    int statements = 0;
    {
        Reader reader(m_db);
        EXPECT_TRUE(reader.Sees("/first"));
        Mark(reader.Store(), 1);
        EXPECT_EQ(IndexStore::IdleCount(DbDir(m_db)), 0u);
        // A writer works beside the reader, and after it.
        Write(m_db, "/second");
        EXPECT_TRUE(reader.Sees("/second"));
    }
    EXPECT_EQ(IndexStore::IdleCount(DbDir(m_db)), 1u);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string path = "/later" + std::to_string(round);
        Write(m_db, path);
        Reader reader(m_db);
        EXPECT_EQ(MarkOf(reader.Store()), 1);
        EXPECT_EQ(IndexStore::IdleCount(DbDir(m_db)), 0u);
        EXPECT_TRUE(reader.Sees("/first"));
        EXPECT_TRUE(reader.Sees(path));
        // The statements of a reader's tables serve the next reader instead of piling up.
        int now = 0;
        for (sqlite3_stmt* stmt = nullptr; (stmt = sqlite3_next_stmt(reader.Store().Handle(), stmt)) != nullptr;) ++now;
        if (round == 0) statements = now;
        EXPECT_EQ(now, statements);
    }
}

// SQLite's own answer of how much of the file a connection maps.
int64_t MappedBytes(IndexStore& store) {
    sqlite3_stmt* stmt = nullptr;
    int64_t bytes = -1;
    if (sqlite3_prepare_v2(store.Handle(), "PRAGMA mmap_size", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        bytes = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return bytes;
}

// A process that writes a large index turns its readers' maps off: a reader opened meanwhile reads
// through its cache, sees what a mapped one sees, and is not kept, so that a reader after the maps
// are back maps the file again and is kept as usual.
TEST_F(IdleConnectionsTest, AReaderOpenedWhileMapsAreOffReadsWithoutOneAndIsNotKept) {
    MapIndexReaders(false);
    {
        Reader reader(m_db);
        EXPECT_EQ(MappedBytes(reader.Store()), 0);
        EXPECT_TRUE(reader.Sees("/first"));
    }
    MapIndexReaders(true);
    EXPECT_EQ(IndexStore::IdleCount(DbDir(m_db)), 0u);
    {
        Reader reader(m_db);
        EXPECT_GT(MappedBytes(reader.Store()), 0);
        EXPECT_TRUE(reader.Sees("/first"));
    }
    EXPECT_EQ(IndexStore::IdleCount(DbDir(m_db)), 1u);
}

TEST_F(IdleConnectionsTest, AConnectionIsKeptOnlyFromAReaderThatEndedCleanly) {
    struct Case {
        const char* what;
        std::function<void(Reader&)> read;
        bool kept;
    } cases[] = {
        {"a read", [](Reader& reader) { EXPECT_TRUE(reader.Sees("/first")); }, true},
        {"a failed statement",
         [](Reader& reader) {
             int64_t value = 0;
             EXPECT_TRUE(reader.Store().QueryInt("SELECT count(*) FROM no_such_table", {}, value).IsError());
         },
         false},
        {"a statement left stepping",
         [](Reader& reader) {
             sqlite3_stmt* stmt = nullptr;
             ASSERT_TRUE(reader.Store().Prepare("SELECT key FROM view_catalog", stmt).IsSuccess());
             EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
         },
         true},
    };
    int64_t mark = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IndexStore::CloseIdle(DbDir(m_db));
        // The index held open beside, as its server holds it: the reader reads through the log, and
        // a writer's open leaves its connection be.
        std::shared_ptr<IndexStore> held;
        ASSERT_TRUE(IndexStore::OpenForCopying(DbDir(m_db), held).IsSuccess());
        {
            Reader reader(m_db);
            Mark(reader.Store(), ++mark);
            c.read(reader);
        }
        EXPECT_EQ(IndexStore::IdleCount(DbDir(m_db)), c.kept ? 1u : 0u);
        // An idle connection holds no read lock: the log can be copied in whole and emptied.
        {
            TestFSApp writer;
            ASSERT_TRUE(writer.OpenDb(m_db, DBMODE_WRITE).IsSuccess());
            std::shared_ptr<IndexStore> store;
            ASSERT_TRUE(writer.OpenIndexStore(store).IsSuccess());
            EXPECT_EQ(sqlite3_wal_checkpoint_v2(store->Handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
                      SQLITE_OK);
            store.reset();
            ASSERT_TRUE(writer.CloseDb().IsSuccess());
        }
        Reader next(m_db);
        EXPECT_EQ(MarkOf(next.Store()), c.kept ? mark : 0);
        EXPECT_TRUE(next.Sees("/first"));
    }
    // A writer's connection is never handed to a reader.
    IndexStore::CloseIdle(DbDir(m_db));
    Write(m_db, "/written");
    EXPECT_EQ(IndexStore::IdleCount(DbDir(m_db)), 0u);
}

TEST_F(IdleConnectionsTest, NothingIdleIsHandedOnOnceTheIndexIsClosedForGoodRemovedMovedRebuiltOrItsJobFailed) {
    const db_params_t other{"G", "B"};
    MakeDb(other);
    Write(other, "/other");
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* seen;  // a path the next reader sees
    } cases[] = {
        {"forgotten by the manager",
         [] { ASSERT_TRUE(IdxCTreeDbManager::Instance()->RemoveDatabase("G", "A").IsSuccess()); },
         "/first"},
        {"rebuilt",
         [this] {
             IdxCTreeDbManager::Instance()->SetDbUnderRecon(m_db, true);
             IdxCTreeDbManager::Instance()->SetDbUnderRecon(m_db, false);
         },
         "/first"},
        {"its job failed",
         [this] {
             Indexing::FailJob request;
             request.set(Indexing::FailJob::kBackupSetGuid, m_db.dbGroup);
             request.set(Indexing::FailJob::kDb, m_db.dbName);
             request.set(Indexing::FailJob::kJob, 7);
             request.set(Indexing::FailJob::kOrbinId, 0);
             TestFSApp app;
             (void)app.FailJobAndCleanUp(&request);  // a job the index never had: what matters is after
         },
         "/first"},
        {"removed and made again",
         [this] {
             ASSERT_TRUE(IdxCTreeDbManager::Instance()->RemoveDatabase(m_db, true).IsSuccess());
             EXPECT_EQ(IndexStore::IdleCount(DbDir(m_db)), 0u);
             MakeDb(m_db);
             Write(m_db, "/remade");
         },
         "/remade"},
        // Nobody tells the manager: the file at the path is another's.
        {"moved away and another index put in its place",
         [this] {
             const std::string dir = DbDir(m_db);
             std::filesystem::rename(dir, dir + ".moved");
             std::filesystem::rename(DbDir({"G", "B"}), dir);
         },
         "/other"},
    };
    int64_t mark = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ReadAndMark(++mark), 0);
        ASSERT_EQ(IndexStore::IdleCount(DbDir(m_db)), 1u);
        c.change();
        Reader reader(m_db);
        EXPECT_EQ(MarkOf(reader.Store()), 0);
        EXPECT_TRUE(reader.Sees(c.seen));
        EXPECT_EQ(reader.Sees("/first"), std::string(c.seen) == "/first");
        EXPECT_EQ(IndexStore::IdleCount(DbDir(m_db)), 0u);
    }
}

TEST_F(IdleConnectionsTest, TheNextWriterTakesTheConnectionTheLastWriterLeftAndSeesEveryCommitMadeMeanwhile) {
    // The set-up's writer left its connection idle, for writers alone.
    EXPECT_EQ(IndexStore::IdleWriterCount(DbDir(m_db)), 1u);
    EXPECT_EQ(IndexStore::IdleCount(DbDir(m_db)), 0u);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string own = "/own" + std::to_string(round);
        const std::string beside = "/beside" + std::to_string(round);
        {
            Writer writer(m_db);
            if (round == 0) Mark(writer.Store(), 1);
            EXPECT_EQ(MarkOf(writer.Store()), 1);
            EXPECT_EQ(IndexStore::IdleWriterCount(DbDir(m_db)), 0u);
            // A writer beside it commits through a connection of its own.
            Write(m_db, beside);
            EXPECT_TRUE(writer.Sees(beside));
            writer.Add(own);
        }
        // One writer's connection is kept for the file: the one let go of last.
        EXPECT_EQ(IndexStore::IdleWriterCount(DbDir(m_db)), 1u);
        Reader reader(m_db);
        EXPECT_EQ(MarkOf(reader.Store()), 0);  // a writer's connection never serves a reader
        EXPECT_TRUE(reader.Sees(own));
        EXPECT_TRUE(reader.Sees(beside));
    }
    // Nor a reader's a writer (the index held open beside, as its server holds it).
    IndexStore::CloseIdle(DbDir(m_db));
    std::shared_ptr<IndexStore> held;
    ASSERT_TRUE(IndexStore::OpenForCopying(DbDir(m_db), held).IsSuccess());
    EXPECT_EQ(ReadAndMark(7), 0);
    Writer writer(m_db);
    EXPECT_EQ(MarkOf(writer.Store()), 0);
    EXPECT_EQ(IndexStore::IdleCount(DbDir(m_db)), 1u);
}

TEST_F(IdleConnectionsTest, OfTwoWritersConnectionsTheOneThatCommittedLastIsKeptWhicheverIsLetGoOfLast) {
    // The writer of a job's logs commits; beside it a second writer (a job-commit file's) opens the
    // index too. Keeping the second's connection instead threw away the first's warm cache and the
    // knowledge its next log would have gone on with.
    struct Case {
        const char* what;
        bool besideCommitsLast;
        bool besideLetGoOfLast;
        int64_t keptMark;
    };
    const Case cases[] = {
        {"beside only looks, let go of last", false, true, 1},
        {"beside only looks, let go of first", false, false, 1},
        {"beside commits after the logs' writer, let go of first", true, false, 2},
    };
    // As a log plays: in a transaction of its own.
    auto commitAdd = [](const Writer& writer, const std::string& path) {
        IndexTransaction unit(writer.view->GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        writer.Add(path);
        ASSERT_TRUE(unit.Commit().IsSuccess());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IndexStore::CloseIdle(DbDir(m_db));
        auto logs = std::make_unique<Writer>(m_db);
        Mark(logs->Store(), 1);
        auto beside = std::make_unique<Writer>(m_db);
        EXPECT_EQ(MarkOf(beside->Store()), 0);  // a connection of its own
        Mark(beside->Store(), 2);
        commitAdd(*logs, std::string("/logs ") + c.what);
        if (c.besideCommitsLast) commitAdd(*beside, std::string("/beside ") + c.what);
        EXPECT_TRUE(beside->Sees(std::string("/logs ") + c.what));
        if (c.besideLetGoOfLast) {
            logs.reset();
            beside.reset();
        } else {
            beside.reset();
            logs.reset();
        }
        EXPECT_EQ(IndexStore::IdleWriterCount(DbDir(m_db)), 1u);
        Writer next(m_db);
        EXPECT_EQ(MarkOf(next.Store()), c.keptMark);
    }
}

TEST_F(IdleConnectionsTest, AWritersConnectionIsKeptOnlyWhenItsWriterEndedCleanly) {
    struct Case {
        const char* what;
        const char* path;  // the file the writer adds
        std::function<void(Writer&, const char*)> write;
        bool kept;
        bool committed;
    } cases[] = {
        {"a committed write", "/committed", [](Writer& writer, const char* path) { writer.Add(path); }, true, true},
        {"a transaction left open", "/rolled-back",
         [](Writer& writer, const char* path) {
             ASSERT_TRUE(writer.Store().Begin().IsSuccess());
             writer.Add(path);
         },
         false, false},
        {"a failed statement", "/before-failure",
         [](Writer& writer, const char* path) {
             writer.Add(path);
             int64_t value = 0;
             EXPECT_TRUE(writer.Store().QueryInt("SELECT count(*) FROM no_such_table", {}, value).IsError());
         },
         false, true},
    };
    int64_t mark = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IndexStore::CloseIdle(DbDir(m_db));
        {
            Writer writer(m_db);
            Mark(writer.Store(), ++mark);
            c.write(writer, c.path);
        }
        EXPECT_EQ(IndexStore::IdleWriterCount(DbDir(m_db)), c.kept ? 1u : 0u);
        Writer next(m_db);
        EXPECT_EQ(MarkOf(next.Store()), c.kept ? mark : 0);
        EXPECT_EQ(next.Sees(c.path), c.committed);
        EXPECT_TRUE(next.Sees("/first"));
    }
}

TEST_F(IdleConnectionsTest, AConnectionOfAnIndexMovedAwayLeavesTheLogOfTheIndexPutInItsPlace) {
    const db_params_t other{"G", "B"};
    MakeDb(other);
    // Its writer's connection, kept idle, keeps its write-ahead log: the file is in it alone.
    Write(other, "/other");
    ASSERT_EQ(IndexStore::IdleWriterCount(DbDir(other)), 1u);
    ASSERT_EQ(ReadAndMark(1), 0);
    ASSERT_EQ(IndexStore::IdleWriterCount(DbDir(m_db)), 1u);
    const std::string dir = DbDir(m_db);
    std::filesystem::rename(dir, dir + ".moved");
    std::filesystem::rename(DbDir(other), dir);
    // The connections of the index moved away are closed here, as the path's next reader finds them.
    {
        Reader reader(m_db);
        EXPECT_EQ(MarkOf(reader.Store()), 0);
        EXPECT_TRUE(reader.Sees("/other"));
    }
    // Every connection closed, what each index committed is read back from its own files.
    IndexStore::CloseAllIdle();
    {
        Reader reader(m_db);
        EXPECT_TRUE(reader.Sees("/other"));
        EXPECT_FALSE(reader.Sees("/first"));
    }
    std::filesystem::rename(dir, DbDir(other));
    std::filesystem::rename(dir + ".moved", dir);
    Reader moved(m_db);
    EXPECT_TRUE(moved.Sees("/first"));
}

TEST_F(IdleConnectionsTest, IdleConnectionsAreBoundedPerIndexAndInAll) {
    constexpr size_t kIndexes = IndexStore::kIdleInAll / IndexStore::kIdlePerFile + 1;
    std::vector<db_params_t> dbs{m_db};
    for (size_t i = 1; i < kIndexes; ++i) {
        dbs.push_back({"G", "I" + std::to_string(i)});
        MakeDb(dbs.back());
        Write(dbs.back(), "/first");
    }
    for (const db_params_t& db : dbs) {
        std::vector<std::unique_ptr<Reader>> readers;
        for (size_t i = 0; i < IndexStore::kIdlePerFile + 2; ++i) readers.push_back(std::make_unique<Reader>(db));
        std::set<IndexStore*> stores;
        for (const auto& reader : readers) stores.insert(&reader->Store());
        EXPECT_EQ(stores.size(), readers.size());  // readers at once never share one
        readers.clear();
        EXPECT_EQ(IndexStore::IdleCount(DbDir(db)), IndexStore::kIdlePerFile);
        EXPECT_LE(IndexStore::IdleCount(), IndexStore::kIdleInAll);
    }
    EXPECT_EQ(IndexStore::IdleCount(), IndexStore::kIdleInAll);
    // The oldest went first: the first index's.
    EXPECT_EQ(IndexStore::IdleCount(DbDir(dbs.front())), 0u);
}

}  // namespace
}  // namespace I2
