// A damaged index file is found, not read: on an index built by playback and copied whole after a
// checkpoint, a byte changed at seeded places of its data pages, index pages and first page makes
// every read that meets the page fail with the damaged-index error, and every other read answer
// what the sound copy answers; a page changed in the write-ahead log before its checkpoint is found
// the same way; a log whose frames the layer sealed is read back whole after a crash; and an index
// file made before pages had checksums (no reserved bytes) still reads.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/EvLogSink.h"
#include "indexdb/IndexStore.h"
#include "support/PlayedIndex.h"

namespace I2 {
namespace {

namespace fs = std::filesystem;
using IdxTest::PlayedIndex;

constexpr int kPageBytes = 16384;
constexpr int kReserveAt = 20;  // the header's byte of reserved bytes per page
const char* const kDamaged = "is damaged";

// Bytes of a file, read or written whole.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What one read answered: its rows as text, or its error.
struct Answer {
    bool failed = false;
    int errNo = 0;
    std::string text;  // the rows, or the error's text
};

// Runs sql on store and gathers every row it answers.
Answer Read(IndexStore& store, const std::string& sql) {
    Answer answer;
    sqlite3_stmt* stmt = nullptr;
    KeskError err = store.Prepare(sql, stmt);
    int rc = SQLITE_DONE;
    if (err.IsSuccess()) {
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const unsigned char* value = sqlite3_column_text(stmt, i);
                answer.text += value != nullptr ? reinterpret_cast<const char*>(value) : "<null>";
                answer.text += '|';
            }
            answer.text += '\n';
        }
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE) err = store.SqlError(IDX_HERE, "read");
    }
    if (err.IsError()) {
        answer.failed = true;
        answer.errNo = err.GetErrNo();
        answer.text = err.AsString();
    }
    return answer;
}

// The reads of a file: every table in its stored order, every index in its own order, and the
// catalog itself.
std::vector<std::string> ReadsOf(IndexStore& store) {
    std::vector<std::string> reads = {"SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"};
    sqlite3_stmt* stmt = nullptr;
    EXPECT_TRUE(store.Prepare("SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master"
                              " WHERE type IN ('table', 'index') ORDER BY name",
                              stmt)
                    .IsSuccess());
    std::vector<std::vector<std::string>> objects;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> object;
        for (int i = 0; i < 4; ++i) object.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
        objects.push_back(object);
    }
    sqlite3_reset(stmt);
    for (const auto& object : objects) {
        if (object[0] == "table") {
            reads.push_back("SELECT * FROM \"" + object[1] + "\"");
            continue;
        }
        // An index is read through itself: its first column, in its order (over the rows a partial
        // index holds).
        std::string column;
        EXPECT_TRUE(store.Prepare("SELECT name FROM pragma_index_info('" + object[1] + "') ORDER BY seqno", stmt)
                        .IsSuccess());
        if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
            column = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_reset(stmt);
        if (column.empty()) continue;  // an index on an expression
        const size_t where = object[3].rfind(" WHERE ");
        reads.push_back("SELECT \"" + column + "\" FROM \"" + object[2] + "\" INDEXED BY \"" + object[1] + "\"" +
                        (where != std::string::npos ? object[3].substr(where) : "") + " ORDER BY \"" + column + "\"");
    }
    reads.push_back("PRAGMA integrity_check");
    return reads;
}

std::vector<Answer> Answers(const std::string& dbDir, const std::vector<std::string>& reads) {
    std::vector<Answer> answers;
    std::shared_ptr<IndexStore> store;
    KeskError err = IndexStore::OpenForReading(dbDir, store);
    // An open that meets the damage (the first page) fails every read.
    if (err.IsError()) return std::vector<Answer>(reads.size(), Answer{true, err.GetErrNo(), err.AsString()});
    for (const std::string& sql : reads) answers.push_back(Read(*store, sql));
    return answers;
}

