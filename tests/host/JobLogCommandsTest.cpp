// The job writer writes each item's add command straight into the log's bytes: every command a job's
// logs carry is the one the agent means for that item, whatever the items before it were (a link
// before a file, a file before a folder, another owner), in the job's order, with the deletes and
// the archive file's records around them. The commands are checked against values written out.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "BackupAgent.h"
#include "base/IdxUtils.h"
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

// What the agent sends of one item, written out: its data's offset in the job's archive file, its
// version flags, security text and link target. The rest is Item()'s input as it is: the size (0
// for a folder), times, inode and the whole mode.
struct Sent {
    std::string path;
    int64_t offset;
    int64_t flags;
    std::string security;
    std::string linkTarget;
};

KeskMessageBase ExpectedAdd(const Sent& sent, const ItemMap& items, const IdxHost::BackupJobSpec& spec) {
    const ItemState& item = items.at(sent.path);
    FSItemSpec fsItem;
    fsItem.path = sent.path;
    fsItem.appSize = item.kind == ItemState::kFolder ? 0 : item.size;
    fsItem.inode = item.inode;
    fsItem.modTime = item.modTime;
    fsItem.backupTime = spec.backupTime;
    fsItem.offset = sent.offset;
    fsItem.flags = sent.flags;
    fsItem.archiveFileNumber = spec.archiveFileNumber;
    fsItem.changeTime = item.changeTime;
    I2::Utils::GetVersionGuid(sent.path, "", static_cast<uint64_t>(item.modTime), spec.stream.jobId,
                              static_cast<uint64_t>(fsItem.appSize), static_cast<uint64_t>(sent.flags), false, '/',
                              fsItem.versionGuid, 0);
    MetadataSpec metadata;
    metadata.fileChangeTime = item.changeTime;
    metadata.linkTarget = sent.linkTarget;
    metadata.securityText = sent.security;
    metadata.fileAttributes = item.mode;
    return MakeAddItem(fsItem, &metadata);
}

// The job's commands: the archive file's information, the add command of each item sent, the
// deletes, the archive file's commit with the end of the data written.
std::vector<KeskMessageBase> ExpectedCommands(const IdxHost::BackupJobSpec& spec, const ItemMap& items,
                                              const std::vector<Sent>& sent,
                                              const std::vector<KeskMessageBase>& deletes, int64_t validOffset) {
    AfileInfoSpec afile;
    afile.archiveFileNumber = spec.archiveFileNumber;
    afile.time = spec.backupTime;
    afile.jobId = static_cast<int64_t>(spec.stream.jobId);
    std::vector<KeskMessageBase> commands{MakeAfileInfo(I2::ActionLogFormat::AFILE_INFO, afile)};
    for (const Sent& one : sent) commands.push_back(ExpectedAdd(one, items, spec));
    commands.insert(commands.end(), deletes.begin(), deletes.end());
    afile.validOffset = validOffset;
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
    constexpr int64_t kHuge = int64_t{1} << 50;
    const std::string root0 = "S-1-22-1-0:A:111;S-1-22-2-1:A:101;S-1-1-0:A:101";    // 0755 of 0:1
    const std::string file0 = "S-1-22-1-0:A:110;S-1-22-2-1:A:100;S-1-1-0:A:100";    // 0644 of 0:1
    const std::string file1000 = "S-1-22-1-1000:A:110;S-1-22-2-1001:A:100;S-1-1-0:A:100";

    // A full job: every item is sent, in path order, each at a place of its own after the archive
    // file's header byte: a link and a file take their size, a folder or an empty file one byte.
    const IdxHost::BackupJobSpec full = Spec(dir.file("1"), 1);
    IdxHost::WrittenJob fullJob;
    ASSERT_TRUE(IdxHost::WriteJob(full, ItemMap(), current, fullJob).IsSuccess());
    EXPECT_GT(fullJob.logPaths.size(), 2u);
    const std::vector<Sent> fullSent = {
        {"/t", 1, 0x1, root0, ""},
        {"/t/a link", 2, 0x4, "S-1-22-1-0:A:111;S-1-22-2-1:A:111;S-1-1-0:A:111", "///device/target;|\n\xc3\xa9"},
        {"/t/b", 11, 0, "S-1-22-1-1000:A:110;S-1-22-2-1001:A:000", ""},
        {"/t/c folder", 12, 0x1, "S-1-22-1-1000:A:111;S-1-22-2-1001:A:000", ""},
        {"/t/c folder/huge", 13, 0, file1000, ""},
        {"/t/mnt", 13 + kHuge, 0x1 | 0x400000, root0, ""},
        {"/t/mnt/after a mount", 14 + kHuge, 0, file0, ""},
        {"/t/" + std::string(300, 'n'), 26 + kHuge, 0, file0, ""},
        {"/t/\xc3\xa9t\xc3\xa9;:|,\"x\"", 33 + kHuge, 0, "S-1-22-1-0:A:000;S-1-22-2-1:A:000;S-1-1-0:A:111", ""},
    };
    ExpectCommands(ExpectedCommands(full, current, fullSent, {}, 38 + kHuge), CommandsOf(fullJob));

    // An incremental job: the changed and new items, and the deletes of what is gone.
    ItemMap previous = current;
    previous["/t/b"].size = 1;                                                 // changed
    previous.erase("/t/mnt/after a mount");                                    // new
    previous["/t/gone"] = Item(ItemState::kFile, 3, 0100644, 0);               // deleted
    previous["/t/old folder"] = Item(ItemState::kFolder, 4096, 040755, 0);     // deleted with its content
    previous["/t/old folder/x"] = Item(ItemState::kFile, 3, 0100644, 0);
    const IdxHost::BackupJobSpec incremental = Spec(dir.file("2"), 2);
    IdxHost::WrittenJob incrementalJob;
    ASSERT_TRUE(IdxHost::WriteJob(incremental, previous, current, incrementalJob).IsSuccess());
    const std::vector<Sent> incrementalSent = {
        {"/t/b", 1, 0, "S-1-22-1-1000:A:110;S-1-22-2-1001:A:000", ""},
        {"/t/mnt/after a mount", 2, 0, file0, ""},
    };
    ExpectCommands(ExpectedCommands(incremental, current, incrementalSent,
                                    {MakeDeleteByPath("/t/gone", incremental.backupTime, 0),
                                     MakeDeleteByPath("/t/old folder", incremental.backupTime, 0x1)},
                                    14),
                   CommandsOf(incrementalJob));
}

