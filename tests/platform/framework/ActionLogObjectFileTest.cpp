// The object files under action logs: stable offsets that Seek reads back, appending, objects
// visible to another reader as soon as they are written, and lengths that are checked before
// anything is allocated.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/KeskCRC32.h"
#include "framework/ActionLogCommands.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/IndexingMessages.h"
#include "messages/KeskMessageBaseFileHandler.h"
#include "support/ActionLogFixture.h"

namespace {

using namespace I2::ActionLogCommands;
using Handler = KeskMessageBaseFileHandler;

KeskMessageBase Numbered(int i) {
    FSItemSpec spec;
    spec.path = "/data/file" + std::to_string(i) + std::string(static_cast<size_t>(i) * 7, 'x');
    spec.appSize = i;
    return MakeFSItem(spec);
}

int Read(Handler& h, std::unique_ptr<KeskMessageBase>& out) {
    KeskMessageBase* raw = nullptr;
    int status = h.GetObjectFromFile(raw);
    out.reset(raw);
    return status;
}

TEST(ActionLogObjectFileTest, SeekToTheRunningSumOfWrittenBytesReadsThatObject) {
    IdxTest::ScratchDirectory dir("objectfile");
    const std::string path = dir.file("hlinkpathcache");
    Handler writer;
    ASSERT_TRUE(writer.Open(path, "wb").IsSuccess());
    Handler reader;  // a second open of the same path, while the writer still holds it
    ASSERT_TRUE(reader.Open(path, "rb").IsSuccess());

    std::vector<uint64_t> offsets;
    uint64_t offset = 0;
    for (int i = 0; i < 5; ++i) {
        uint32_t bytes = 0;
        ASSERT_EQ(0, writer.AddObjectToFile(Numbered(i), bytes));
        offsets.push_back(offset);
        offset += bytes;
        EXPECT_EQ(offset, writer.Tell());

        // Readable at once, with no flush or close in between.
        ASSERT_TRUE(reader.Seek(offsets.back()).IsSuccess());
        std::unique_ptr<KeskMessageBase> got;
        ASSERT_EQ(0, Read(reader, got));
        EXPECT_TRUE(*got == Numbered(i));
    }
    for (int i : {3, 0, 4, 1}) {
        ASSERT_TRUE(reader.Seek(offsets[i]).IsSuccess());
        std::unique_ptr<KeskMessageBase> got;
        ASSERT_EQ(0, Read(reader, got));
        EXPECT_TRUE(*got == Numbered(i)) << i;
        EXPECT_EQ(got->getTagID(), Numbered(i).getTagID());
    }
    std::unique_ptr<KeskMessageBase> got;
    ASSERT_TRUE(reader.Seek(offset).IsSuccess());
    EXPECT_EQ(Handler::kEndOfFile, Read(reader, got));  // after the last object
    EXPECT_EQ(nullptr, got);
    EXPECT_EQ(22, reader.Seek(3).GetErrNo());             // inside the file header
    KeskMessageBase* raw = nullptr;
    EXPECT_EQ(Handler::kNotOpen, writer.GetObjectFromFile(raw));  // a writer does not read
}

// One message read into again and again, as the action-log reader does: every object comes out as
// a fresh read gives it, also after an object refused once its fields were read (its bytes run on
// past its last field), and after objects of other classes.
TEST(ActionLogObjectFileTest, ObjectsReadIntoOneMessageMatchFreshReads) {
    IdxTest::ScratchDirectory dir("objectfile");
    FSItemSpec big;
    big.path = "/data/" + std::string(200, 'p');
    big.versionGuid = "00112233445566778899aabbccddeeff";
    big.objectGuid = "0123456789abcdef0123456789abcdef";
    big.changeTime = 5;
    big.stubType = 3000;
    FSItemSpec small;
    small.path = "/d";
    const std::vector<KeskMessageBase> objects = {
        MakeAddItem(big), MakeAddItem(small), Numbered(3), MakeAddItem(big), MakeFSItem(small), Numbered(1),
    };
    // Each object alone in a file; the refused one is the big command with a byte after its end.
    auto fileOf = [&](const std::string& name, const std::string& payload, uint32_t classHash) {
        KeskCRC32 crc;
        crc.UpdateCRC32(payload.data(), payload.size());
        std::string bytes("KMOF\x01\0\0\0", 8);
        for (uint32_t value : {classHash, static_cast<uint32_t>(payload.size()), crc.GetCRC32()})
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
        std::ofstream(dir.file(name), std::ios::binary) << bytes << payload;
        return dir.file(name);
    };
    std::string refused;
    ASSERT_EQ(0, objects[0].SerializeBinary(refused));
    refused.push_back('\0');

    KeskMessageBase into;
    for (size_t i = 0; i < objects.size(); ++i) {
        SCOPED_TRACE(i);
        std::string payload;
        ASSERT_EQ(0, objects[i].SerializeBinary(payload));
        const std::string path = fileOf("object" + std::to_string(i), payload, objects[i].getTagID());
        Handler fresh;
        ASSERT_TRUE(fresh.Open(path, "rb").IsSuccess());
        std::unique_ptr<KeskMessageBase> expected;
        ASSERT_EQ(0, Read(fresh, expected));

        Handler damaged;
        ASSERT_TRUE(damaged.Open(fileOf("refused", refused, objects[0].getTagID()), "rb").IsSuccess());
        EXPECT_EQ(Handler::kBadData, damaged.GetObjectFromFile(into));

        Handler reused;
        ASSERT_TRUE(reused.Open(path, "rb").IsSuccess());
        ASSERT_EQ(0, reused.GetObjectFromFile(into)) << reused.GetLastError().AsString();
        EXPECT_TRUE(into == *expected) << into.AsString();
        EXPECT_EQ(into.getTagID(), expected->getTagID());
        std::string again;
        ASSERT_EQ(0, into.SerializeBinary(again));
        EXPECT_EQ(again, payload);
        EXPECT_EQ(Handler::kEndOfFile, reused.GetObjectFromFile(into));
    }
}

// What a decode into an older object does not store reads as unset, and a caller that sets it
// afterwards, as the player completes an item's GUIDs, reads back what it set and nothing older.
TEST(ActionLogObjectFileTest, FieldsLeftUnsetByAReadIntoAnOlderObjectReadAndWriteAsUnset) {
    IdxTest::ScratchDirectory dir("objectfile");
    FSItemSpec full;
    full.path = "/data/a-long-enough-path/file";
    full.objectGuid = "0123456789abcdef0123456789abcdef";
    full.versionGuid = "00112233445566778899aabbccddeeff";
    MetadataSpec metadata;
    metadata.securityText = "S-1-5-21-1:A:rwx;S-1-5-21-2:D:w";
    metadata.fileChangeTime = 7;
    FSItemSpec bare;
    bare.path = "/d";
    const std::string path = dir.file("objects");
    {
        Handler writer;
        ASSERT_TRUE(writer.Open(path, "wb").IsSuccess());
        uint32_t bytes = 0;
        ASSERT_EQ(0, writer.AddObjectToFile(MakeAddItem(full, &metadata), bytes));
        ASSERT_EQ(0, writer.AddObjectToFile(MakeAddItem(bare), bytes));
    }
    Handler reader;
    ASSERT_TRUE(reader.Open(path, "rb").IsSuccess());
    KeskMessageBase into;
    ASSERT_EQ(0, reader.GetObjectFromFile(into));
    ASSERT_EQ(0, reader.GetObjectFromFile(into));
    EXPECT_TRUE(into == MakeAddItem(bare)) << into.AsString();

    using Indexing::FSItem;
    Indexing::IdxItem::Ref item = Indexing::IdxCommand::Ref(into).edit(Indexing::IdxCommand::kItem);
    FSItem::Ref fsItem = item.edit(Indexing::IdxItem::kFsItem);
    EXPECT_FALSE(fsItem.has(FSItem::kObjectGuid));
    EXPECT_EQ("", fsItem.get(FSItem::kObjectGuid));
    EXPECT_FALSE(item.has(Indexing::IdxItem::kMetadata));
    fsItem.set(FSItem::kObjectGuid, "ab");
    EXPECT_EQ("ab", fsItem.get(FSItem::kObjectGuid));
    fsItem.set(FSItem::kVersionGuid, "cd");
    EXPECT_EQ("cd", fsItem.get(FSItem::kVersionGuid));
    // A sub-object opened for editing starts empty, not with what the older object held.
    EXPECT_TRUE(item.edit(Indexing::IdxItem::kMetadata).message().empty());
    EXPECT_FALSE(item.get(Indexing::IdxItem::kMetadata).has(IdxMetadata::IdxMetaData::kSecurity));
}

// Playback clears parts of each command it reads (a file's change time taken out of the item's
// metadata, metadata left empty dropped), and the next command is read into the same message. What
// was cleared reads as unset until then, opens empty when edited, and the next read holds exactly
// the next command, whatever parts the two have.
TEST(ActionLogObjectFileTest, PartsClearedFromAnObjectReadAreReadIntoAgainAsTheNextObjectHoldsThem) {
    using M = IdxMetadata::IdxMetaData;
    using Item = Indexing::IdxItem;
    IdxTest::ScratchDirectory dir("objectfile");
    FSItemSpec file;
    file.path = "/data/file";
    MetadataSpec timeAndSecurity;
    timeAndSecurity.fileChangeTime = 7;
    timeAndSecurity.securityText = "S-1-5-21-1:A:rwx";
    MetadataSpec timeOnly;
    timeOnly.fileChangeTime = 8;
    MetadataSpec linkOnly;
    linkOnly.linkTarget = "/data/target";
    MetadataSpec timeAndLink = linkOnly;
    timeAndLink.fileChangeTime = 9;
    struct Clear {
        const char* name;
        std::function<void(Item::Ref)> clear;
    };
    const Clear clears[] = {
        {"the indexing part", [](Item::Ref item) { item.edit(Item::kMetadata).clear(M::kIndexing); }},
        {"the whole metadata", [](Item::Ref item) { item.clear(Item::kMetadata); }},
    };
    const std::vector<KeskMessageBase> nexts = {
        MakeAddItem(file, &timeAndSecurity), MakeAddItem(file, &timeOnly), MakeAddItem(file, &linkOnly),
        MakeAddItem(file, &timeAndLink), MakeAddItem(file), MakeFSItem(file),
    };
    for (const Clear& clear : clears) {
        for (size_t next = 0; next < nexts.size(); ++next) {
            SCOPED_TRACE(std::string(clear.name) + ", next " + std::to_string(next));
            const std::string path = dir.file("objects");
            {
                Handler writer;
                ASSERT_TRUE(writer.Open(path, "wb").IsSuccess());
                uint32_t bytes = 0;
                ASSERT_EQ(0, writer.AddObjectToFile(MakeAddItem(file, &timeAndSecurity), bytes));
                ASSERT_EQ(0, writer.AddObjectToFile(nexts[next], bytes));
            }
            Handler reader;
            ASSERT_TRUE(reader.Open(path, "rb").IsSuccess());
            KeskMessageBase into;
            ASSERT_EQ(0, reader.GetObjectFromFile(into));
            Item::Ref item = Indexing::IdxCommand::Ref(into).edit(Indexing::IdxCommand::kItem);
            clear.clear(item);
            EXPECT_FALSE(item.get(Item::kMetadata).has(M::kIndexing));
            EXPECT_EQ(item.get(Item::kMetadata).get(M::kIndexing).get(IdxMetadata::IndexingMetadata::kFileChangeTime), 0);
            std::string cleared;
            ASSERT_EQ(0, into.SerializeBinary(cleared));
            KeskMessageBase expected = MakeAddItem(file, &timeAndSecurity);
            clear.clear(Indexing::IdxCommand::Ref(expected).edit(Indexing::IdxCommand::kItem));
            EXPECT_TRUE(into == expected) << into.AsString();
            std::string expectedBytes;
            ASSERT_EQ(0, expected.SerializeBinary(expectedBytes));
            EXPECT_EQ(cleared, expectedBytes);

            ASSERT_EQ(0, reader.GetObjectFromFile(into)) << reader.GetLastError().AsString();
            EXPECT_TRUE(into == nexts[next]) << into.AsString();
            std::string again;
            ASSERT_EQ(0, into.SerializeBinary(again));
            std::string written;
            ASSERT_EQ(0, nexts[next].SerializeBinary(written));
            EXPECT_EQ(again, written);
        }
    }
    // A cleared part opened for editing starts empty, not with what it held before.
    KeskMessageBase command = MakeAddItem(file, &timeAndLink);
    Item::Ref item = Indexing::IdxCommand::Ref(command).edit(Indexing::IdxCommand::kItem);
    item.edit(Item::kMetadata).clear(M::kIndexing);
    EXPECT_TRUE(item.edit(Item::kMetadata).edit(M::kIndexing).message().empty());
    EXPECT_EQ(item.get(Item::kMetadata).get(M::kIndexing).get(IdxMetadata::IndexingMetadata::kLinkTarget), "");
}

TEST(ActionLogObjectFileTest, AppendingKeepsOneFileHeader) {
    IdxTest::ScratchDirectory dir("objectfile");
    const std::string path = dir.file("deferred.log");
    for (int i = 0; i < 3; ++i) {
        Handler h;
        ASSERT_TRUE(h.Open(path, "ab").IsSuccess());
        uint32_t bytes = 0;
        ASSERT_EQ(0, h.AddObjectToFile(Numbered(i), bytes));
    }
    Handler h;
    ASSERT_TRUE(h.Open(path, "rb").IsSuccess());
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<KeskMessageBase> got;
        ASSERT_EQ(0, Read(h, got)) << h.GetLastError().AsString();
        EXPECT_TRUE(*got == Numbered(i));
    }
    std::unique_ptr<KeskMessageBase> got;
    EXPECT_EQ(Handler::kEndOfFile, Read(h, got));
}