class DamagedIndexTest : public ::testing::Test {
protected:
    // An index of a few hundred items in folders, built by playback, its log copied into the file
    // (the last connection's close does so) and the file copied aside.
    static void SetUpTestSuite() {
        s_index = new PlayedIndex(29, "damaged-index");
        IdxTest::PlayedJob job;
        for (int folder = 0; folder < 12; ++folder) {
            const std::string path = "/data/folder" + std::to_string(folder);
            job.items.push_back(IdxTest::FolderItem(path));
            for (int file = 0; file < 40; ++file) {
                job.items.push_back(IdxTest::FileItem(path + "/file-" + std::to_string(file) + ".txt", 100 + file));
            }
        }
        KeskError err = s_index->Play(job);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        IndexStore::CloseAllIdle();
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(s_index->Home())) {
            if (entry.path().filename() == IndexStore::kFileName) s_file = entry.path().string();
        }
        ASSERT_FALSE(s_file.empty());
        ASSERT_FALSE(fs::exists(s_file + "-wal")) << "the log is still open";
        s_sound = ReadFile(s_file);
    }
    static void TearDownTestSuite() {
        IndexStore::CloseAllIdle();
        delete s_index;
        s_index = nullptr;
    }
    void TearDown() override { IndexStore::CloseAllIdle(); }

    // A directory of the test's own holding bytes as its index file.
    std::string IndexWith(const std::string& bytes, const std::string& name) {
        const std::string dir = s_index->Home() + "/copies/" + name;
        fs::create_directories(dir);
        WriteFile(dir + "/" + IndexStore::kFileName, bytes);
        return dir;
    }

    static PlayedIndex* s_index;
    static std::string s_file;
    static std::string s_sound;
};

PlayedIndex* DamagedIndexTest::s_index = nullptr;
std::string DamagedIndexTest::s_file;
std::string DamagedIndexTest::s_sound;

TEST_F(DamagedIndexTest, ANewIndexFileReservesRoomForItsChecksums) {
    ASSERT_GT(s_sound.size(), static_cast<size_t>(kReserveAt));
    EXPECT_EQ(static_cast<int>(s_sound[kReserveAt]), 8);
    EXPECT_EQ(s_sound.size() % kPageBytes, 0u);
}

// The kind of a page by its b-tree header: 13 and 5 hold a table's rows, 10 and 2 an index's.
enum class PageKind { kFirst, kData, kIndex, kOther };
PageKind KindOf(const std::string& file, size_t page) {
    if (page == 0) return PageKind::kFirst;
    const unsigned char type = static_cast<unsigned char>(file[page * kPageBytes]);
    if (type == 13 || type == 5) return PageKind::kData;
    if (type == 10 || type == 2) return PageKind::kIndex;
    return PageKind::kOther;
}

