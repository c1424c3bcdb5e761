// The object GUID playback derives for an item's path: the same GUID (text and bytes) the path
// gives anywhere else, whichever answers the player kept from the paths asked before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/IdxUtils.h"
#include "playback/FSItemRecords.h"

namespace I2 {
namespace {

TEST(FSItemRecords, ObjectGuidOfEveryPathInTurnIsItsOwn) {
    struct Ask {
        const char* path;
        bool caseSensitive;
        char delimiter;
    };
    // Paths asked one after another, as playback asks them (an item, then its folder) and across
    // the answers kept: the same path again, the one before it, the same text under another case
    // rule or delimiter, and a path that reads the same once its trailing delimiter is dropped.
    const std::vector<Ask> asks = {
        {"/data/Report.txt", true, '/'},   {"/data", true, '/'},
        {"/data/Report.txt", true, '/'},   {"/data", true, '/'},
        {"/data/Report.txt", false, '/'},  {"/data/Report.txt", true, '/'},
        {"/data/Report.txt", true, '\\'},  {"/data/", true, '/'},
        {"/data", true, '/'},              {"/", true, '/'},
        {"C:\\Users\\Ann", false, '\\'},   {"C:\\Users", false, '\\'},
        {"C:\\Users\\Ann", false, '\\'},   {"C:\\users\\ann", true, '\\'},
        {"/data/report.txt", true, '/'},   {"/data/Report.txt", false, '/'},
    };
    for (size_t i = 0; i < asks.size(); ++i) {
        const Ask& ask = asks[i];
        SCOPED_TRACE(std::to_string(i) + ": " + ask.path);
        std::string expected;
        Utils::GetObjectGuid(ask.path, !ask.caseSensitive, ask.delimiter, expected);
        // Every other ask wants the bytes too; asking twice would change what is kept.
        if (i % 2 == 0) {
            std::string bytes = "stale";
            EXPECT_EQ(FSItemRecords::ObjectGuidOf(ask.path, ask.caseSensitive, ask.delimiter, &bytes), expected);
            EXPECT_EQ(bytes, FSItemRecords::GuidBytes(expected));
        } else {
            EXPECT_EQ(FSItemRecords::ObjectGuidOf(ask.path, ask.caseSensitive, ask.delimiter), expected);
        }
    }
}

}  // namespace
}  // namespace I2
