// Readers of an index as a browse request opens them, for the tests of the connections kept idle
// between readers: a reader's database opened to read with its file-system view V1, a writer that
// commits one file, and a mark that tells one connection from another.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "indexdb/IndexStore.h"
#include "support/DbTestFixture.h"
#include "support/IndexDbFixture.h"

namespace IdxTest {

// A connection is told apart from another by a temporary table of its own: a number it carries
// for as long as it lives, which no other connection sees.
inline int64_t MarkOf(I2::IndexStore& store) {
    int64_t mark = -1;
    EXPECT_TRUE(store
                    .QueryInt("SELECT coalesce(max(CAST(substr(name, 6) AS INTEGER)), 0) FROM temp.sqlite_master"
                              " WHERE name GLOB 'mark_*'",
                              {}, mark)
                    .IsSuccess());
    return mark;
}

inline void Mark(I2::IndexStore& store, int64_t mark) {
    ASSERT_TRUE(store.Execute("CREATE TEMP TABLE mark_" + std::to_string(mark) + "(x)").IsSuccess());
}

// A request's reader: the database opened to read, its file-system view V1 open on it.
struct Reader {
    explicit Reader(const I2::db_params_t& db) {
        KeskError err = app.OpenDb(db, I2::DBMODE_READ);
        if (err.IsSuccess()) err = app.OpenFsView("V1", "C1", view);
        EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    }
    ~Reader() { (void)app.CloseDb(); }
    I2::IndexStore& Store() const { return *view->GetStore(); }
    bool Sees(const std::string& path) const { return view->PathExists(path) != 0; }

    TestFSApp app;
    I2::FSView* view = nullptr;
};

class IdleConnectionsFixture : public DbTestBase {
protected:
    void SetUp() override {
        DbTestBase::SetUp();
        MakeDb(m_db);
        Write(m_db, "/first");
    }
    // Adds a file to view V1 through a writer of its own: committed when this returns.
    static void Write(const I2::db_params_t& db, const std::string& path) {
        TestFSApp writer;
        ASSERT_TRUE(writer.OpenDb(db, I2::DBMODE_WRITE).IsSuccess());
        I2::FSView* view = nullptr;
        ASSERT_TRUE(writer.OpenFsView("V1", "C1", view).IsSuccess());
        AddItem(*view, path, false);
        ASSERT_TRUE(writer.CloseDb().IsSuccess());
    }
    // The mark a new reader's connection carries (0: a new connection), after which it is marked.
    int64_t ReadAndMark(int64_t mark) {
        Reader reader(m_db);
        const int64_t found = MarkOf(reader.Store());
        if (found == 0) Mark(reader.Store(), mark);
        return found;
    }

    const I2::db_params_t m_db{"G", "A"};
};

}  // namespace IdxTest