TEST_F(DamagedIndexTest, AChangedByteAnywhereIsAnsweredAsADamagedIndexNeverAsData) {
    const std::string dir = IndexWith(s_sound, "sound");
    std::shared_ptr<IndexStore> sound;
    ASSERT_TRUE(IndexStore::OpenForReading(dir, sound).IsSuccess());
    const std::vector<std::string> reads = ReadsOf(*sound);
    sound.reset();
    const std::vector<Answer> expected = Answers(dir, reads);
    for (const Answer& answer : expected) ASSERT_FALSE(answer.failed) << answer.text;
    ASSERT_EQ(expected.back().text, "ok|\n");

    // Twenty places, seeded: eight in data pages, eight in index pages, four in the first page.
    std::vector<size_t> pages[3];
    for (size_t page = 0; page < s_sound.size() / kPageBytes; ++page) {
        const PageKind kind = KindOf(s_sound, page);
        if (kind != PageKind::kOther) pages[static_cast<int>(kind)].push_back(page);
    }
    ASSERT_FALSE(pages[1].empty());
    ASSERT_FALSE(pages[2].empty());
    std::mt19937 random(20260);
    struct Place {
        size_t page;
        size_t at;
    };
    std::vector<Place> places;
    for (auto [kind, count] : {std::pair{0, 4}, std::pair{1, 8}, std::pair{2, 8}}) {
        for (int i = 0; i < count; ++i) {
            const size_t page = pages[kind][random() % pages[kind].size()];
            places.push_back({page, page * kPageBytes + random() % kPageBytes});
        }
    }
    for (size_t i = 0; i < places.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(places[i].page + 1) + " byte " + std::to_string(places[i].at));
        std::string damaged = s_sound;
        damaged[places[i].at] = static_cast<char>(damaged[places[i].at] ^ (1 + random() % 255));
        EvLogCapture log;
        const std::vector<Answer> answers = Answers(IndexWith(damaged, "flip" + std::to_string(i)), reads);
        ASSERT_EQ(answers.size(), expected.size()) << answers.front().text;
        size_t failed = 0;
        for (size_t r = 0; r < reads.size(); ++r) {
            if (answers[r].failed) {
                ++failed;
                EXPECT_NE(answers[r].text.find(kDamaged), std::string::npos) << reads[r] << ": " << answers[r].text;
                EXPECT_EQ(answers[r].errNo, 1001) << answers[r].text;
            } else {
                EXPECT_EQ(answers[r].text, expected[r].text) << reads[r];
            }
        }
        // The whole check meets every page, so at least it fails; the log names the file and page.
        EXPECT_TRUE(answers.back().failed);
        EXPECT_GT(failed, 0u);
        EXPECT_TRUE(log.Contains("page [" + std::to_string(places[i].page + 1) + "] fails its checksum"));
        IndexStore::CloseAllIdle();
    }
}

// The frames of the log after its header: each a 24-byte header and a page.
constexpr size_t kLogHeaderBytes = 32;
constexpr size_t kFrameBytes = 24 + kPageBytes;

TEST_F(DamagedIndexTest, AChangedByteInALogFrameIsAnsweredAsADamagedIndex) {
    const std::string dir = IndexWith(s_sound, "log");
    std::shared_ptr<IndexStore> writer;
    ASSERT_TRUE(IndexStore::Open(dir, false, writer).IsSuccess());
    ASSERT_TRUE(writer->SetKeptState("damage", std::string(3000, 'k')).IsSuccess());
    // The writer stays open, so the log is not copied in; its frames are what a reader reads.
    const std::string log = dir + "/" + IndexStore::kFileName + "-wal";
    std::string frames = ReadFile(log);
    ASSERT_GE(frames.size(), kLogHeaderBytes + kFrameBytes);
    {
        std::shared_ptr<IndexStore> reader;
        ASSERT_TRUE(IndexStore::OpenForReading(dir, reader).IsSuccess());
        std::string body;
        bool found = false;
        ASSERT_TRUE(reader->GetKeptState("damage", body, found).IsSuccess());
        EXPECT_TRUE(found);
    }
    IndexStore::CloseIdle(dir);
    for (size_t at = kLogHeaderBytes + 24 + 5000; at < frames.size(); at += kFrameBytes) frames[at] ^= 0x10;
    WriteFile(log, frames);

    EvLogCapture captured;
    std::shared_ptr<IndexStore> reader;
    ASSERT_TRUE(IndexStore::OpenForReading(dir, reader).IsSuccess());
    std::string body;
    bool found = false;
    KeskError err = reader->GetKeptState("damage", body, found);
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(err.AsString().find(kDamaged), std::string::npos) << err.AsString();
    EXPECT_TRUE(captured.Contains("frame [")) << "the log names the damaged frame";
    reader.reset();
    writer.reset();
}

