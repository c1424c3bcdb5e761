/*
 * Checks the helpers that turn paths, ids and numbers into stored or displayed text and back:
 * escaping, path splitting, mount matching, composite keys, MD5 digests, GUIDs, log file and
 * extent names. Most tests walk a table of inputs with their expected results, and where a helper
 * has an inverse the value is sent through both. Output variables are often filled beforehand with
 * a value that cannot be right, which shows whether a call wrote them or, after a refusal, left
 * them alone. The small helpers at the top restate the parser's escape rule independently of
 * EscapePath.
 */
#include "base/IdxUtils.h"
#include "base/KeskMD5.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

using namespace I2::Utils;

namespace {

// What the query parser does with an escaped text: "\x" reads as x.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Skips the backslash and lets the next character through as it is, so two backslashes
        // give one. The length test keeps a backslash at the very end from leading past the text.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

// True when every character of chars, '\' and '"' in escaped is itself escaped.
bool AllSpecialsEscaped(const std::string& escaped, const std::string& chars) {
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '\\') {
            // The backslash covers exactly one character, so in two backslashes followed by a
            // bracket the bracket counts as bare and the result is false.
            ++i;
            continue;
        }
        if (escaped[i] == '"' || chars.find(escaped[i]) != std::string::npos) return false;
    }
    return true;
}

std::string Hex(const KeskMD5::Digest& digest) {
    // 32 hexadecimal digits and the ending zero.
    char text[33];
    md5_bytes_to_str(digest.data(), text);
    return text;
}

}  // namespace

TEST(IdxUtils, EscapedPathsRoundTripThroughTheParsersRule) {
    const std::string chars = "(){},";
    const char* names[] = {
        "/plain/path",
        "/a (copy)/{x},y",
        "C:\\Users\\me\\",       // backslashes, trailing one included
        "\\",                   // the root of a backslash system
        "say \"hi\".txt",
        "\\\"(\\)",
        "end\\",
        "",
    };
    for (const char* name : names) {
        std::string escaped = EscapePath(name, chars);
        EXPECT_EQ(Unescape(escaped), name) << escaped;
        // The round trip alone would not notice a bracket left bare, because Unescape passes
        // ordinary characters through unchanged.
        EXPECT_TRUE(AllSpecialsEscaped(escaped, chars)) << escaped;
    }
    // Each bracket gets one backslash, the backslash becomes two, and the quote gets one of its
    // own, which makes three backslashes in a row before the quote.
    EXPECT_EQ(EscapePath("a(b)\\\"c", "(){},"), "a\\(b\\)\\\\\\\"c");
    EXPECT_EQ(EscapePath("a,b", ""), "a,b");  // only what was asked for, plus '\' and '"'
}

TEST(IdxUtils, FixPathAndSplitParentBaseName) {
    struct Case {
        const char* path;
        char delim;
        const char* fixed;
        const char* parent;
        const char* base;
    };
    // Trailing delimiters are dropped, but a root keeps its own: "/a/b//" becomes "/a/b", while
    // "//" becomes "/" and "C:\" stays. A root is its own parent with an empty base, and a name
    // without a delimiter has an empty parent.
    const Case cases[] = {
        {"/a/b", '/', "/a/b", "/a", "b"},
        {"/a/b/", '/', "/a/b", "/a", "b"},
        {"/a/b//", '/', "/a/b", "/a", "b"},
        {"/a", '/', "/a", "/", "a"},
        {"/", '/', "/", "/", ""},
        {"//", '/', "/", "/", ""},
        {"a", '/', "a", "", "a"},
        {"", '/', "", "", ""},
        {"C:\\dir\\file", '\\', "C:\\dir\\file", "C:\\dir", "file"},
        {"C:\\dir\\", '\\', "C:\\dir", "C:\\", "dir"},
        {"C:\\", '\\', "C:\\", "C:\\", ""},
        {"\\", '\\', "\\", "\\", ""},
        {"\\srv\\share", '\\', "\\srv\\share", "\\srv", "share"},
        {"/a\\b", '/', "/a\\b", "/", "a\\b"},  // only the given delimiter separates
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FixPath(c.path, c.delim), c.fixed);
        // Filled with a text no case expects, so that an output the call fails to set, even to
        // empty, shows up.
        std::string parent = "stale", base = "stale";
        SplitParentBaseName(c.path, c.delim, parent, base);
        EXPECT_EQ(parent, c.parent);
        EXPECT_EQ(base, c.base);
    }
}