// A file of several names has its data sent once a job, with the first name the job sends; each
// other name of it is a hard link to that place. The same inode on another file system is another
// file.
TEST(JobLogCommandsTest, TheNamesOfAFileShareTheDataItsFirstNameSent) {
    IdxTest::ScratchDirectory dir("joblogcommands-links");
    const auto named = [](int64_t size, uint64_t device, int64_t inode, uint64_t names) {
        ItemState item = Item(ItemState::kFile, size, 0100644, 0);
        item.device = device;
        item.inode = inode;
        item.linkCount = names;
        return item;
    };
    ItemMap current;
    current["/t"] = Item(ItemState::kFolder, 4096, 040755, 0);
    current["/t/a"] = named(5, 1, 77, 3);
    current["/t/b"] = named(4, 1, 78, 1);
    current["/t/c"] = named(5, 1, 77, 3);
    current["/t/d"] = named(6, 2, 77, 2);
    current["/t/e"] = named(5, 1, 77, 3);
    const std::string root0 = "S-1-22-1-0:A:111;S-1-22-2-1:A:101;S-1-1-0:A:101";
    const std::string file0 = "S-1-22-1-0:A:110;S-1-22-2-1:A:100;S-1-1-0:A:100";

    const IdxHost::BackupJobSpec full = Spec(dir.file("1"), 1);
    IdxHost::WrittenJob fullJob;
    ASSERT_TRUE(IdxHost::WriteJob(full, ItemMap(), current, fullJob).IsSuccess());
    const std::vector<Sent> fullSent = {
        {"/t", 1, 0x1, root0, ""},  {"/t/a", 2, 0, file0, ""},   {"/t/b", 7, 0, file0, ""},
        {"/t/c", 2, 0x8, file0, ""}, {"/t/d", 11, 0, file0, ""}, {"/t/e", 2, 0x8, file0, ""},
    };
    ExpectCommands(ExpectedCommands(full, current, fullSent, {}, 17), CommandsOf(fullJob));
    EXPECT_EQ(fullJob.filesAdded, 5u);
    EXPECT_EQ(fullJob.dataBytes, 16u);

    // Only the later names changed: the first of them sent carries the data.
    ItemMap previous = current;
    previous["/t/c"].modTime = 1;
    previous["/t/e"].modTime = 1;
    const IdxHost::BackupJobSpec incremental = Spec(dir.file("2"), 2);
    IdxHost::WrittenJob incrementalJob;
    ASSERT_TRUE(IdxHost::WriteJob(incremental, previous, current, incrementalJob).IsSuccess());
    ExpectCommands(ExpectedCommands(incremental, current, {{"/t/c", 1, 0, file0, ""}, {"/t/e", 1, 0x8, file0, ""}}, {}, 6),
                   CommandsOf(incrementalJob));
}

}  // namespace
