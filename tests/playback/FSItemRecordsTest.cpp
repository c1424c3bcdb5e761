// The object GUID playback derives for an item's path: the same GUID (text and bytes) the path
// gives anywhere else, whichever answers the player kept from the paths asked before. The version
// record of an item: the same whether made afresh or over the record of the item before.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/IdxUtils.h"
#include "framework/ActionLogCommands.h"
#include "playback/FSItemRecords.h"

namespace I2 {
namespace {

TEST(FSItemRecords, ObjectGuidOfEveryPathInTurnIsItsOwn) {
    struct Ask {
        const char* path;
        bool caseSensitive;
        char delimiter;
        bool bytesOnly = false;  // as an item's add asks: its bytes, without the text
    };
    // Paths asked one after another, as playback asks them (an item, then its folder) and across
    // the answers kept: the same path again, the one before it, the same text under another case
    // rule or delimiter, a path that reads the same once its trailing delimiter is dropped, and the
    // text of a path whose bytes alone were asked before.
    const std::vector<Ask> asks = {
        {"/data/Report.txt", true, '/'},   {"/data", true, '/'},
        {"/data/Report.txt", true, '/'},   {"/data", true, '/'},
        {"/data/Report.txt", false, '/'},  {"/data/Report.txt", true, '/'},
        {"/data/Report.txt", true, '\\'},  {"/data/", true, '/'},
        {"/data", true, '/'},              {"/", true, '/'},
        {"C:\\Users\\Ann", false, '\\'},   {"C:\\Users", false, '\\'},
        {"C:\\Users\\Ann", false, '\\'},   {"C:\\users\\ann", true, '\\'},
        {"/data/report.txt", true, '/'},   {"/data/Report.txt", false, '/'},
        {"/data/New", true, '/', true},    {"/data/New", true, '/'},
        {"/data", true, '/', true},        {"/data/New", false, '/', true},
        {"/data", true, '/'},              {"/data/New", false, '/'},
    };
    for (size_t i = 0; i < asks.size(); ++i) {
        const Ask& ask = asks[i];
        SCOPED_TRACE(std::to_string(i) + ": " + ask.path);
        std::string expected;
        Utils::GetObjectGuid(ask.path, !ask.caseSensitive, ask.delimiter, expected);
        // Every other ask wants the bytes too; asking twice would change what is kept.
        if (ask.bytesOnly) {
            std::string bytes = "stale";
            FSItemRecords::ObjectGuidBytesOf(ask.path, ask.caseSensitive, ask.delimiter, bytes);
            EXPECT_EQ(bytes, FSItemRecords::GuidBytes(expected));
        } else if (i % 2 == 0) {
            std::string bytes = "stale";
            EXPECT_EQ(FSItemRecords::ObjectGuidOf(ask.path, ask.caseSensitive, ask.delimiter, &bytes), expected);
            EXPECT_EQ(bytes, FSItemRecords::GuidBytes(expected));
        } else {
            EXPECT_EQ(FSItemRecords::ObjectGuidOf(ask.path, ask.caseSensitive, ask.delimiter), expected);
        }
    }
}

auto FieldsOf(const FSVersionItem& v) {
    return std::tie(v.versionGuid, v.offset, v.appSize, v.diskSize, v.mtime, v.ctime, v.flags, v.idxFlags,
                    v.backupTime, v.metadata, v.stubDataGuid, v.stubType);
}

// Playback makes each item's record over the one of the item before: whatever that item had (a
// prefixed version GUID, a stub's data GUID and kind, an ACL-only flag, metadata, a size past 32
// bits) and this one has not, this one's record does not show.
TEST(FSItemRecords, AVersionRecordMadeOverAnotherIsTheItemsOwn) {
    namespace Cmd = ActionLogCommands;
    Cmd::FSItemSpec rich;
    rich.path = "/d/stub";
    rich.appSize = int64_t{5} << 32;
    rich.modTime = 1700000100;
    rich.backupTime = 1700000000;
    rich.offset = 77;
    rich.flags = 0x200;
    rich.versionGuid = "trox_00112233445566778899aabbccddeeff";
    rich.changeTime = 1700000050;
    rich.dataGuid = "ffeeddccbbaa99887766554433221100";
    rich.stubType = 3000;
    rich.aclOnly = true;
    Cmd::FSItemSpec plain;
    plain.path = "/d/f";
    plain.appSize = 10;
    plain.modTime = 1700000200;
    plain.backupTime = 1700000000;
    Cmd::MetadataSpec metadataSpec;
    metadataSpec.securityText = "S-1-5-32-544:A:rwx";
    const KeskMessageBase metadata = Cmd::MakeMetadata(metadataSpec);

    struct Case {
        const Cmd::FSItemSpec* spec;
        const KeskMessageBase* metadata;
    };
    const Case cases[] = {{&rich, &metadata}, {&plain, nullptr}, {&rich, nullptr}, {&plain, &metadata}, {&plain, nullptr}};
    FSVersionItem reused;
    FSVersionItem readFirst;  // its GUID read before the rest, as playback reads it
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Indexing::FSItem item(Cmd::MakeFSItem(*cases[i].spec));
        const FSVersionItem fresh = FSItemRecords::MakeVersionItem(item, cases[i].metadata);
        FSItemRecords::MakeVersionItem(item, cases[i].metadata, reused);
        EXPECT_TRUE(FieldsOf(reused) == FieldsOf(fresh));
        EXPECT_EQ(reused.versionGuid, fresh.versionGuid);
        EXPECT_EQ(reused.metadata.empty(), cases[i].metadata == nullptr);
        const bool trox = FSItemRecords::ReadVersionGuid(item, readFirst.versionGuid);
        FSItemRecords::MakeVersionItemOfReadGuid(item, cases[i].metadata, trox, readFirst);
        EXPECT_TRUE(FieldsOf(readFirst) == FieldsOf(fresh));
    }
    // The first case is the record every field of which differs from a default one.
    const FSVersionItem first = FSItemRecords::MakeVersionItem(Indexing::FSItem(Cmd::MakeFSItem(rich)), &metadata);
    EXPECT_EQ(first.versionGuid.size(), 16u);
    EXPECT_EQ(first.stubDataGuid.size(), 16u);
    EXPECT_NE(first.idxFlags, 0);
}

}  // namespace
}  // namespace I2