TEST(IdxUtils, RelevantMountPaths) {
    struct Case {
        const char* path;
        const char* mount;
        char delim;
        bool caseSensitive;
        bool relevant;
        bool below;
    };
    // A mount is relevant when it equals the path, lies above it or lies below it, compared by
    // whole components. The last column is true only when the mount lies strictly below the path.
    const Case cases[] = {
        {"/data", "/data/mnt1", '/', true, true, true},    // mount below the browsed path
        {"/data/mnt1/x", "/data/mnt1", '/', true, true, false},
        {"/data/mnt1/", "/data/mnt1", '/', true, true, false},  // same path
        {"/data/mnt10", "/data/mnt1", '/', true, false, false},  // a prefix, not a component
        {"/data/mnt1", "/data/mnt10", '/', true, false, false},
        {"/", "/data", '/', true, true, true},
        {"/Data", "/data/m", '/', true, false, false},
        {"/Data", "/data/m", '/', false, true, true},
        {"C:\\", "C:\\mnt", '\\', false, true, true},
        {"/other", "/data", '/', true, false, false},
        {"", "/data", '/', true, false, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of what is expected, so the call has to write it even when it
        // returns false.
        bool below = !c.below;
        EXPECT_EQ(IsRelevantMountPath(c.path, c.mount, c.delim, c.caseSensitive, below), c.relevant)
            << c.path << " ~ " << c.mount;
        EXPECT_EQ(below, c.below) << c.path << " ~ " << c.mount;
    }
}

TEST(IdxUtils, CompositeKeysRoundTrip) {
    EXPECT_EQ(FormBackupSetAndDbName("Group1", "Db_2"), "Group1:Db_2");
    EXPECT_EQ(MangleViewComponentId("volview", "12"), "volview*12");
    std::string view, component;
    ASSERT_TRUE(DemangleViewComponent("volview*12", view, component).IsSuccess());
    EXPECT_EQ(view, "volview");
    EXPECT_EQ(component, "12");
    EXPECT_EQ(DemangleViewComponent("noseparator", view, component).GetErrNo(), 22);

    std::string stream, v, c;
    // The view holds a '*' itself and must still come back whole between the stream and the
    // component.
    ASSERT_TRUE(DeMangleStreamId(MangleStreamId("stream 7", "live*view", "3"), stream, v, c).IsSuccess());
    EXPECT_EQ(stream, "stream 7");
    EXPECT_EQ(v, "live*view");
    EXPECT_EQ(c, "3");
    // Three empty parts make a valid id, whereas "one*star" below has too few separators and is
    // refused.
    ASSERT_TRUE(DeMangleStreamId(MangleStreamId("", "", ""), stream, v, c).IsSuccess());
    EXPECT_EQ(stream + v + c, "");
    EXPECT_EQ(DeMangleStreamId("one*star", stream, v, c).GetErrNo(), 22);
}

TEST(IdxUtils, Md5TextRoundTripAndRejectedLengths) {
    EXPECT_EQ(Hex(KeskMD5::Of("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Hex(KeskMD5::Of("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Hex(KeskMD5::Of("12345678901234567890123456789012345678901234567890123456789012345678901234567890")),
              "57edf4a22be3c955ac49da2e2107b67a");

    // A text given in pieces hashes as given whole, however its pieces fall across the 64-byte
    // blocks and whatever its length leaves for the padding (55, 56 and 64 bytes end a block).
    std::string text200;
    for (int i = 0; i < 200; ++i) text200.push_back(static_cast<char>('a' + i % 26));
    // Padding adds at least one byte and an 8-byte length. So 55 bytes just fit one block (55 + 1
    // + 8 = 64) and 119 just fit two (128), while 56 and 120 each need a further block.
    for (size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 200}) {
        const std::string_view whole(text200.data(), length);
        for (size_t piece : {1, 7, 63, 64, 100}) {
            KeskMD5 md5;
            // The last piece is cut to what is left: 65 bytes in pieces of 7 are nine full pieces
            // and one of 2. For length 0 the loop does not run, so Final is called without a
            // single Update.
            for (size_t at = 0; at < length; at += piece) md5.Update(whole.data() + at, std::min(piece, length - at));
            EXPECT_EQ(Hex(md5.Final()), Hex(KeskMD5::Of(whole))) << length << " in pieces of " << piece;
        }
    }
    // Lengths whose padding takes a block of its own, against digests computed elsewhere.
    EXPECT_EQ(Hex(KeskMD5::Of(std::string_view(text200.data(), 56))), "31fcfb5165169eb55898e7e4cf34d19a");
    EXPECT_EQ(Hex(KeskMD5::Of(std::string_view(text200.data(), 120))), "62af9b597a9f55e16ab2b897387fc052");

    unsigned char bytes[16];
    // Gives 0x01, 0x12, 0x23 and so on, with two different digits in each byte so that swapped
    // halves would show. The last one, 15 * 17 + 1 = 256, becomes 0x00 in the cast.
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i * 17 + 1);
    char text[33];
    md5_bytes_to_str(bytes, text);
    EXPECT_EQ(std::string(text), "0112233445566778899aabbccddeef00");
    unsigned char back[16] = {};
    ASSERT_TRUE(md5_str_to_bytes("0112233445566778899AABBCCDDEEF00", back));  // either case
    EXPECT_EQ(std::memcmp(back, bytes, 16), 0);

    unsigned char untouched[16];
    // A known pattern, checked after all the refusals: a bad digit must leave the output as it
    // was, even when it is the last one and the digits before it were good.
    std::memset(untouched, 0x5A, sizeof(untouched));
    const char* rejected[] = {"", "0112", "0112233445566778899aabbccddeeff",  // 31
                              "0112233445566778899aabbccddeeff00",             // 33
                              "0112233445566778899aabbccddeefg0",             // not hex
                              "g112233445566778899aabbccddeef00",             // not hex, first
                              "0112233445566778899aabbccddeef0 ",             // not hex, last
                              "01122334455667-8899aabbccddeef00",             // not hex, a middle low digit
                              "0112233445566778899aabbccddee\xff\x30\x30"};  // not a character
    for (const char* bad : rejected) {
        EXPECT_FALSE(md5_str_to_bytes(bad, untouched)) << bad;
    }
    EXPECT_FALSE(md5_str_to_bytes(nullptr, untouched));
    for (unsigned char b : untouched) EXPECT_EQ(b, 0x5A);
}

TEST(IdxUtils, GuidsAreDeterministicAndFollowTheirInputs) {
    std::string a, b, c;
    GetObjectGuid("/Data/File.txt", false, '/', a);
    GetObjectGuid("/Data/File.txt/", false, '/', b);  // the stored form decides
    GetObjectGuid("/data/file.txt", false, '/', c);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // With case folding on, two spellings of one path must give one GUID; the pair above differs
    // because folding is off.
    GetObjectGuid("/Data/File.txt", true, '/', a);
    GetObjectGuid("/data/FILE.txt", true, '/', c);
    EXPECT_EQ(a, c);

    std::string v1, v2, v3;
    GetVersionGuid("/d/f", "app", 100, 7, 4096, 0, false, '/', v1, 0);
    GetVersionGuid("/d/f", "app", 100, 7, 4096, 0, false, '/', v2, 0);
    // Differs from the two calls above only in the 101, which is enough to change the GUID.
    GetVersionGuid("/d/f", "app", 101, 7, 4096, 0, false, '/', v3, 0);
    EXPECT_EQ(v1, v2);
    EXPECT_NE(v1, v3);
    unsigned char bytes[16];
    EXPECT_TRUE(md5_str_to_bytes(v1.c_str(), bytes));
}

// Stored indexes hold GUIDs made by agents and by earlier versions of this code: each must come
// out the same, byte for byte, whatever path, case folding, delimiter and numbers it is made of.
TEST(IdxUtils, GuidsKeepTheirStoredValues) {
    // 100 characters, so the path alone is longer than one 64-byte MD5 block, and of mixed case,
    // so that folding changes it.
    const std::string longPath =
        "/usr/share/Some/Very/Long/Folder/Path/That/Goes/Past/One/Block/Of/Sixty/Four/Bytes/And/More/FILE.TXT";
    const uint64_t most = UINT64_MAX;
    struct ObjectCase {
        std::string path;
        bool foldCase;
        char delim;
        const char* guid;
    };
    const ObjectCase objects[] = {
        {"/Data/File.txt/", false, '/', "e8141a365aebf719c51b56916cbeabe2"},
        {longPath, true, '/', "b88704bad7f4ecbf18ac474f5915c474"},
        {"//", false, '/', "6666cd76f96956469e7be39d750cc7d9"},
        {"C:\\", true, '\\', "b039d5ccdc96ee3ca35d2105de66e182"},
    };
    for (const ObjectCase& c : objects) {
        // The old content must be replaced as a whole, not appended to or partly overwritten.
        std::string guid = "a text of another length";
        GetObjectGuid(c.path, c.foldCase, c.delim, guid);
        EXPECT_EQ(guid, c.guid) << c.path;
    }

    struct VersionCase {
        std::string path;
        const char* appGuid;
        uint64_t modTime, jobId, size, flags;
        bool foldCase;
        char delim;
        const char* guid;
    };
    const VersionCase versions[] = {
        {"/d/f", "app", 100, 7, 4096, 0, false, '/', "df637bcb769618005de117471e34a8b5"},
        {"/d/f/", "", 0, 1, 0, 1, false, '/', "58053f7bcdf9a337e25a8aab8ead6350"},
        {"/", "", 1700000000, 2, 0, 1, false, '/', "dc70147783f8c638733fb999fa87b319"},
        {longPath, "", most, most, most, most, true, '/', "fab278caeaf67cd298471414c7cf05ea"},
        {"C:\\Data\\File.txt\\\\", "app-guid", 5, 6, 7, 8, true, '\\', "3b89e4ec4a59f69362257b0e0c247176"},
        {"C:\\", "", 5, 6, 7, 8, false, '\\', "46a8f1e64e458ca4e5f36a794aa06da6"},
    };
    for (const VersionCase& c : versions) {
        std::string guid;
        GetVersionGuid(c.path, c.appGuid, c.modTime, c.jobId, c.size, c.flags, c.foldCase, c.delim, guid, 0);
        EXPECT_EQ(guid, c.guid) << c.path;
    }
}

TEST(IdxUtils, LogfileNamesAndExtentNamesRoundTrip) {
    for (uint32_t n : {1u, 42u, 4294967295u}) {
        EXPECT_EQ(makeLogfileNumber(makeLogfileName(n)), n);
        // A leading directory is ignored, so a full path gives the same number as the bare name.
        EXPECT_EQ(makeLogfileNumber("/idx/logs/" + makeLogfileName(n)), n);
    }
    // A name of another form gives 0 instead of an error. 4294967296 is one more than a uint32_t
    // can hold and is refused in the same way.
    for (const char* bad : {"", "ActionLog_.log", "ActionLog_12.txt", "ActionLog_x1.log", "ActionLog_4294967296.log",
                            "Other_3.log"}) {
        EXPECT_EQ(makeLogfileNumber(bad), 0u) << bad;
    }

    char buffer[64];
    struct Case {
        uint64_t value;
        const char* name;
    };
    // The digits are 0 to 9 and then A to V, so 31 is V and 32 is 10. Each digit holds 5 bits:
    // eight of them end at 2^40 - 1, and 2^40 needs a ninth.
    const Case cases[] = {{0, "00000000"}, {31, "0000000V"}, {32, "00000010"}, {(1ull << 40) - 1, "VVVVVVVV"},
                          {1ull << 40, "100000000"}};
    for (const Case& c : cases) {
        EXPECT_STREQ(ExtentNameConverter::Extent_dec_to_base32_v2(c.value, buffer, 8), c.name);
        // No case expects 1, so a conversion that reports success without writing its result is
        // noticed, also for the value 0.
        uint64_t back = 1;
        ASSERT_TRUE(ExtentNameConverter::Extent_base32_to_dec(c.name, back));
        EXPECT_EQ(back, c.value);
    }
    uint64_t value = 7;
    // Lower case is read as well, although names are written in upper case.
    EXPECT_TRUE(ExtentNameConverter::Extent_base32_to_dec("0000000v", value));
    EXPECT_EQ(value, 31u);
    // W is the first letter after the last digit V.
    EXPECT_FALSE(ExtentNameConverter::Extent_base32_to_dec("0000000W", value));
    EXPECT_FALSE(ExtentNameConverter::Extent_base32_to_dec("", value));
    EXPECT_FALSE(ExtentNameConverter::Extent_base32_to_dec("VVVVVVVVVVVVVV", value));  // beyond 64 bits
    // None of the three refusals may touch the value, which still holds the 31 read before them.
    EXPECT_EQ(value, 31u);
    // The 8 is a least width, not a limit: 64 bits take an F for the top 4 bits and twelve V for
    // the other 60.
    EXPECT_STREQ(ExtentNameConverter::Extent_dec_to_base32_v2(UINT64_MAX, buffer, 8), "FVVVVVVVVVVVV");
}

TEST(IdxUtilsTest, VersionsPathsYieldTheirNumbersInWrittenOrder) {
    struct Case {
        std::string text;
        bool isVersions;
        std::vector<uint64_t> numbers;
    };
    // UINT64_MAX is accepted and the next number is refused instead of wrapping to 0. Repeated
    // numbers are kept, and the prefix must be in lower case and at the very start of the text.
    const std::vector<Case> cases = {
        {"versions:2,5", true, {2, 5}},
        {"versions:7,1,7", true, {7, 1, 7}},
        {"versions:18446744073709551615", true, {UINT64_MAX}},
        {"versions:18446744073709551616", false, {}},
        {"versions:", false, {}},
        {"versions:2,", false, {}},
        {"versions:,2", false, {}},
        {"versions:2, 5", false, {}},
        {"versions:-2", false, {}},
        {"/a/versions:2", false, {}},
        {"Versions:2", false, {}},
        {"/a/b", false, {}},
    };
    for (const Case& c : cases) {
        // The 9 shows that numbers are added behind what the caller holds. A refused text must add
        // none, so "versions:2," may not leave its 2 behind.
        std::vector<uint64_t> numbers{9};
        EXPECT_EQ(I2::isVersionsPath(c.text, &numbers), c.isVersions) << c.text;
        std::vector<uint64_t> expected{9};
        expected.insert(expected.end(), c.numbers.begin(), c.numbers.end());
        EXPECT_EQ(numbers, expected) << c.text;
        // A caller that only wants the yes or no may pass null for the numbers.
        EXPECT_EQ(I2::isVersionsPath(c.text, nullptr), c.isVersions) << c.text;
    }
}

TEST(IdxUtilsTest, NewIndexDbNamesAreGuids) {
    struct Case {
        const char* name;
        bool isNew;
    };
    // A GUID is 32 hexadecimal digits of either case, with dashes allowed only after the 8th,
    // 12th, 16th and 20th digit. The whole text must match, so even a line break at the end makes
    // it an ordinary name.
    const Case cases[] = {
        {"00112233445566778899aabbccddeeff", true},
        {"00112233-4455-6677-8899-AABBCCDDEEFF", true},
        {"00112233-44556677-8899aabbccddeeff", true},  // each dash optional
        {"db1", false},
        {"", false},
        {"00112233445566778899aabbccddeef", false},    // 31 digits
        {"00112233445566778899aabbccddeeff0", false},  // 33 digits
        {"0011223-34455-6677-8899-aabbccddeeff", false},  // dash off its place
        {"00112233445566778899aabbccddeefg", false},
        {"00112233445566778899aabbccddeeff\n", false},
    };
    for (const Case& c : cases) EXPECT_EQ(I2::IsNewIndexDbName(c.name), c.isNew) << c.name;
}

TEST(IdxUtilsTest, HostNameOfAClient) {
    std::string host;
    // A given client name comes back as it is; only the empty name below leads to this machine's
    // own.
    ASSERT_TRUE(I2::Utils::getMyHostName("client7", false, false, host).IsSuccess());
    EXPECT_EQ(host, "client7");

    char own[256] = {};
    // The buffer starts as zeros and its last byte is withheld, so the name ends properly even if
    // gethostname cuts it without adding a zero.
    ASSERT_EQ(gethostname(own, sizeof(own) - 1), 0);
    ASSERT_TRUE(I2::Utils::getMyHostName("", false, false, host).IsSuccess());
    EXPECT_EQ(host, own) << "an empty client name is this machine";
}
