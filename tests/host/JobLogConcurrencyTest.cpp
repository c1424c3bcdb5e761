// The job writer serialises and writes its logs on a thread of its own while the next items'
// commands are built: each log is told once, whole, in log order, with the job's commands in the
// order they were added, however the commands are cut; a log that is refused ends the writing
// with the refusal's error, and no log is begun after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "BackupAgent.h"
#include "framework/ActionLogReader.h"
#include "messages/MessageClasses.h"
#include "support/ActionLogFixture.h"

namespace {

using IdxHost::ItemMap;
using IdxHost::ItemState;

constexpr const char* kRoot = "/t";

// The root folder and fileCount files in it.
ItemMap TreeOf(int fileCount) {
    ItemMap items;
    ItemState folder;
    folder.kind = ItemState::kFolder;
    folder.mode = 040755;
    items[kRoot] = folder;
    for (int i = 0; i < fileCount; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "/f%03d", i);
        ItemState file;
        file.size = 100 + i;
        file.modTime = 1700000000 - i;
        file.mode = 0100644;
        items[std::string(kRoot) + name] = file;
    }
    return items;
}

IdxHost::BackupJobSpec SpecFor(const std::string& directory, uint32_t itemsPerLog, uint32_t commandsPerBatch,
                               uint32_t firstLogItems = IdxHost::BackupJobSpec().firstLogItems) {
    IdxHost::BackupJobSpec spec;
    spec.logDirectory = directory;
    spec.stream.jobId = 1;
    spec.backupTime = 1700000100;
    spec.itemsPerLog = itemsPerLog;
    spec.commandsPerBatch = commandsPerBatch;
    spec.firstLogItems = firstLogItems;
    return spec;
}

// What a told log held when it was told: its commands' item paths ("" for a command without one),
// batch by batch.
struct ToldLog {
    std::string path;
    bool whole = false;
    std::vector<std::vector<std::string>> batches;
};

ToldLog ReadTold(const std::string& path) {
    ToldLog told;
    told.path = path;
    I2::ActionLogContents contents;
    const KeskError err = I2::ReadActionLog(path, contents);
    told.whole = err.IsSuccess() && contents.reachedEnd;
    for (const std::vector<KeskMessageBase>& batch : contents.batches) {
        std::vector<std::string>& paths = told.batches.emplace_back();
        for (const KeskMessageBase& command : batch) {
            paths.push_back(Indexing::IdxCommand::CRef(command)
                                .get(Indexing::IdxCommand::kItem)
                                .get(Indexing::IdxItem::kFsItem)
                                .get(Indexing::FSItem::kPath));
        }
    }
    return told;
}

struct CutCase {
    uint32_t itemsPerLog;
    uint32_t commandsPerBatch;
    int fileCount;
    uint32_t firstLogItems = IdxHost::BackupJobSpec().firstLogItems;
};

