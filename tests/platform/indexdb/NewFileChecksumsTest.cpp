// A new checked file whose pages SQLite writes before the page that marks the file as checked:
// a copy larger than its connection's page cache spills pages to the file long before its first
// page, which holds the header, is written at the commit. Every page of the finished file still
// carries its checksum, and the file reads back whole.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <string>

#include "indexdb/PageChecksums.h"
#include "support/IndexDbFixture.h"

namespace I2 {
namespace {

using IdxTest::TempDir;

// A few hundred pages of rows: far more than the tiny caches below hold.
constexpr int kRows = 3000;

struct Connection {
    sqlite3* db = nullptr;
    explicit Connection(const std::string& file) {
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    }
    ~Connection() { sqlite3_close(db); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int Exec(const std::string& sql) const { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
    std::string One(const std::string& sql) const {
        sqlite3_stmt* stmt = nullptr;
        std::string value = "(error)";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        } else {
            value = sqlite3_errmsg(db);
        }
        sqlite3_finalize(stmt);
        return value;
    }
};

const std::string kFillRows = "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT);"
                              "CREATE INDEX t_name ON t(name);"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                              std::to_string(kRows) +
                              ") INSERT INTO t SELECT i, printf('%0300d', i * 7919 % 100003) FROM n;";

// Makes a checked file at path holding the rows, written through a cache of a few pages.
void MakeCheckedFile(const std::string& path) {
    Connection made(path);
    ASSERT_EQ(PageChecksums::SetForNewFile(made.db), SQLITE_OK);
    ASSERT_EQ(made.Exec("PRAGMA page_size=4096; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=4;"
                        "BEGIN;" + kFillRows + "COMMIT;"),
              SQLITE_OK)
        << sqlite3_errmsg(made.db);
}

struct SpillCase {
    const char* name;
    // Writes a copy of the checked file at source into the new file dest.
    std::function<void(const std::string& source, const std::string& dest)> copy;
};

const SpillCase kSpillCases[] = {
    {"OneTransactionOnANewFile", [](const std::string&, const std::string& dest) { MakeCheckedFile(dest); }},
    {"VacuumInto",
     [](const std::string& source, const std::string& dest) {
         Connection from(source);
         ASSERT_EQ(from.Exec("PRAGMA cache_size=4; VACUUM INTO '" + dest + "'"), SQLITE_OK) << sqlite3_errmsg(from.db);
     }},
    {"OnlineBackup",
     [](const std::string& source, const std::string& dest) {
         Connection from(source);
         Connection to(dest);
         ASSERT_EQ(to.Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=4;"), SQLITE_OK);
         sqlite3_backup* backup = sqlite3_backup_init(to.db, "main", from.db, "main");
         ASSERT_NE(backup, nullptr);
         EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
         EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
     }},
};

class NewFileChecksumsTest : public ::testing::TestWithParam<SpillCase> {};

TEST_P(NewFileChecksumsTest, PagesSpilledBeforeTheHeaderAreSealedAndTheFileReadsWhole) {
    ASSERT_TRUE(PageChecksums::Install());
    TempDir dir;
    const std::string source = dir.Path() + "/source.db";
    const std::string dest = dir.Path() + "/copy.db";
    MakeCheckedFile(source);
    GetParam().copy(source, dest);

    Connection copy(dest);
    EXPECT_EQ(copy.One("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(copy.One("SELECT count(*) FROM t"), std::to_string(kRows));
    EXPECT_FALSE(PageChecksums::DamageMet(copy.db));
    // The copy is a checked file itself: its header reserves the checksums' bytes.
    std::ifstream header(dest, std::ios::binary);
    char bytes[21] = {};
    header.read(bytes, sizeof(bytes));
    EXPECT_EQ(bytes[20], PageChecksums::kReserveBytes);
}

INSTANTIATE_TEST_SUITE_P(Copies, NewFileChecksumsTest, ::testing::ValuesIn(kSpillCases),
                         [](const ::testing::TestParamInfo<SpillCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace I2
