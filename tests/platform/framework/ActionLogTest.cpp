// Action logs: a log with every command type reads back exactly as written, and damaged logs
// are refused with the errors playback acts on, without handing out anything past the damage.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/ActionLogFixture.h"
#include "base/KeskCRC32.h"
#include "base/KeskFile.h"
#include "framework/ActionLogCommands.h"
#include "framework/ActionLogFormat.h"
#include "framework/ActionLogReader.h"
#include "framework/ActionLogValidator.h"
#include "framework/ActionLogWriter.h"
#include "messages/KeskMessageBaseFileHandler.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/IndexingMessages.h"
#include "messages/MessageRegistry.h"

namespace {

using namespace I2;
using namespace I2::ActionLogCommands;

// Gives an equal message on each call, so a log's stream information can be compared with a fresh
// Stream(). The same message also serves as an object that is no batch when one has to stand
// between batches.
KeskMessageBase Stream() {
    StreamInfoSpec spec;
    spec.jobId = 4711;
    spec.jobOptions = 1;
    spec.backupType = 0x804;
    spec.subclient = "sc1";
    spec.dbGroup = "group";
    spec.dbName = "db";
    spec.viewName = "[System State]";
    spec.componentName = "2";
    spec.streamId = "7";
    spec.clientName = "client";
    spec.softCommit = 1;
    spec.orbinNumber = 3;
    spec.spoolCopySnap = 1;
    return MakeStreamInfo(spec);
}

// One command of every kind a log carries.
// An add command whose item carries payload in the item's field.
template <class Field, class Payload>
KeskMessageBase AddItemWith(const Field& field, const Payload& payload) {
    // The field chooses which part of the item is filled, so one helper covers the table, inode
    // and extended items; the command type stays ADD_ITEM for all three.
    Indexing::IdxCommand command;
    command.set(Indexing::IdxCommand::kCommandType, ActionLogFormat::ADD_ITEM);
    command.edit(Indexing::IdxCommand::kItem).set(field, payload);
    return command;
}

// The order of the list counts. The seven add commands come first and the round-trip test splits
// the list after them, and that test also checks the first command field by field, so a new add
// command moves the split.
std::vector<KeskMessageBase> EveryCommand() {
    FSItemSpec file;
    // The comma, the quotes and the line break must come back unchanged; the round-trip test
    // compares this path literally.
    file.path = "/data/a,b \"c\"\n.txt";
    file.appSize = 1234;
    file.inode = 99;
    file.modTime = 1600000000;
    file.backupTime = 1700000000;
    file.offset = 4096;
    file.flags = 0x200;
    file.archiveFileNumber = 17;
    file.objectGuid = "0123456789abcdef0123456789abcdef";
    file.parentGuid = "fedcba9876543210fedcba9876543210";
    file.versionGuid = "trox_00112233445566778899aabbccddeeff";
    // A negative time shows that the sign survives writing and reading; the round-trip test
    // expects -1 again.
    file.changeTime = -1;
    MetadataSpec metadata;
    metadata.fileChangeTime = 1650000000;
    metadata.linkTarget = "/target";
    metadata.orphan = true;
    metadata.mimeChanged = true;
    // The length 3 is given because the last byte is zero: built from the bare literal, the string
    // would stop there and hold two bytes.
    metadata.extents = ExtentInfoSpec{10, 1 << 20, std::string("\xff\x03\x00", 3)};

    FSItemSpec folder;
    folder.path = "/data";
    folder.flags = 0x1;

    ExtentItemSpec extent{5, 65536, 17, 8192, 1700000000, 0x1234, "00112233445566778899aabbccddeeff"};

    const MessageRegistry& registry = MessageRegistry::Instance();
    std::unique_ptr<KeskMessageBase> fsExtent = registry.Create(registry.FindByModuleType(48, 264)->hash);
    Indexing::IdxTableItem tableItem;
    tableItem.set(Indexing::IdxTableItem::kTableItemType, 1);
    tableItem.set(Indexing::IdxTableItem::kPath, "table/path");
    Indexing::IdxNasInode nasInode;
    nasInode.set(Indexing::IdxNasInode::kInode, 42);
    // The first byte is zero, so without the explicit length 3 this string would be empty.
    nasInode.set(Indexing::IdxNasInode::kMetadata, std::string("\0\1\2", 3));
    Indexing::IdxExtendedItem extended;
    extended.set(Indexing::IdxExtendedItem::kVersionGuid, "vguid");

    AfileInfoSpec afile{1, 2, 17, 1700000000, 123456, 4711, 0x10};
    CopySpec copy;
    // Two criteria of the same class and, below, three jobs make both lists longer than one
    // element, so a list cut to its first entry would show.
    copy.criteria.emplace_back(registry.FindByName("Indexing::IdxCommandCopyChildren")->hash);
    copy.criteria.emplace_back(registry.FindByName("Indexing::IdxCommandCopyChildren")->hash);
    copy.jobs = {11, 12, 4711};
    copy.view = "default";
    copy.snap = 1;

    return {
        MakeAddItem(file, &metadata),
        MakeAddItem(folder),
        MakeAddExtentItem(extent),
        MakeAddFSExtent(*fsExtent),
        AddItemWith(Indexing::IdxItem::kTableItem, tableItem),
        AddItemWith(Indexing::IdxItem::kNasInode, nasInode),
        AddItemWith(Indexing::IdxItem::kExtended, extended),
        MakeDeleteByPath("/data/old", 1700000001, 0x1),
        MakeDeleteByObjectGuid("0123456789abcdef0123456789abcdef", "/data/x"),
        MakeDeleteByVersionGuid("00112233445566778899aabbccddeeff"),
        MakeDeleteWithoutItem(),
        MakeAfileInfo(3, afile),
        MakeAfileInfo(4, afile),
        MakeAfileInfo(7, afile),
        MakeCopySelectedChildren(copy),
        MakeCommandOfType(1),
        MakeCommandOfType(5),
        MakeCommandOfType(8),
        MakeCommandOfType(-1),
    };
}

TEST(ActionLogTest, EveryCommandTypeRoundTripsExactly) {
    IdxTest::ScratchDirectory dir("actionlog");
    const std::string path = dir.file("ActionLog_1.log");
    std::vector<KeskMessageBase> commands = EveryCommand();
    // Seven is the number of add commands at the head of EveryCommand; the other twelve, from the
    // deletes on, go into the second batch.
    std::vector<KeskMessageBase> first(commands.begin(), commands.begin() + 7);
    std::vector<KeskMessageBase> second(commands.begin() + 7, commands.end());

    ActionLogWriter writer(path);
    // The empty batch in the middle must be read back as a batch of its own. It takes index 1,
    // which puts the second half at index 2 in the checks below.
    writer.header(Stream()).batch(first).batch({}).batch(second).end();
    ASSERT_TRUE(writer.status().IsSuccess()) << writer.status().AsString();

    bool isLog = false;
    ASSERT_TRUE(ActionLogValidator::IsActionLogFile(path, isLog).IsSuccess());
    EXPECT_TRUE(isLog);
    KeskFile file;  // the form playback uses: the file is opened first, then checked
    ASSERT_TRUE(file.Open(path, 0, 0).IsSuccess());
    // Reading three bytes moves the file off its start, so the check that follows must find the
    // file header by itself and not rely on the position it is given.
    char skip[3];
    size_t got = 0;
    ASSERT_TRUE(file.Read(skip, sizeof skip, got).IsSuccess());
    // Cleared again, or the true left by the check by path would hide a validator that sets
    // nothing here.
    isLog = false;
    ASSERT_TRUE(ActionLogValidator::IsActionLogFile(file, isLog).IsSuccess());
    EXPECT_TRUE(isLog);
    char magic[4];
    // This read begins wherever the validator left the file. Had the position stayed at 3 or
    // behind the header, the four bytes would not be the magic.
    ASSERT_TRUE(file.ReadFully(magic, sizeof magic).IsSuccess());  // left at the start
    EXPECT_EQ("KMOF", std::string(magic, 4));

    ActionLogContents contents;
    ASSERT_TRUE(ReadActionLog(path, contents).IsSuccess());
    EXPECT_TRUE(contents.reachedEnd);
    EXPECT_TRUE(contents.streamInfo == Stream());
    // Asserted rather than expected, because the lines below index the batches; the same holds for
    // the two sizes that follow.
    ASSERT_EQ(3u, contents.batches.size());
    EXPECT_TRUE(contents.batches[1].empty());
    ASSERT_EQ(first.size(), contents.batches[0].size());
    ASSERT_EQ(second.size(), contents.batches[2].size());
    for (size_t i = 0; i < first.size(); ++i)
        EXPECT_TRUE(contents.batches[0][i] == first[i]) << "command " << i << ": " << contents.batches[0][i].AsString();
    for (size_t i = 0; i < second.size(); ++i)
        EXPECT_TRUE(contents.batches[2][i] == second[i]) << "command " << first.size() + i;

    // What playback reads of the first command, field by field.
    using Indexing::FSItem;
    // The comparisons above set one built message against another; from here on the values are
    // compared with literals, which also covers the getters.
    const Indexing::IdxItem::CRef item =
        Indexing::IdxCommand::CRef(contents.batches[0][0]).get(Indexing::IdxCommand::kItem);
    const FSItem::CRef fsItem = item.get(Indexing::IdxItem::kFsItem);
    EXPECT_EQ("/data/a,b \"c\"\n.txt", fsItem.get(FSItem::kPath));
    EXPECT_EQ("trox_00112233445566778899aabbccddeeff", fsItem.get(FSItem::kVersionGuid));
    EXPECT_EQ(-1, fsItem.get(FSItem::kChangeTime));
    const IdxMetadata::IndexingMetadata::CRef indexing =
        item.get(Indexing::IdxItem::kMetadata).get(IdxMetadata::IdxMetaData::kIndexing);
    EXPECT_EQ(1650000000, indexing.get(IdxMetadata::IndexingMetadata::kFileChangeTime));
}

// Batches are decoded into the commands of the batches played before them: each command of a
// batch must come out as written, with nothing left over from the command that stood in its place
// (another type, more or fewer parts, longer lists), however the caller hands its spent batches back.
TEST(ActionLogTest, BatchesDecodedIntoPlayedCommandsHoldOnlyTheirOwn) {
    // Writes rotations of the whole command list, so that the same place in successive long
    // batches holds commands of different types, then reads the log with every pairing of reading
    // ahead or not and the three ways of handing back.
    const std::vector<KeskMessageBase> every = EveryCommand();
    std::vector<std::vector<KeskMessageBase>> written;
    // With 19 commands the shifts are 0, 5, 10 and 15. Each adds a long, a short and an empty
    // batch, twelve in all. At shift 5 the long batch holds commands 5 to 18 and then 0 to 4.
    for (size_t shift = 0; shift < every.size(); shift += 5) {
        std::vector<KeskMessageBase> batch(every.begin() + static_cast<std::ptrdiff_t>(shift), every.end());
        batch.insert(batch.end(), every.begin(), every.begin() + static_cast<std::ptrdiff_t>(shift));
        written.push_back(batch);
        // Takes the last three commands in reverse order. For shift 0 these are 18, 17 and 16,
        // which land where 0, 1 and 2 stood in the long batch before.
        written.push_back({batch.rbegin(), batch.rbegin() + 3});  // fewer commands than before
        written.push_back({});
    }
    IdxTest::ScratchDirectory dir("actionlog");
    const std::string path = dir.file("ActionLog_1.log");
    ActionLogWriter writer(path);
    writer.header(Stream());
    for (size_t b = 0; b < written.size(); ++b) {
        writer.batch(written[b]);
        // Batch 4 is the short one of shift 5, so this object stands between it and an empty
        // batch. The reader must pass over it and still give the empty batch as number 5.
        if (b == 4) writer.object(Stream());  // an object of another class between batches
    }
    writer.end();
    ASSERT_TRUE(writer.status().IsSuccess()) << writer.status().AsString();

    // What the vector passed to ReadNext holds: the batch read before, with its first command
    // replaced; three messages that are no commands at all; or nothing.
    enum class HandBack { Spent, Foreign, Nothing };
    for (bool readAhead : {false, true}) {
        for (HandBack handBack : {HandBack::Spent, HandBack::Foreign, HandBack::Nothing}) {
            SCOPED_TRACE(std::string(readAhead ? "reading ahead, " : "") +
                         (handBack == HandBack::Spent ? "spent" : handBack == HandBack::Foreign ? "foreign" : "nothing"));
            ActionLogReader reader;
            ASSERT_TRUE(reader.Open(path).IsSuccess());
            if (readAhead) reader.ReadAhead();
            // Declared outside the loop on purpose: the vector filled by one ReadNext goes into
            // the next one, which is how a spent batch gets back to the reader.
            std::vector<KeskMessageBase> commands;
            for (size_t b = 0; b < written.size(); ++b) {
                // Three messages of another class replace whatever was read. They must neither
                // remain in the next batch nor leave fields behind in its commands, even where
                // that batch is empty.
                if (handBack == HandBack::Foreign) commands.assign(3, Stream());
                if (handBack == HandBack::Nothing) commands.clear();
                ActionLogReader::Next what;
                ASSERT_TRUE(reader.ReadNext(what, commands).IsSuccess());
                ASSERT_EQ(ActionLogReader::Next::Batch, what);
                ASSERT_EQ(written[b].size(), commands.size()) << "batch " << b;
                for (size_t i = 0; i < commands.size(); ++i) {
                    EXPECT_TRUE(commands[i] == written[b][i]) << "batch " << b << " command " << i << ": "
                                                              << commands[i].AsString();
                }
                // The player edits commands in place before it hands them back.
                if (!commands.empty()) commands[0] = MakeCommandOfType(8);
            }
            ActionLogReader::Next what;
            ASSERT_TRUE(reader.ReadNext(what, commands).IsSuccess());
            EXPECT_EQ(ActionLogReader::Next::End, what);
            EXPECT_TRUE(commands.empty());
        }
    }
}

TEST(ActionLogTest, ReaderStopsAtTheEndObject) {
    IdxTest::ScratchDirectory dir("actionlog");
    const std::string path = dir.file("ActionLog_1.log");
    ActionLogWriter writer(path);
    // Writes the end object by hand through object(), so that the log stays open and another batch
    // can follow it.
    writer.header(Stream()).batch({MakeCommandOfType(1)}).object(KeskMessageBase(ActionLogFormat::kEndClassHash));
    // Closed with finish(), which adds no end object, so the one in the middle is the only one in
    // the log.
    writer.batch({MakeCommandOfType(5)}).finish();  // after the end: never played
    ASSERT_TRUE(writer.status().IsSuccess());

    ActionLogReader reader;
    ASSERT_TRUE(reader.Open(path).IsSuccess());
    ActionLogReader::Next what;
    std::vector<KeskMessageBase> commands;
    ASSERT_TRUE(reader.ReadNext(what, commands).IsSuccess());
    EXPECT_EQ(ActionLogReader::Next::Batch, what);
    // The end must hold on the second read too: a reader that simply went on would hand out the
    // batch behind the end object. The vector still holds a command from the first batch, so it
    // has to be emptied.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(reader.ReadNext(what, commands).IsSuccess());
        EXPECT_EQ(ActionLogReader::Next::End, what);
        EXPECT_TRUE(commands.empty());
    }
}

