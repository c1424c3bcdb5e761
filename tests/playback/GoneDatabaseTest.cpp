// A log for a database the index named itself (a GUID) that no longer exists is done with at
// once: nothing is played or created, and the log is counted off. A database of any other name is
// opened as usual, so a log for a missing one fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/ActionLogFixture.h"
#include "support/IndexHome.h"
#include "core/IdxUnixFSApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "messages/MessageClasses.h"
#include "playback/ActionLogPlaybackDriver.h"

using namespace I2;

namespace {

const char* kGroup = "bs1";

class GoneDatabaseTest : public ::testing::Test {
protected:

    // Plays the first log of a small job for dbName, which is never created.
    KeskError PlayFor(const std::string& dbName, uint32_t& handled) {
        IdxTest::ActionLogJobSpec spec;
        spec.directory = m_home.file("logs-" + dbName);
        spec.stream.dbGroup = kGroup;
        spec.stream.dbName = dbName;
        spec.fileCount = 2;
        spec.writeJobCommit = false;
        IdxTest::ActionLogJob job;
        EXPECT_TRUE(IdxTest::WriteActionLogJob(spec, job).IsSuccess());
        Indexing::StreamInfo stream(job.streamInfo);
        IdxCTreeDbManager::Instance()->AtomicIncrLogsToPlay(dbName);
        IdxUnixFSApp app;
        ActionLogPlaybackDriver driver(app);
        return driver.PlayActionLog(job.logPaths.front(), 0, handled, &stream);
    }

    IdxTest::IndexHome m_home{"gone-database"};
};

TEST_F(GoneDatabaseTest, ALogForAGoneGuidNamedDatabaseIsDoneWithUnplayed) {
    const std::string dbName = "00112233-4455-6677-8899-aabbccddeeff";
    uint32_t handled = 0;
    KeskError err = PlayFor(dbName, handled);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(handled, 0u);
    EXPECT_EQ(IdxCTreeDbManager::Instance()->GetLogsToPlay(dbName), 0);
    EXPECT_FALSE(std::filesystem::exists(m_home.Path() + "/" + kGroup + "/" + dbName));
}

TEST_F(GoneDatabaseTest, ALogForAMissingDatabaseOfAnotherNameFails) {
    uint32_t handled = 0;
    EXPECT_TRUE(PlayFor("db-missing", handled).IsError());
    EXPECT_EQ(handled, 0u);
    EXPECT_EQ(IdxCTreeDbManager::Instance()->GetLogsToPlay("db-missing"), 0);
}

}  // namespace
