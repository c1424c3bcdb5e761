// A child process plays batches (an image in the common view, files in two FS views, the played
// record) one transaction each and is killed with SIGKILL at a random moment, also while a second
// connection copies the write-ahead log into the file beside the writer. After every kill the
// database must hold each batch wholly and marked played, or not at all, and pass integrity_check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "indexdb/IndexStore.h"
#include "indexdb/WalCheckpointer.h"
#include "support/IndexDbFixture.h"

namespace I2 {
namespace {

constexpr int kFilesPerView = 15;
constexpr int kBatchesPerChild = 400;

std::string BatchFolder(int batch) { return "/batch" + std::to_string(batch); }

// Runs in the child: plays batches until killed, with a checkpointer on a connection of its own
// when asked. Never returns.
[[noreturn]] void PlayBatches(const std::string& dbDir, int firstBatch, bool checkpointing) {
    IdxTest::OpenDatabase db(dbDir, {"V1", "V2"});
    WalCheckpointer checkpointer;
    if (checkpointing) {
        std::shared_ptr<IndexStore> copier;
        if (IndexStore::Open(dbDir, false, copier).IsError()) _exit(6);
        checkpointer.Start(copier);
    }
    for (int batch = firstBatch; batch < firstBatch + kBatchesPerChild; ++batch) {
        if (db.Store().Begin().IsError()) _exit(2);
        uint32_t image = 0;
        if (db.common.GetOrCreateImage(batch, 1, 4, 0, "", image).IsError()) _exit(3);
        for (auto& view : db.views) {
            for (int f = 0; f < kFilesPerView; ++f) {
                IdxTest::AddItem(*view, BatchFolder(batch) + "/file" + std::to_string(f), false, image);
            }
        }
        if (db.Store().MarkLogPlayed("log" + std::to_string(batch)).IsError()) _exit(4);
        if (db.Store().Commit().IsError()) _exit(5);
    }
    _exit(0);
}

// Files of a batch folder present in a view.
int CountFiles(FSView& view, int batch) {
    int count = 0;
    for (int f = 0; f < kFilesPerView; ++f) {
        if (view.PathExists(BatchFolder(batch) + "/file" + std::to_string(f)) != 0) ++count;
    }
    return count;
}

void KillChildrenAndCheckTheBatches(bool checkpointing) {
    IdxTest::TempDir dir;
    std::mt19937 random(12345);
    int nextBatch = 1;
    int playedTotal = 0;
    // A loaded machine may start the child slowly; while no kill has landed after a commit, the
    // window widens, so the test keeps checking half-written batches rather than only empty ones.
    int longestDelayUs = 150000;
    for (int round = 0; round < 25; ++round) {
        const int firstBatch = nextBatch;
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) PlayBatches(dir.Path(), firstBatch, checkpointing);
        usleep(std::uniform_int_distribution<int>(20000, longestDelayUs)(random));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);

        IdxTest::OpenDatabase db(dir.Path(), {"V1", "V2"});
        std::string integrity;
        ASSERT_TRUE(db.Store().IntegrityCheck(integrity).IsSuccess());
        ASSERT_EQ(integrity, "ok");
        // Batches commit in order: check every played one and a few absent ones after them.
        int absentChecked = 0;
        for (int batch = firstBatch; batch < firstBatch + kBatchesPerChild && absentChecked < 3; ++batch) {
            bool played = false;
            ASSERT_TRUE(db.Store().IsLogPlayed("log" + std::to_string(batch), played).IsSuccess());
            const bool hasImage = db.common.GetImageId(batch, 1, 4) != 0;
            const int expected = played ? kFilesPerView : 0;
            ASSERT_EQ(hasImage, played) << "batch " << batch;
            ASSERT_EQ(CountFiles(*db.views[0], batch), expected) << "batch " << batch;
            ASSERT_EQ(CountFiles(*db.views[1], batch), expected) << "batch " << batch;
            if (played) {
                ASSERT_EQ(absentChecked, 0) << "batch " << batch << " committed after an absent one";
            }
            absentChecked += played ? 0 : 1;
            if (played) {
                ++playedTotal;
                nextBatch = batch + 1;
            }
        }
        if (nextBatch == firstBatch) {
            ++nextBatch;  // nothing committed: the next child starts afresh
            if (playedTotal == 0) longestDelayUs = std::min(longestDelayUs * 2, 2000000);
        }
    }
    EXPECT_GT(playedTotal, 0);
}