// ---- damaged logs ----

struct Damage {
    // Not only a label for the trace: the test compares it with "empty batch" to choose the
    // batches it expects, so renaming that case changes what is checked.
    const char* what;
    // Writes the log (w is open on the file) and may damage the file afterwards.
    std::function<void(ActionLogWriter& w, const std::string& path)> make;
    int errNo;                  // 0: the log reads fine
    std::string textPattern;    // the error text; "%s" stands for the path
    size_t validBatches;        // batches handed out before the failure (or in all)
};

// Nearly all cases write A first and B second, and the test expects them in that order. A has two
// commands and B one, so a mix-up already shows in the sizes.
const std::vector<KeskMessageBase> kBatchA{MakeCommandOfType(1), MakeDeleteByPath("/a")};
const std::vector<KeskMessageBase> kBatchB{MakeDeleteByPath("/b")};

// A batch whose one command carries metadata with a security text.
const std::vector<KeskMessageBase> kBatchWithMetadata = [] {
    FSItemSpec file;
    file.path = "/m";
    MetadataSpec metadata;
    // Two damage cases search the payload for this exact text to find the bytes to change, so they
    // must be changed together with it.
    metadata.securityText = "S-1-5-21-7:A:rwx";
    // The payload carries this number as the text "420", which another damage case looks for.
    metadata.fileAttributes = 420;
    return std::vector<KeskMessageBase>{MakeAddItem(file, &metadata)};
}();

