// A writer commits batches on one connection while a WalCheckpointer copies the write-ahead log
// into the file on another, started again and stopped meanwhile: every batch is read back whole
// and played from a fresh connection, the file stays sound, and a stopped checkpointer hands its
// connection back usable. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "indexdb/IndexStore.h"
#include "indexdb/WalCheckpointer.h"
#include "support/IndexDbFixture.h"

namespace I2 {
namespace {

constexpr int kBatches = 60;
constexpr int kFilesPerBatch = 20;

std::string FileOf(int batch, int file) {
    return "/batch" + std::to_string(batch) + "/file" + std::to_string(file);
}

TEST(WalCheckpointerConcurrencyTest, CommitsBesideTheCopyAreKeptWholeAndTheFileStaysSound) {
    IdxTest::TempDir dir;
    {
        IdxTest::OpenDatabase db(dir.Path(), {"V1"});
        std::shared_ptr<IndexStore> copier;
        ASSERT_TRUE(IndexStore::Open(dir.Path(), false, copier).IsSuccess());
        WalCheckpointer checkpointer;
        checkpointer.Start(copier);
        for (int batch = 1; batch <= kBatches; ++batch) {
            ASSERT_TRUE(db.Store().Begin().IsSuccess());
            uint32_t image = 0;
            ASSERT_TRUE(db.common.GetOrCreateImage(batch, 1, 4, 0, "", image).IsSuccess());
            for (int file = 0; file < kFilesPerBatch; ++file) {
                IdxTest::AddItem(*db.views[0], FileOf(batch, file), false, image);
            }
            ASSERT_TRUE(db.Store().MarkLogPlayed("log" + std::to_string(batch)).IsSuccess());
            ASSERT_TRUE(db.Store().Commit().IsSuccess());
            // Starting again stops the copy under way first; so does a stop, and a second stop is none.
            if (batch % 15 == 0) checkpointer.Start(copier);
            if (batch % 20 == 0) {
                checkpointer.Stop();
                checkpointer.Stop();
                checkpointer.Start(copier);
            }
        }
        checkpointer.Stop();
        bool played = false;
        ASSERT_TRUE(copier->IsLogPlayed("log" + std::to_string(kBatches), played).IsSuccess());
        EXPECT_TRUE(played);
    }

    IdxTest::OpenDatabase reader(dir.Path(), {"V1"});
    std::string integrity;
    ASSERT_TRUE(reader.Store().IntegrityCheck(integrity).IsSuccess());
    EXPECT_EQ(integrity, "ok");
    for (int batch = 1; batch <= kBatches; ++batch) {
        bool played = false;
        ASSERT_TRUE(reader.Store().IsLogPlayed("log" + std::to_string(batch), played).IsSuccess());
        EXPECT_TRUE(played) << "batch " << batch;
        for (int file = 0; file < kFilesPerBatch; ++file) {
            EXPECT_NE(reader.views[0]->PathExists(FileOf(batch, file)), 0) << FileOf(batch, file);
        }
    }
}

}  // namespace
}  // namespace I2