TEST_F(DamagedIndexTest, ASealedLogIsReadBackWholeAfterACrash) {
    const std::string dir = IndexWith(s_sound, "crash");
    std::shared_ptr<IndexStore> writer;
    ASSERT_TRUE(IndexStore::Open(dir, false, writer).IsSuccess());
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(writer->SetKeptState("after-crash-" + std::to_string(i), std::string(900 + i, 'c')).IsSuccess());
    }
    // The file and its log as a crash would leave them: copied while the writer holds them open.
    const std::string copy = IndexWith(ReadFile(dir + "/" + IndexStore::kFileName), "crash-copy");
    WriteFile(copy + "/" + IndexStore::kFileName + "-wal", ReadFile(dir + "/" + IndexStore::kFileName + "-wal"));
    writer.reset();

    std::shared_ptr<IndexStore> reader;
    ASSERT_TRUE(IndexStore::OpenForReading(copy, reader).IsSuccess());
    for (int i = 0; i < 20; ++i) {
        std::string body;
        bool found = false;
        KeskError err = reader->GetKeptState("after-crash-" + std::to_string(i), body, found);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_TRUE(found) << i;
        EXPECT_EQ(body.size(), static_cast<size_t>(900 + i));
    }
    std::string integrity;
    ASSERT_TRUE(reader->IntegrityCheck(integrity).IsSuccess());
    EXPECT_EQ(integrity, "ok");
}

TEST_F(DamagedIndexTest, AFileMadeWithoutChecksumsStillReads) {
    // The file as one made before pages had checksums: the same tables and rows, without reserved
    // bytes.
    const std::string soundDir = IndexWith(s_sound, "older-sound");
    const std::string dir = s_index->Home() + "/copies/older";
    fs::create_directories(dir);
    const std::string file = dir + "/" + IndexStore::kFileName;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    auto exec = [db](const std::string& sql) {
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
    };
    exec("PRAGMA page_size=" + std::to_string(kPageBytes) + "; ATTACH '" + soundDir + "/" + IndexStore::kFileName +
         "' AS sound");
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT type, name, sql FROM sound.sqlite_master WHERE sql IS NOT NULL AND name NOT"
                                 " LIKE 'sqlite_%' ORDER BY type = 'table' DESC, rowid",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    std::vector<std::pair<std::string, std::string>> objects;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        objects.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                             reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)));
        const bool table = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) == "table";
        if (!table) objects.back().first.clear();
    }
    sqlite3_finalize(stmt);
    for (const auto& [table, sql] : objects) {
        exec(sql);
        if (!table.empty()) exec("INSERT INTO main.\"" + table + "\" SELECT * FROM sound.\"" + table + "\"");
    }
    exec("DETACH sound");
    sqlite3_close(db);
    const std::string older = ReadFile(file);
    ASSERT_EQ(static_cast<int>(older[kReserveAt]), 0);

    std::shared_ptr<IndexStore> sound;
    ASSERT_TRUE(IndexStore::OpenForReading(soundDir, sound).IsSuccess());
    const std::vector<std::string> reads = ReadsOf(*sound);
    sound.reset();
    const std::vector<Answer> expected = Answers(soundDir, reads);
    const std::vector<Answer> answers = Answers(dir, reads);
    ASSERT_EQ(answers.size(), expected.size());
    for (size_t r = 0; r < reads.size(); ++r) {
        EXPECT_FALSE(answers[r].failed) << answers[r].text;
        EXPECT_EQ(answers[r].text, expected[r].text) << reads[r];
    }
    // And it is written as it was: a change commits and reads back, still without reserved bytes.
    {
        std::shared_ptr<IndexStore> writer;
        ASSERT_TRUE(IndexStore::Open(dir, false, writer).IsSuccess());
        ASSERT_TRUE(writer->SetKeptState("older", "body").IsSuccess());
    }
    IndexStore::CloseAllIdle();
    std::shared_ptr<IndexStore> reader;
    ASSERT_TRUE(IndexStore::OpenForReading(dir, reader).IsSuccess());
    std::string body;
    bool found = false;
    ASSERT_TRUE(reader->GetKeptState("older", body, found).IsSuccess());
    EXPECT_EQ(body, "body");
    std::string integrity;
    ASSERT_TRUE(reader->IntegrityCheck(integrity).IsSuccess());
    EXPECT_EQ(integrity, "ok");
    EXPECT_EQ(static_cast<int>(ReadFile(file)[kReserveAt]), 0);
}

}  // namespace
}  // namespace I2