// Rewrites the payload of the object at offset by change (which keeps its size) and gives the object
// the CRC of its new payload: damage that only the decode of the payload itself can find.
void DamageWholeObject(const std::string& path, uint64_t offset, const std::function<void(std::string&)>& change) {
    // Works on the file as a whole: reads it, changes one object in memory and writes everything
    // back. The log must already be closed by the writer, and no later object moves because the
    // payload keeps its size.
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Reads four bytes with the lowest first, whatever the byte order of the machine: the bytes 10
    // 01 00 00 (hex) give 0x110, which is 272.
    auto wordAt = [&](uint64_t at) {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        return value;
    };
    // An object starts with three words of four bytes: the class hash at 0, the payload length at
    // 4 and the CRC at 8. The payload follows at 12.
    const uint64_t payloadAt = offset + 12;
    std::string payload = bytes.substr(payloadAt, wordAt(offset + 4));
    const size_t size = payload.size();
    change(payload);
    // Another size would contradict the stored length and shift the objects behind. The assertion
    // returns from this function before the file is written, so the log then stays as it was.
    ASSERT_EQ(payload.size(), size);
    KeskCRC32 crc;
    crc.UpdateCRC32(payload.data(), payload.size());
    // The CRC covers the payload alone and is stored lowest byte first, matching wordAt. Without
    // this step the reader would already stop at the CRC and never reach the malformed field.
    for (int i = 0; i < 4; ++i) bytes[offset + 8 + i] = static_cast<char>(crc.GetCRC32() >> (8 * i));
    bytes.replace(payloadAt, size, payload);
    // The temporary stream is destroyed at the end of this statement, so the bytes are in the file
    // before the log is read.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The byte before text in payload: the text's length, the field's kind before that.
size_t ByteBefore(const std::string& payload, const std::string& text) {
    const size_t at = payload.find(text);
    // Two bytes must stand before the text, as callers reach for its length at at - 1 and for the
    // kind at at - 2. A text found at 2 puts these at 1 and 0.
    if (at == std::string::npos || at < 2) {
        ADD_FAILURE() << "no text [" << text << "] to damage";
        return 0;
    }
    return at - 1;
}

// The cases capture by copy because their functions run only after this one has returned. Object
// offsets count the header as 0, the first batch as 1, the second as 2 and the end object as 3.
std::vector<Damage> Damages() {
    const KeskMessageBase stream = Stream();
    const std::string headerError = "XML file read error for path [%s]";
    return {
        {"no end object", [=](ActionLogWriter& w, const std::string&) { w.header(stream).batch(kBatchA).batch(kBatchB).finish(); },
         1001, "xml returned err code 2", 2},
        {"wrong first tag", [=](ActionLogWriter& w, const std::string&) { w.batch(kBatchA).header(stream).end(); },
         22, headerError, 0},
        {"foreign first object", [=](ActionLogWriter& w, const std::string&) { w.object(stream).header(stream).end(); },
         22, headerError, 0},
        {"header without stream information",
         [=](ActionLogWriter& w, const std::string&) { w.headerWithoutStreamInfo().batch(kBatchA).end(); }, 22, headerError, 0},
        {"file header only", [=](ActionLogWriter& w, const std::string& path) {
             w.header(stream).finish();
             // TruncateFile takes the number of bytes to cut from the end, not the size to keep.
             // Cutting all but kFileHeaderSize leaves the file header with no object behind it.
             ActionLogWriter::TruncateFile(path, w.GetSize() - KeskMessageBaseFileHandler::kFileHeaderSize);
         }, 22, headerError, 0},
        {"empty file", [=](ActionLogWriter& w, const std::string& path) {
             w.header(stream).finish();
             // Cuts the whole size. With no file header left the refusal is the "not an action
             // log" one, as for a damaged file header, and not the header error of the case above.
             ActionLogWriter::TruncateFile(path, w.GetSize());
         }, 22, "File [%s] is not an action log", 0},
        {"truncated last object", [=](ActionLogWriter& w, const std::string& path) {
             w.header(stream).batch(kBatchA).batch(kBatchB).end();
             // One missing byte breaks only the end object, so both batches are still handed out
             // before the failure.
             ActionLogWriter::TruncateFile(path, 1);
         }, 1001, "xml returned err code 61", 2},
        {"truncated inside a batch", [=](ActionLogWriter& w, const std::string& path) {
             w.header(stream).batch(kBatchA).batch(kBatchB).end();
             // Keeps 14 bytes of the second batch: its 12-byte object header and two bytes of
             // payload. Only the first batch is whole.
             ActionLogWriter::TruncateFile(path, w.GetSize() - w.GetObjectOffsets()[2] - 14);
         }, 1001, "xml returned err code 61", 1},
        {"truncated inside an object header", [=](ActionLogWriter& w, const std::string& path) {
             w.header(stream).batch(kBatchA).batch(kBatchB).end();
             // Keeps 5 of the 12 header bytes of the end object, so the cut falls inside its
             // length word; both batches before it are whole.
             ActionLogWriter::TruncateFile(path, w.GetSize() - w.GetObjectOffsets()[3] - 5);
         }, 1001, "xml returned err code 61", 2},
        {"flipped byte in a batch payload", [=](ActionLogWriter& w, const std::string& path) {
             w.header(stream).batch(kBatchA).batch(kBatchB).end();
             // Hits the fourth payload byte of the first batch. The CRC no longer fits, so not
             // even the commands before that byte may be handed out.
             ActionLogWriter::FlipByte(path, w.GetObjectOffsets()[1] + 12 + 3);
         }, 1001, "xml returned err code 22", 0},
        {"flipped byte in a batch length", [=](ActionLogWriter& w, const std::string& path) {
             w.header(stream).batch(kBatchA).batch(kBatchB).end();
             // The length word lies at 4 to 7, lowest byte first. The huge length runs past the
             // end of the file, yet the answer must be 22 for damage and not the 61 of a cut log.
             ActionLogWriter::FlipByte(path, w.GetObjectOffsets()[2] + 7);  // top byte: gigabytes
         }, 1001, "xml returned err code 22", 1},
        {"flipped byte in a class hash", [=](ActionLogWriter& w, const std::string& path) {
             w.header(stream).batch(kBatchA).batch(kBatchB).end();
             // The hash is outside the CRC, which covers the payload only. The object must still
             // be refused and not passed over like the foreign objects in the last case.
             ActionLogWriter::FlipByte(path, w.GetObjectOffsets()[2] + 1);
         }, 1001, "xml returned err code 22", 1},
        {"flipped byte in the CRC of the end object", [=](ActionLogWriter& w, const std::string& path) {
             w.header(stream).batch(kBatchA).batch(kBatchB).end();
             // Byte 8 is the first of the CRC. The end object counts only when it is intact;
             // otherwise the log fails after both batches.
             ActionLogWriter::FlipByte(path, w.GetObjectOffsets()[3] + 8);
         }, 1001, "xml returned err code 22", 2},
        {"flipped byte in the header object", [=](ActionLogWriter& w, const std::string& path) {
             w.header(stream).batch(kBatchA).end();
             // Damage in the header object gives 22 with the header text, whereas damage in any
             // later object gives 1001.
             ActionLogWriter::FlipByte(path, w.GetObjectOffsets()[0] + 12 + 2);
         }, 22, headerError, 0},
        {"flipped byte in the file header", [=](ActionLogWriter& w, const std::string& path) {
             w.header(stream).batch(kBatchA).end();
             // Byte 1 is the second letter of the magic "KMOF", so the file is not recognised as
             // an action log at all.
             ActionLogWriter::FlipByte(path, 1);
         }, 22, "File [%s] is not an action log", 0},
        // A whole object whose metadata is malformed inside: a text longer than its object, a
        // field of another kind than its class gives it, a sub-object announcing more fields than
        // it holds.
        {"metadata text running past its object", [=](ActionLogWriter& w, const std::string& path) {
             w.header(stream).batch(kBatchA).batch(kBatchWithMetadata).end();
             DamageWholeObject(path, w.GetObjectOffsets()[2], [](std::string& payload) {
                 // The length byte now announces 127 bytes for a text of 16.
                 payload[ByteBefore(payload, "S-1-5-21-7:A:rwx")] = 0x7f;
             });
         }, 1001, "xml returned err code 22", 1},
        {"metadata text of the wrong kind", [=](ActionLogWriter& w, const std::string& path) {
             w.header(stream).batch(kBatchA).batch(kBatchWithMetadata).end();
             DamageWholeObject(path, w.GetObjectOffsets()[2], [](std::string& payload) {
                 // The kind stands one byte before the length. Only the kind changes, so the sizes
                 // still add up and just the comparison with the class can find it.
                 payload[ByteBefore(payload, "S-1-5-21-7:A:rwx") - 1] = static_cast<char>(KeskFieldKind::ListInt64);
             });
         }, 1001, "xml returned err code 22", 1},
        {"metadata attributes announcing more fields", [=](ActionLogWriter& w, const std::string& path) {
             w.header(stream).batch(kBatchA).batch(kBatchWithMetadata).end();
             DamageWholeObject(path, w.GetObjectOffsets()[2], [](std::string& payload) {
                 // The attributes object: its class hash, its field count (1), then the text "420".
                 const size_t text = payload.find("420");
                 ASSERT_NE(text, std::string::npos);
                 // Makes sure that the byte four before the text really is the field count. If the
                 // layout ever changes, the case fails here instead of altering some other byte.
                 ASSERT_EQ(payload[text - 4], 1);
                 payload[text - 4] = 2;
             });
         }, 1001, "xml returned err code 22", 1},
        {"empty batch", [=](ActionLogWriter& w, const std::string&) { w.header(stream).batch({}).batch(kBatchB).end(); },
         0, "", 2},
        {"foreign objects between batches", [=](ActionLogWriter& w, const std::string&) {
             // None of these objects is a batch or the end, not even the lone command or the
             // second header object, so the reader passes over them and gives exactly two batches.
             w.header(stream).object(stream).batch(kBatchA).object(KeskMessageBase(ActionLogFormat::kHeaderClassHash))
                 .object(MakeCommandOfType(0)).batch(kBatchB).end();
         }, 0, "", 2},
    };
}

// Replaces the first "%s" only and returns a pattern without one unchanged, as the texts of the
// 1001 errors are.
std::string Expand(const std::string& pattern, const std::string& path) {
    std::string text = pattern;
    size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, path);
    return text;
}

