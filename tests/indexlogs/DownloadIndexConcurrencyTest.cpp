// An export while a job plays: the export pauses after its consistent copy of the index was made,
// a job plays and commits meanwhile, and what was exported is an index SQLite finds whole, holding
// the jobs committed before the copy and nothing of the one committed after it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "indexlogs/DownloadIndexSuite.h"
#include "support/LoopbackHttpServer.h"

namespace I2::DownloadIndexTest {
namespace {

using databrowse::BrowseRequest;
using databrowse::DownloadIndexOptions;
using IdxTest::FileItem;
using IdxTest::FolderItem;
using IdxTest::PlayedJob;

// Times grow with the job number, so job 3 at 1700003000 is later than jobs 1 and 2. Each job
// brings one folder with two files.
PlayedJob Job(uint64_t jobId, const std::string& component, const std::string& folder) {
    PlayedJob job;
    job.jobId = jobId;
    job.backupTime = 1700000000 + static_cast<int64_t>(jobId) * 1000;
    job.backupType = jobId == 1 ? 0x2 : 0x4;
    job.component = component;
    job.items = {FolderItem(folder), FileItem(folder + "/f1", 100), FileItem(folder + "/f2", 200)};
    return job;
}

// Joins the rows of SQLite's check, which is the single row "ok" for a sound database. If the file
// can't be opened or the check can't be prepared, the answer stays empty and so never equals "ok".
std::string IntegrityOf(const std::string& file) {
    sqlite3* db = nullptr;
    std::string answer;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                answer += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            }
        }
        // The statement must be finalized before the close, which SQLite refuses while one is
        // open; a null statement is accepted.
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return answer;
}

class DownloadIndexConcurrencyTest : public DownloadIndexSuite {
protected:
    static void SetUpTestSuite() { PlayEachAtItsTime("download-index-concurrency", {Job(1, "1", "/a"), Job(2, "2", "/b")}); }
};

TEST_F(DownloadIndexConcurrencyTest, AJobCommittedDuringTheExportIsNotInIt) {
    IdxTest::LoopbackHttpServer http;
    // The refused upload is what makes the export sleep, and the sleep is where it can be held.
    // Without it the hook would not run and the wait for paused would never end.
    http.FailNextUploads(1);
    RequestBuilder builder = Download("/x/KeskIdxDB/exports");
    auto options = builder.Get().edit(BrowseRequest::kDownloadIndexOptions);
    options.set(DownloadIndexOptions::kOrbinID, "7");
    options.set(DownloadIndexOptions::kClientName, "client1");
    options.set(DownloadIndexOptions::kHttpUrl, http.Url());
    options.set(DownloadIndexOptions::kHttpHandler, "/upload");

    std::mutex mutex;
    std::condition_variable changed;
    bool paused = false;
    bool played = false;
    // Reports the pause, then blocks until the job has been played; waiting releases the mutex so
    // the test can set played. Since played stays true, later sleeps pass straight through.
    m_onSleep = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        paused = true;
        changed.notify_all();
        changed.wait(lock, [&] { return played; });
    };
    KeskError exported;
    // Starts at 1 so that the 0 expected below has to come from the export.
    DownloadIndexProcessResult result = 1;
    std::thread exporter([&] {
        std::unique_ptr<IdxCTreeApp> app(CreateIdxCTreeApp(s_index->AppType()));
        exported = app->ProcessDownloadIndexRequest(&builder.Get(), result);
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return paused; });
    }
    // The error is kept and checked after the join: an ASSERT failing here would leave the
    // exporter blocked and destroy a thread that is still joinable, which ends the program.
    const KeskError playedErr = s_index->Play(Job(3, "1", "/c"));
    {
        std::lock_guard<std::mutex> lock(mutex);
        played = true;
        changed.notify_all();
    }
    // Both exported and result are written by the other thread, so they may be read only after
    // this.
    exporter.join();
    ASSERT_TRUE(playedErr.IsSuccess()) << playedErr.AsString();
    ASSERT_TRUE(exported.IsSuccess()) << exported.AsString();
    EXPECT_EQ(result, 0);

    const std::string leaf = IndexDir().substr(IndexDir().find_last_of('/') + 1);
    const std::string inside = "client1/Index Cache/" + leaf + "/bs1/db1/";
    std::map<std::string, std::string> files;
    for (const auto& [name, body] : http.Uploads()) {
        IdxTest::WriteWholeFile(m_managementServer + "/upload.7z", body);
        std::map<std::string, IdxTest::ArchiveEntry> entries;
        std::string why;
        ASSERT_TRUE(IdxTest::ReadArchive(m_managementServer + "/upload.7z", entries, why)) << why;
        // Cutting the prefix leaves paths below the database folder, such as index.db, which is
        // the form Restore takes.
        for (const auto& [path, entry] : entries) files[path.substr(inside.size())] = entry.content;
    }
    // Must hold before the lookup below, since operator[] would add an empty index.db to the map.
    ASSERT_EQ(files.count("index.db"), 1u);
    IdxTest::WriteWholeFile(m_managementServer + "/exported.db", files["index.db"]);
    EXPECT_EQ(IntegrityOf(m_managementServer + "/exported.db"), "ok");

    // Restored as bs3 beside the live bs1, so both can be browsed from the same home.
    Restore("bs3", files);
    EXPECT_EQ(Browsed("bs3"), (std::vector<std::string>{"1:/", "1:/a", "1:/a/f1", "1:/a/f2", "2:/", "2:/b", "2:/b/f1", "2:/b/f2"}));
    // The live index does list /c, which proves that job 3 was committed and that its absence from
    // bs3 comes from the copy.
    EXPECT_EQ(Browsed("bs1"), (std::vector<std::string>{"1:/", "1:/a", "1:/a/f1", "1:/a/f2", "1:/c", "1:/c/f1", "1:/c/f2",
                                                        "2:/", "2:/b", "2:/b/f1", "2:/b/f2"}));
    EXPECT_TRUE(NothingHeld());
}

}  // namespace
}  // namespace I2::DownloadIndexTest