// Frames built by hand: the reader must refuse each without trusting its numbers.
TEST(ActionLogObjectFileTest, ForgedFramesAreRefusedWithoutLargeAllocations) {
    std::string good;
    {
        IdxTest::ScratchDirectory dir("objectfile");
        Handler h;
        ASSERT_TRUE(h.Open(dir.file("f"), "wb").IsSuccess());
        uint32_t bytes = 0;
        ASSERT_EQ(0, h.AddObjectToFile(Numbered(1), bytes));
        h.Close();
        std::ifstream in(dir.file("f"), std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto withU32 = [&](size_t at, uint32_t value) {
        std::string bytes = good;
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
        return bytes;
    };
    struct Case {
        const char* what;
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"good", good, 0},
        {"length of 4 GiB", withU32(12, 0xFFFFFFF0u), Handler::kBadData},
        {"length just past the file", withU32(12, static_cast<uint32_t>(good.size() - 20 + 1)), Handler::kTruncated},
        {"length shorter than the payload", withU32(12, static_cast<uint32_t>(good.size() - 20 - 1)), Handler::kBadData},
        {"zero length", withU32(12, 0), Handler::kBadData},
        {"unknown class", withU32(8, 0x30abcdefu), Handler::kBadData},
        {"another registered class than the payload's", withU32(8, 0x30181deeu), Handler::kBadData},
        {"wrong CRC", withU32(16, 0), Handler::kBadData},
        {"bad magic", withU32(0, 0), Handler::kBadData},
        {"frame cut short", good.substr(0, 15), Handler::kTruncated},
        {"file header cut short", good.substr(0, 5), Handler::kTruncated},
        {"file header only", good.substr(0, 8), Handler::kEndOfFile},
        {"empty", std::string(), Handler::kEndOfFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Handler h;
        h.OpenMemory(c.bytes.data(), c.bytes.size());
        std::unique_ptr<KeskMessageBase> got;
        EXPECT_EQ(c.status, Read(h, got)) << h.GetLastError().AsString();
        EXPECT_EQ(c.status == 0, got != nullptr);
        if (c.status != 0 && c.status != Handler::kEndOfFile) {
            EXPECT_EQ(22, h.GetLastError().GetErrNo());
        }
    }
}

TEST(ActionLogObjectFileTest, ModeAndOpenErrors) {
    IdxTest::ScratchDirectory dir("objectfile");
    Handler h;
    EXPECT_EQ(2, h.Open(dir.file("missing"), "rb").GetErrNo());
    EXPECT_EQ(22, h.Open(dir.file("x"), "r+").GetErrNo());
    uint32_t bytes = 7;
    EXPECT_EQ(Handler::kNotOpen, h.AddObjectToFile(Numbered(0), bytes));
    EXPECT_EQ(0u, bytes);
    ASSERT_TRUE(h.Open(dir.file("x"), "wb").IsSuccess());
    EXPECT_TRUE(h.Seek(0).IsError());  // seeking is for readers
}

}  // namespace