TEST(ActionLogTest, DamagedLogsAreRefusedAndNothingPastTheDamageIsRead) {
    for (const Damage& d : Damages()) {
        SCOPED_TRACE(d.what);
        // A new directory for each case, so the same file name can be used again without the log
        // of the case before.
        IdxTest::ScratchDirectory dir("actionlog");
        const std::string path = dir.file("ActionLog_1.log");
        ActionLogWriter writer(path);
        d.make(writer, path);
        ASSERT_TRUE(writer.status().IsSuccess()) << writer.status().AsString();

        ActionLogContents contents;
        KeskError err = ReadActionLog(path, contents);
        EXPECT_EQ(d.errNo, err.GetErrNo()) << err.AsString();
        if (d.errNo != 0) {
            EXPECT_EQ(Expand(d.textPattern, path), err.GetText());
        }
        // A failure must never look like a finished log, even when every batch was handed out, as
        // with the log that lacks its end object.
        EXPECT_EQ(d.errNo == 0, contents.reachedEnd);

        // Exactly the batches before the damage, each whole and as written.
        const std::vector<std::vector<KeskMessageBase>> written{kBatchA, kBatchB};
        // Stops the case on a wrong count, since written has only two entries and the loop below
        // indexes it by batch.
        ASSERT_EQ(d.validBatches, contents.batches.size());
        for (size_t b = 0; b < contents.batches.size(); ++b) {
            // In the case named "empty batch" the first batch has no commands and the second is B;
            // all others give A and then B. The metadata batch never appears here because it is
            // always the damaged one.
            const std::vector<KeskMessageBase>& expected =
                (std::string(d.what) == "empty batch") ? (b == 0 ? std::vector<KeskMessageBase>{} : kBatchB) : written[b];
            ASSERT_EQ(expected.size(), contents.batches[b].size()) << "batch " << b;
            for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(contents.batches[b][i] == expected[i]);
        }
    }
}

