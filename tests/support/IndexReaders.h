// Readers and writers of an index as a browse request and a log's playback open them, for the
// tests of the connections kept idle between them: a reader's database opened to read with its
// file-system view V1, a writer's opened to write with the same view, a writer that commits one
// file, and a mark that tells one connection from another.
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

// The database opened in a mode, its file-system view V1 open on it.
struct ViewOpener {
    ViewOpener(const I2::db_params_t& db, I2::DBMODE mode) {
        KeskError err = app.OpenDb(db, mode);
        if (err.IsSuccess()) err = app.OpenFsView("V1", "C1", view);
        EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    }
    ~ViewOpener() { (void)app.CloseDb(); }
    I2::IndexStore& Store() const { return *view->GetStore(); }
    bool Sees(const std::string& path) const { return view->PathExists(path) != 0; }

    TestFSApp app;
    I2::FSView* view = nullptr;
};

// A request's reader: the database opened to read.
struct Reader : ViewOpener {
    explicit Reader(const I2::db_params_t& db) : ViewOpener(db, I2::DBMODE_READ) {}
};

// A log's writer: the database opened to write.
struct Writer : ViewOpener {
    explicit Writer(const I2::db_params_t& db) : ViewOpener(db, I2::DBMODE_WRITE) {}
    void Add(const std::string& path) const { AddItem(*view, path, false); }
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
        Writer writer(db);
        writer.Add(path);
        ASSERT_TRUE(writer.app.CloseDb().IsSuccess());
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
