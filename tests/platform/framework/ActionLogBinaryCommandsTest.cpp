// Commands written straight into their bytes: an add command written by AppendAddItem is, byte for
// byte, the form of the message MakeAddItem builds for the same item, and a batch gathered in bytes
// gives the log file the batch of the same command messages gives. The index reads these bytes, and
// logs written either way must read the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "framework/ActionLogCommands.h"
#include "framework/ActionLogFormat.h"
#include "framework/ActionLogReader.h"
#include "framework/ActionLogWriter.h"
#include "messages/KeskBinaryWriter.h"
#include "messages/IndexingMessages.h"
#include "support/ActionLogFixture.h"

namespace {

using namespace I2;
using namespace I2::ActionLogCommands;

// One row of the table both tests walk. The name only labels a failure. Unset metadata and
// metadata that is present but empty are separate cases, because the first passes a null pointer
// to MakeAddItem and the second a pointer to a default MetadataSpec.
struct ItemCase {
    const char* name;
    FSItemSpec item;
    std::optional<MetadataSpec> metadata;  // unset: the command has none
};

// The baseline item: cases start here and override only what they are about. The values are fixed,
// so a failing case gives the same bytes on every run.
FSItemSpec File(std::string path) {
    FSItemSpec item;
    item.path = std::move(path);
    item.appSize = 1234;
    item.inode = 77;
    item.modTime = 1700000000;
    item.backupTime = 1700000100;
    item.offset = 4096;
    item.archiveFileNumber = 3;
    item.versionGuid = "00112233445566778899aabbccddeeff";
    item.changeTime = 1700000050;
    return item;
}

// Differs from File in zero size, zero offset and flags 0x1; a case that needs more flags must add
// to that value rather than assign over it.
FSItemSpec Folder(std::string path) {
    FSItemSpec item = File(std::move(path));
    item.appSize = 0;
    item.offset = 0;
    item.flags = 0x1;
    return item;
}

// The metadata the host's agent sends with every item.
MetadataSpec AgentMetadata(std::string securityText, int64_t mode) {
    // The same time as changeTime in File, so item and metadata agree unless a case changes one of
    // them.
    MetadataSpec metadata;
    metadata.fileChangeTime = 1700000050;
    metadata.securityText = std::move(securityText);
    metadata.fileAttributes = mode;
    return metadata;
}

// Both tests take their add commands from this table, so a case added here is checked as a single
// command and also inside a whole log.
std::vector<ItemCase> ItemCases() {
    std::vector<ItemCase> cases;
    cases.push_back({"file", File("/data/a.txt"), AgentMetadata("S-1-22-1-0:A:110;S-1-22-2-0:A:100", 0100644)});
    cases.push_back({"folder", Folder("/data"), AgentMetadata("S-1-22-1-0:A:111;S-1-22-2-0:A:101", 040755)});
    cases.push_back({"without metadata", File("/data/b"), std::nullopt});
    cases.push_back({"with empty metadata", File("/data/c"), MetadataSpec()});
    cases.push_back({"delimiters in the name", File("/d/a;b:c|d\\e,f \"g\"\n\t.txt"), AgentMetadata("x:A:1", 0)});
    // The name holds UTF-8 sequences of two, three and four bytes, so a length counted in
    // characters instead of bytes would show.
    cases.push_back({"non-ASCII name", File("/d/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80"),
                     AgentMetadata("S-1-22-1-1000:A:110", 0100600)});
    // The explicit length keeps the NUL, at which a plain literal would end. The six bytes are
    // slash, d, slash, 0xff, 0xfe and NUL.
    cases.push_back({"bytes that are no UTF-8", File(std::string("/d/\xff\xfe\x00x", 6)), std::nullopt});
    cases.push_back({"no path", File(""), AgentMetadata("", 0)});
    // Lengths of one, two and three varint bytes, at every level the path's text nests in.
    cases.push_back({"path of 110 bytes", File("/" + std::string(109, 'p')), AgentMetadata("s", 1)});
    // One varint byte holds lengths up to 127, so 200 takes two.
    cases.push_back({"path of 200 bytes", File("/" + std::string(199, 'q')), AgentMetadata("s", 1)});
    // Two varint bytes reach 16383, so 20000 takes three.
    cases.push_back({"path of 20000 bytes", File("/" + std::string(19999, 'r')), AgentMetadata("s", 1)});

    // The mode 0xffffffff is 4294967295 as an int64_t, which would turn negative if it passed
    // through a signed 32-bit value.
    ItemCase huge{"huge and negative numbers", File("/big"), AgentMetadata("s", 0xffffffff)};
    huge.item.appSize = std::numeric_limits<int64_t>::max();
    // One less than appSize, so that two swapped fields cannot compare equal.
    huge.item.offset = std::numeric_limits<int64_t>::max() - 1;
    huge.item.modTime = -1;
    huge.item.inode = std::numeric_limits<int64_t>::min();
    huge.item.changeTime = std::numeric_limits<int64_t>::min();
    huge.metadata->fileChangeTime = -1;
    cases.push_back(huge);

    ItemCase empty{"empty file, zeros everywhere", FSItemSpec(), AgentMetadata("", 0)};
    empty.item.path = "/empty";
    empty.metadata->fileChangeTime = 0;
    cases.push_back(empty);

    ItemCase link{"link with a target and a long security text", File("/d/link"),
                  AgentMetadata("S-1-22-1-4294967294:A:111;S-1-22-2-4294967294:A:111;S-1-1-0:A:111", 0120777)};
    // The target is 18 bytes of mixed text plus 300 more, 318 in all, so its length takes two
    // varint bytes.
    link.metadata->linkTarget = "../../target \xc3\xa9;|\n" + std::string(300, 't');
    cases.push_back(link);

    ItemCase mount{"mount point", Folder("/mnt/disk"), AgentMetadata("s", 040755)};
    // Or-ed in to keep the 0x1 that Folder set, giving 0x8001.
    mount.item.flags |= 0x8000;
    cases.push_back(mount);

    ItemCase every{"every part of an item and its metadata", File("/d/every"), AgentMetadata("s", 0100644)};
    every.item.flags = 0x200;
    every.item.objectGuid = "0123456789abcdef0123456789abcdef";
    every.item.parentGuid = "fedcba9876543210fedcba9876543210";
    every.item.dataGuid = "ffeeddccbbaa99887766554433221100";
    every.item.stubType = 3000;
    every.item.aclOnly = true;
    every.metadata->linkTarget = "/t";
    every.metadata->orphan = true;
    every.metadata->mimeChanged = true;
    // The bitmap ends in a NUL byte, which the explicit length of 3 keeps.
    every.metadata->extents = ExtentInfoSpec{10, 1 << 20, std::string("\xff\x03\x00", 3)};
    cases.push_back(every);

    // Strips the optional parts File fills in. The change time is reset rather than zeroed, so it
    // is absent, and orphan is the only thing set in the metadata.
    ItemCase orphan{"metadata of an orphan alone", File("/d/orphan"), MetadataSpec()};
    orphan.item.changeTime.reset();
    orphan.item.inode = 0;
    orphan.item.versionGuid.clear();
    orphan.metadata->orphan = true;
    cases.push_back(orphan);

    ItemCase extents{"metadata of extents alone, empty bitmap", File("/d/ext"), MetadataSpec()};
    // Extents that are set but hold only zeros and an empty bitmap still differ from unset
    // extents.
    extents.metadata->extents = ExtentInfoSpec{0, 0, ""};
    cases.push_back(extents);
    return cases;
}

std::string MessageBytes(const KeskMessageBase& message) {
    std::string bytes;
    message.SerializeBinary(bytes);
    return bytes;
}

TEST(ActionLogBinaryCommandsTest, AnAddCommandWrittenAsBytesIsTheFormOfItsMessage) {
    for (const ItemCase& c : ItemCases()) {
        SCOPED_TRACE(c.name);
        // Null stands for a command without metadata. The pointer reaches into c, which lives as
        // long as the loop's table.
        const MetadataSpec* metadata = c.metadata ? &*c.metadata : nullptr;
        const KeskMessageBase message = MakeAddItem(c.item, metadata);
        // Written behind other bytes, as a batch gathers its commands.
        std::string written = "before";
        AppendAddItem(c.item, metadata, written);
        // Appending must leave the earlier bytes alone; 6 below is the length of this prefix.
        ASSERT_EQ(0u, written.rfind("before", 0));
        EXPECT_EQ(MessageBytes(message), written.substr(6));

        KeskMessageBase read;
        // Beyond equal bytes, the decoder has to accept them and give back an equal message.
        ASSERT_EQ(0, read.UnserializeBinary(written.data() + 6, written.size() - 6));
        EXPECT_TRUE(read == message) << read.AsString();
    }
}

KeskMessageBase StreamInfo() {
    StreamInfoSpec stream;
    stream.jobId = 12;
    stream.dbName = "db";
    return MakeStreamInfo(stream);
}

// A file that cannot be opened reads as an empty string, so the caller checks both writers for
// errors before comparing.
std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Batches of an agent's job: an archive file's information, items, deletes, the archive file's commit.
std::vector<std::vector<KeskMessageBase>> JobBatches() {
    AfileInfoSpec afile{0, 0, 3, 1700000100, -1, 12, 0};
    std::vector<std::vector<KeskMessageBase>> batches(4);
    batches[0].push_back(MakeAfileInfo(ActionLogFormat::AFILE_INFO, afile));
    for (const ItemCase& c : ItemCases()) batches[0].push_back(MakeAddItem(c.item, c.metadata ? &*c.metadata : nullptr));
    // batches[1] stays empty: a batch may hold no command.
    for (int i = 0; i < 300; ++i) {  // a batch longer than 16 KiB
        // Passing 16384 bytes with 300 commands takes about 55 bytes each, so a lower count or
        // shorter fields in File could lose this case.
        batches[2].push_back(MakeAddItem(File("/many/" + std::to_string(i)), nullptr));
    }
    batches[3].push_back(MakeDeleteByPath("/data/gone", 1700000100, 0x1));
    batches[3].push_back(MakeDeleteByPath("/data/gone.txt", 1700000100, 0));
    // The commit reuses the spec of the opening information; only validOffset differs.
    afile.validOffset = 123456;
    batches[3].push_back(MakeAfileInfo(ActionLogFormat::AFILE_COMMIT, afile));
    return batches;
}

TEST(ActionLogBinaryCommandsTest, ABatchGatheredAsBytesWritesTheLogOfItsCommandMessages) {
    IdxTest::ScratchDirectory dir("binarybatch");
    const std::vector<std::vector<KeskMessageBase>> batches = JobBatches();

    ActionLogWriter fromMessages(dir.file("messages.log"));
    fromMessages.header(StreamInfo());
    for (const std::vector<KeskMessageBase>& batch : batches) fromMessages.batch(batch);
    // The file is read below while this writer is still in scope, so its bytes must be in the file
    // by then.
    fromMessages.end();
    ASSERT_TRUE(fromMessages.status().IsSuccess()) << fromMessages.status().AsString();

    ActionLogWriter fromBytes;
    ASSERT_TRUE(fromBytes.Open(dir.file("bytes.log")).IsSuccess());
    ASSERT_TRUE(fromBytes.WriteHeader(StreamInfo()).IsSuccess());
    KeskBinaryElements<Indexing::IdxCommand> gathered;  // one gathering serves every batch
    for (const std::vector<KeskMessageBase>& batch : batches) {
        // Without this, the commands of the previous batch would be written again.
        gathered.clear();
        for (const KeskMessageBase& command : batch) {
            // The items' add commands as bytes, the others as their messages, as the agent mixes them.
            Indexing::IdxCommand::CRef view(command);
            const bool isAdd = view.get(Indexing::IdxCommand::kCommandType) == ActionLogFormat::ADD_ITEM;
            if (isAdd) {
                // The batches hold messages, not item specs, so SerializeBinary supplies the bytes
                // here; the test above shows that AppendAddItem writes the same ones.
                gathered.add([&command](std::string& out) { command.SerializeBinary(out); });
            } else {
                gathered.add(command);
            }
        }
        // A command counts once whichever way it was added, and the empty batch counts zero.
        ASSERT_EQ(batch.size(), gathered.size());
        ASSERT_TRUE(fromBytes.WriteBatch(gathered).IsSuccess());
    }
    ASSERT_TRUE(fromBytes.WriteEnd().IsSuccess());
    bool closed = false;
    ASSERT_TRUE(fromBytes.CloseLog(closed).IsSuccess());

    EXPECT_EQ(FileBytes(dir.file("messages.log")), FileBytes(dir.file("bytes.log")));
    // Offsets and size are what each writer reports about itself, so equal files alone do not
    // prove them equal.
    EXPECT_EQ(fromMessages.GetObjectOffsets(), fromBytes.GetObjectOffsets());
    EXPECT_EQ(fromMessages.GetSize(), fromBytes.GetSize());

    ActionLogContents contents;
    // Two equal logs could both be wrong, so one is read back and compared with the source
    // commands.
    ASSERT_TRUE(ReadActionLog(dir.file("bytes.log"), contents).IsSuccess());
    EXPECT_TRUE(contents.reachedEnd);
    // The empty batch must come back as a batch of its own, four in all; this also guards the
    // indexing below.
    ASSERT_EQ(batches.size(), contents.batches.size());
    for (size_t b = 0; b < batches.size(); ++b) {
        ASSERT_EQ(batches[b].size(), contents.batches[b].size()) << "batch " << b;
        for (size_t i = 0; i < batches[b].size(); ++i) {
            EXPECT_TRUE(contents.batches[b][i] == batches[b][i]) << "batch " << b << " command " << i;
        }
    }
}

}  // namespace
