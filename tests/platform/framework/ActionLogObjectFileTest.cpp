// The object files under action logs: stable offsets that Seek reads back, appending, objects
// visible to another reader as soon as they are written, and lengths that are checked before
// anything is allocated.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "framework/ActionLogCommands.h"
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
