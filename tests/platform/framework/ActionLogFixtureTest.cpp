// The one-call job writer that later tests build on: its logs read back as a job of the asked
// size, in log-number order, and its job-commit file reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "base/IdxUtils.h"
#include "framework/ActionLogReader.h"
#include "framework/JobCommitFile.h"
#include "messages/IndexingMessages.h"
#include "support/ActionLogFixture.h"

namespace {

TEST(ActionLogFixtureTest, WritesAJobOfNItemsAcrossLogsAndBatches) {
    IdxTest::ScratchDirectory dir("fixture");
    IdxTest::ActionLogJobSpec spec;
    spec.directory = dir.file("logs");
    spec.stream.jobId = 31;
    spec.stream.dbName = "db1";
    spec.fileCount = 25;
    spec.filesPerFolder = 2;
    spec.foldersPerFolder = 2;
    spec.commandsPerBatch = 4;
    spec.commandsPerLog = 10;
    spec.firstLogNumber = 7;
    spec.extraCommands.push_back(I2::ActionLogCommands::MakeDeleteByPath("/data/gone"));
    spec.jobCommit.delayedCatalog = 1;

    IdxTest::ActionLogJob job;
    ASSERT_TRUE(IdxTest::WriteActionLogJob(spec, job).IsSuccess());
    ASSERT_EQ(25u, job.filePaths.size());
    EXPECT_EQ("/data", job.folderPaths.front());
    // Folders 0..12 of the tree hold the 25 files two by two; every one is added once.
    EXPECT_EQ(1u + 13u, job.folderPaths.size());
    EXPECT_EQ(std::set<std::string>(job.folderPaths.begin(), job.folderPaths.end()).size(), job.folderPaths.size());

    // afile info + folders + files + the extra delete + afile commit, ten per log.
    const size_t commands = 1 + job.folderPaths.size() + job.filePaths.size() + 1 + 1;
    ASSERT_EQ((commands + 9) / 10, job.logPaths.size());

    std::vector<std::string> added;
    std::vector<int64_t> types;
    for (size_t i = 0; i < job.logPaths.size(); ++i) {
        EXPECT_EQ(7 + i, I2::Utils::makeLogfileNumber(job.logPaths[i]));
        I2::ActionLogContents contents;
        ASSERT_TRUE(I2::ReadActionLog(job.logPaths[i], contents).IsSuccess()) << job.logPaths[i];
        EXPECT_TRUE(contents.streamInfo == job.streamInfo);
        for (const auto& batch : contents.batches) {
            EXPECT_LE(batch.size(), 4u);
            for (const KeskMessageBase& command : batch) {
                const Indexing::IdxCommand::CRef typed(command);
                types.push_back(typed.get(Indexing::IdxCommand::kCommandType));
                if (types.back() != 0) continue;
                const Indexing::FSItem::CRef fsItem =
                    typed.get(Indexing::IdxCommand::kItem).get(Indexing::IdxItem::kFsItem);
                added.push_back(fsItem.get(Indexing::FSItem::kPath));
                // A folder before anything inside it.
                const std::string parent = added.back().substr(0, added.back().rfind('/'));
                if (added.size() > 1) {
                    EXPECT_NE(std::find(added.begin(), added.end() - 1, parent), added.end() - 1) << added.back();
                }
            }
        }
    }
    ASSERT_EQ(commands, types.size());
    EXPECT_EQ(3, types.front());
    EXPECT_EQ(2, types[types.size() - 2]);
    EXPECT_EQ(4, types.back());
    EXPECT_EQ(job.folderPaths.size() + job.filePaths.size(), added.size());

    KeskMessageBase commit;
    ASSERT_TRUE(I2::JobCommitFile::Read(job.jobCommitPath, commit).IsSuccess());
    EXPECT_EQ(dir.file("logs/JobCommit_31.xml"), job.jobCommitPath);
    const Indexing::JobCommit::CRef typedCommit(commit);
    EXPECT_EQ(31, typedCommit.get(Indexing::JobCommit::kJob));
    EXPECT_EQ(1, typedCommit.get(Indexing::JobCommit::kDelayedCatalog));
}

}  // namespace