TEST(ActionLogTest, AFailureIsFinal) {
    IdxTest::ScratchDirectory dir("actionlog");
    const std::string path = dir.file("ActionLog_1.log");
    ActionLogWriter writer(path);
    writer.header(Stream()).batch(kBatchA).batch(kBatchB).end();
    // Damages the second payload byte of batch A and leaves batch B intact, so a reader that
    // carried on at the next object would find a good batch.
    ASSERT_TRUE(ActionLogWriter::FlipByte(path, writer.GetObjectOffsets()[1] + 12 + 1).IsSuccess());

    ActionLogReader reader;
    ASSERT_TRUE(reader.Open(path).IsSuccess());
    ActionLogReader::Next what;
    std::vector<KeskMessageBase> commands;
    // The first read meets the damage; the other two must repeat the same error instead of moving
    // on or reporting the end.
    for (int i = 0; i < 3; ++i) {
        KeskError err = reader.ReadNext(what, commands);
        EXPECT_EQ(1001, err.GetErrNo());
        EXPECT_TRUE(commands.empty());  // batch B lies beyond the damage and is never handed out
    }
}

TEST(ActionLogTest, ValidatorErrors) {
    IdxTest::ScratchDirectory dir("actionlog");
    // Starts as true, so the false expected below must have been set by the validator although it
    // also returns an error.
    bool isLog = true;
    KeskError err = ActionLogValidator::IsActionLogFile(dir.file("missing.log"), isLog);
    // 2 is the system's error number for a file that does not exist.
    EXPECT_EQ(2, err.GetErrNo());
    EXPECT_FALSE(isLog);

    isLog = true;
    err = ActionLogValidator::IsActionLogFile(dir.path(), isLog);  // a directory cannot be read
    EXPECT_TRUE(err.IsError());
    EXPECT_FALSE(isLog);
}

TEST(ActionLogTest, WriterReportsFailures) {
    IdxTest::ScratchDirectory dir("actionlog");
    ActionLogWriter writer(dir.file("no/such/dir/ActionLog_1.log"));
    // Both calls run on a log that could not be created. They must do no harm, and the status must
    // still tell the error of the opening.
    writer.header(Stream()).end();
    EXPECT_EQ(2, writer.status().GetErrNo());

    ActionLogWriter unopened;
    EXPECT_TRUE(unopened.WriteHeader(Stream()).IsError());
    // Starts as true to show that CloseLog sets it. Closing a writer that has no log open is no
    // error, but it reports that nothing was closed.
    bool closed = true;
    EXPECT_TRUE(unopened.CloseLog(closed).IsSuccess());
    EXPECT_FALSE(closed);
}

}  // namespace