TEST(CrashAtomicityTest, EachBatchIsWhollyPresentAndPlayedOrWhollyAbsentAfterSigkill) {
    KillChildrenAndCheckTheBatches(false);
}

// The copy of the log into the file runs beside the writer and is cut short by the kill as often as
// a commit is.
TEST(CrashAtomicityTest, ABatchIsNeitherLostNorTornWhenTheLogIsCopiedBesideTheWriter) {
    KillChildrenAndCheckTheBatches(true);
}

// Runs in the child: makes databases db<first>, db<first+1>, ... under dir, each with its common
// view and one file-system view, until killed. Never returns.
[[noreturn]] void MakeDatabases(const std::string& dir, int first) {
    for (int n = first; n < first + kBatchesPerChild; ++n) {
        IdxTest::OpenDatabase db(dir + "/db" + std::to_string(n), {"V1"});
        if (!db.common.IsOpen() || !db.views[0]->IsOpen()) _exit(2);
    }
    _exit(0);
}

bool HoldsNewFileLeftover(const std::string& dbDir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dbDir, ec)) {
        if (entry.path().filename().string().rfind(std::string(IndexStore::kFileName) + ".new.", 0) == 0) return true;
    }
    return false;
}

// A kill while a database is made leaves no index file or a whole one: its common view opens as a
// read opens it, and the next creation makes what is missing on a sound file, leaving nothing of the
// cut-short creation behind.
TEST(CrashAtomicityTest, AnIndexKilledWhileItIsMadeIsAbsentOrWholeAndIsMadeAgainCleanly) {
    IdxTest::TempDir dir;
    std::mt19937 random(777);
    const DbViewProps props(true, '/', false);
    int next = 0;
    // As above, a child started slowly may be killed before it touched a database: the window
    // then widens until kills land among the databases it makes.
    int longestDelayUs = 40000;
    for (int round = 0; round < 25; ++round) {
        const int first = next;
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) MakeDatabases(dir.Path(), first);
        usleep(std::uniform_int_distribution<int>(2000, longestDelayUs)(random));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);

        for (; std::filesystem::exists(dir.Path() + "/db" + std::to_string(next)); ++next) {
            const std::string dbDir = dir.Path() + "/db" + std::to_string(next);
            const bool made = std::filesystem::exists(dbDir + "/" + IndexStore::kFileName);
            if (made) {
                CommonView read;
                KeskError err = read.open(dbDir, props, 1, nullptr);
                ASSERT_TRUE(err.IsSuccess()) << "db" << next << ": " << err.AsString();
            }
            IdxTest::OpenDatabase db(dbDir, {"V1"});
            ASSERT_TRUE(db.common.IsOpen() && db.views[0]->IsOpen()) << "db" << next;
            std::string integrity;
            ASSERT_TRUE(db.Store().IntegrityCheck(integrity).IsSuccess());
            ASSERT_EQ(integrity, "ok") << "db" << next;
            ASSERT_TRUE(db.Store().Begin().IsSuccess());
            uint32_t image = 0;
            ASSERT_TRUE(db.common.GetOrCreateImage(1, 1, 4, 0, "", image).IsSuccess()) << "db" << next;
            IdxTest::AddItem(*db.views[0], "/made/file", false, image);
            ASSERT_TRUE(db.Store().Commit().IsSuccess()) << "db" << next;
            EXPECT_NE(db.views[0]->PathExists("/made/file"), 0) << "db" << next;
            if (!made) {
                EXPECT_FALSE(HoldsNewFileLeftover(dbDir)) << "db" << next;
            }
        }
        if (next == first) longestDelayUs = std::min(longestDelayUs * 2, 2000000);
    }
    EXPECT_GT(next, 0);
}

}  // namespace
}  // namespace I2
