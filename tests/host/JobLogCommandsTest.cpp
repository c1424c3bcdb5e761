// The job writer writes each item's add command straight into the log's bytes: every command a job's
// logs carry is the agent's command for that item (MakeItemCommand), whatever the items before it
// were (a link before a file, a file before a folder, another owner), in the job's order, with the
// deletes and the archive file's records around them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "BackupAgent.h"
#include "framework/ActionLogCommands.h"
#include "framework/ActionLogFormat.h"
#include "framework/ActionLogReader.h"
#include "support/ActionLogFixture.h"

namespace {

using IdxHost::ItemMap;
using IdxHost::ItemState;
using namespace I2::ActionLogCommands;

ItemState Item(ItemState::Kind kind, int64_t size, uint32_t mode, uint32_t owner) {
    ItemState item;
    item.kind = kind;
    item.size = size;
    item.modTime = 1700000000 + size % 1000;
    item.changeTime = 1700000001;
    item.inode = 1000 + size % 1000;
    item.mode = mode;
    item.uid = owner;
    item.gid = owner + 1;
    return item;
}

// Items whose commands differ from the one before in every part a kept spec could carry over.
ItemMap Tree() {
    ItemMap items;
    items["/t"] = Item(ItemState::kFolder, 4096, 040755, 0);
    ItemState link = Item(ItemState::kLink, 9, 0120777, 0);
    link.linkTarget = "target;|\n\xc3\xa9";
    items["/t/a link"] = link;
    items["/t/b"] = Item(ItemState::kFile, 0, 0100600, 1000);  // no target, no data
    items["/t/c folder"] = Item(ItemState::kFolder, 4096, 040700, 1000);
    items["/t/c folder/huge"] = Item(ItemState::kFile, int64_t{1} << 50, 0100644, 1000);
    ItemState mount = Item(ItemState::kFolder, 0, 040755, 0);
    mount.mountPoint = true;
    items["/t/mnt"] = mount;
    items["/t/mnt/after a mount"] = Item(ItemState::kFile, 12, 0100644, 0);
    items["/t/\xc3\xa9t\xc3\xa9;:|,\"x\""] = Item(ItemState::kFile, 5, 0100007, 0);
    items["/t/" + std::string(300, 'n')] = Item(ItemState::kFile, 7, 0100644, 0);
    return items;
}

IdxHost::BackupJobSpec Spec(const std::string& directory, uint64_t jobId) {
    IdxHost::BackupJobSpec spec;
    spec.logDirectory = directory;
    spec.stream.jobId = jobId;
    spec.backupTime = 1700000100;
    spec.archiveFileNumber = static_cast<int64_t>(jobId);
    spec.firstLogItems = 3;
    spec.itemsPerLog = 5;
    spec.commandsPerBatch = 2;
    return spec;
}

// Every command of the job's logs, in order.
std::vector<KeskMessageBase> CommandsOf(const IdxHost::WrittenJob& job) {
    std::vector<KeskMessageBase> commands;
    for (const std::string& path : job.logPaths) {
        I2::ActionLogContents contents;
        const KeskError err = I2::ReadActionLog(path, contents);
        EXPECT_TRUE(err.IsSuccess()) << path << ": " << err.AsString();
        EXPECT_TRUE(contents.reachedEnd) << path;
        for (std::vector<KeskMessageBase>& batch : contents.batches) {
            for (KeskMessageBase& command : batch) commands.push_back(std::move(command));
        }
    }
    return commands;
}

// The job's commands as the agent makes them: the archive file's information, the add command of
// each item sent (its data at the sum of the sizes of the files sent before it), the deletes, the
// archive file's commit.
std::vector<KeskMessageBase> ExpectedCommands(const IdxHost::BackupJobSpec& spec, const ItemMap& sent,
                                              const std::vector<KeskMessageBase>& deletes) {
    AfileInfoSpec afile;
    afile.archiveFileNumber = spec.archiveFileNumber;
    afile.time = spec.backupTime;
    afile.jobId = static_cast<int64_t>(spec.stream.jobId);
    std::vector<KeskMessageBase> commands{MakeAfileInfo(I2::ActionLogFormat::AFILE_INFO, afile)};
    int64_t offset = 0;
    for (const auto& [path, item] : sent) {
        commands.push_back(IdxHost::MakeItemCommand(path, item, spec, offset));
        if (!item.IsFolder()) offset += item.size;
    }
    commands.insert(commands.end(), deletes.begin(), deletes.end());
    afile.validOffset = offset;
    commands.push_back(MakeAfileInfo(I2::ActionLogFormat::AFILE_COMMIT, afile));
    return commands;
}

void ExpectCommands(const std::vector<KeskMessageBase>& expected, const std::vector<KeskMessageBase>& written) {
    ASSERT_EQ(expected.size(), written.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(written[i] == expected[i]) << "command " << i << "\nwritten:  " << written[i].AsString()
                                               << "\nexpected: " << expected[i].AsString();
    }
}

TEST(JobLogCommandsTest, EachItemsCommandIsTheAgentsCommandForIt) {
    IdxTest::ScratchDirectory dir("joblogcommands");
    const ItemMap current = Tree();

    // A full job: every item is sent.
    const IdxHost::BackupJobSpec full = Spec(dir.file("1"), 1);
    IdxHost::WrittenJob fullJob;
    ASSERT_TRUE(IdxHost::WriteJob(full, ItemMap(), current, fullJob).IsSuccess());
    EXPECT_GT(fullJob.logPaths.size(), 2u);
    ExpectCommands(ExpectedCommands(full, current, {}), CommandsOf(fullJob));

    // An incremental job: the changed and new items, and the deletes of what is gone.
    ItemMap previous = current;
    previous["/t/b"].size = 1;                                                 // changed
    previous.erase("/t/mnt/after a mount");                                    // new
    previous["/t/gone"] = Item(ItemState::kFile, 3, 0100644, 0);               // deleted
    previous["/t/old folder"] = Item(ItemState::kFolder, 4096, 040755, 0);     // deleted with its content
    previous["/t/old folder/x"] = Item(ItemState::kFile, 3, 0100644, 0);
    ItemMap sent;
    sent["/t/b"] = current.at("/t/b");
    sent["/t/mnt/after a mount"] = current.at("/t/mnt/after a mount");
    const IdxHost::BackupJobSpec incremental = Spec(dir.file("2"), 2);
    IdxHost::WrittenJob incrementalJob;
    ASSERT_TRUE(IdxHost::WriteJob(incremental, previous, current, incrementalJob).IsSuccess());
    ExpectCommands(ExpectedCommands(incremental, sent,
                                    {MakeDeleteByPath("/t/gone", incremental.backupTime, 0),
                                     MakeDeleteByPath("/t/old folder", incremental.backupTime, 0x1)}),
                   CommandsOf(incrementalJob));
}

}  // namespace