TEST(JobLogTest, EachLogIsToldOnceWholeInOrderHoweverTheCommandsAreCut) {
    // The last two: a first log cut short, and cut in the middle of a batch.
    const CutCase cases[] = {{1, 1, 3},        {7, 3, 40},        {5, 5, 23},    {10, 100, 8},
                             {5000, 100, 700}, {5000, 100, 2500}, {7, 3, 40, 2}, {10, 4, 30, 5}};
    for (const CutCase& cut : cases) {
        SCOPED_TRACE(std::to_string(cut.itemsPerLog) + " per log, " + std::to_string(cut.commandsPerBatch) +
                     " per batch, " + std::to_string(cut.fileCount) + " files, the first log " +
                     std::to_string(cut.firstLogItems));
        IdxTest::ScratchDirectory scratch("job-log");
        const ItemMap tree = TreeOf(cut.fileCount);
        std::vector<ToldLog> told;
        const IdxHost::LogWritten written = [&told](const std::string& path) {
            told.push_back(ReadTold(path));
            return KeskError();
        };
        IdxHost::WrittenJob job;
        const KeskError err =
            IdxHost::WriteJob(SpecFor(scratch.path(), cut.itemsPerLog, cut.commandsPerBatch, cut.firstLogItems),
                              ItemMap(), tree, job, written);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();

        // The archive-file information, every item in path order, the archive-file commit.
        std::vector<std::string> expected{""};
        for (const auto& [path, item] : tree) expected.push_back(path);
        expected.push_back("");
        ASSERT_EQ(told.size(), job.logPaths.size());
        std::vector<std::string> commands;
        for (size_t log = 0; log < told.size(); ++log) {
            EXPECT_EQ(told[log].path, job.logPaths[log]);
            EXPECT_TRUE(told[log].whole) << told[log].path;
            size_t inLog = 0;
            for (const std::vector<std::string>& batch : told[log].batches) {
                EXPECT_LE(batch.size(), cut.commandsPerBatch);
                inLog += batch.size();
                commands.insert(commands.end(), batch.begin(), batch.end());
            }
            if (log + 1 < told.size()) {
                EXPECT_EQ(inLog, log == 0 ? std::min(cut.firstLogItems, cut.itemsPerLog) : cut.itemsPerLog);
            }
        }
        EXPECT_EQ(commands, expected);
    }
}

TEST(JobLogTest, ALaterLogClosesAtTheFirstLogsLengthOnlyWhileTheIndexIsIdle) {
    // 43 commands: the archive-file information, the root and 40 files, the archive-file commit.
    struct IdleCase {
        const char* what;
        bool indexIsIdle;
        uint32_t itemsPerLog;
        std::vector<size_t> logLengths;
    };
    const IdleCase cases[] = {
        // At the end of the first batch of 3 that reaches the first log's 5 commands.
        {"idle", true, 20, {5, 6, 6, 6, 6, 6, 6, 2}},
        {"busy", false, 20, {5, 20, 18}},
        {"idle, logs shorter than the first", true, 4, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3}},
    };
    for (const IdleCase& idle : cases) {
        SCOPED_TRACE(idle.what);
        IdxTest::ScratchDirectory scratch("job-log-idle");
        IdxHost::BackupJobSpec spec = SpecFor(scratch.path(), idle.itemsPerLog, 3, 5);
        spec.indexIsIdle = [&idle] { return idle.indexIsIdle; };
        std::vector<size_t> lengths;
        const IdxHost::LogWritten written = [&lengths](const std::string& path) {
            size_t inLog = 0;
            for (const std::vector<std::string>& batch : ReadTold(path).batches) inLog += batch.size();
            lengths.push_back(inLog);
            return KeskError();
        };
        IdxHost::WrittenJob job;
        const KeskError err = IdxHost::WriteJob(spec, ItemMap(), TreeOf(40), job, written);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_EQ(lengths, idle.logLengths);
    }
}

TEST(JobLogTest, ARefusedLogEndsTheWritingWithItsError) {
    for (const size_t refused : {size_t{1}, size_t{2}, size_t{5}}) {
        SCOPED_TRACE(refused);
        IdxTest::ScratchDirectory scratch("job-log-refused");
        std::vector<std::string> told;
        const IdxHost::LogWritten written = [&told, refused](const std::string& path) {
            told.push_back(path);
            if (told.size() < refused) return KeskError();
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 28, "No room to play [%s]", path.c_str());
        };
        IdxHost::WrittenJob job;
        const KeskError err =
            IdxHost::WriteJob(SpecFor(scratch.path(), 2, 1), ItemMap(), TreeOf(60), job, written);
        EXPECT_EQ(err.GetErrNo(), 28) << err.AsString();
        EXPECT_EQ(told.size(), refused);
        EXPECT_EQ(job.logPaths.size(), refused);
        EXPECT_TRUE(job.jobCommitPath.empty());
    }
}

}  // namespace
