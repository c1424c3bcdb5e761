/*
 * Covers the text helpers: placeholder and printf-style formatting, left trimming, option strings
 * of name=value pairs, and the two-way mapping of numbers and ids. Options are parsed from a text,
 * changed, written back and parsed again to show that nothing is lost on the way.
 */
#include "base/CExtendedOptions.h"
#include "base/FXString.h"
#include "base/KeskString.h"
#include "base/OrbinIdMapper.h"

#include <gtest/gtest.h>

#include <string>

TEST(KeskString, FormatFillsNumberedPlaceholders) {
    EXPECT_EQ(KeskString::Format("Db [{1}] of [{2}] has {3} views", "N1", std::string("G"), 3),
              "Db [N1] of [G] has 3 views");
    EXPECT_EQ(KeskString::Format("{2}{1}{2}", 'a', 7u), "7a7");
    // Placeholders count from 1, so {0} stays as written, as do {3} with no third argument, names
    // that are not numbers, empty braces and an unclosed brace.
    EXPECT_EQ(KeskString::Format("{0} {3} {x} {} {1", "only"), "{0} {3} {x} {} {1");
    EXPECT_EQ(KeskString::Format("{1}", "{1}"), "{1}");  // arguments are not expanded again
    EXPECT_EQ(FXString::Format("%s:%05d", "log", 42), "log:00042");
    // Texts of every length around the room formatting starts with come out whole.
    for (size_t length : {0u, 1u, 510u, 511u, 512u, 513u, 4096u}) {
        const std::string long_(length, 'x');
        EXPECT_EQ(FXString::Format("%s", long_.c_str()), long_) << length;
        // The brackets add two characters, so this line reaches a given total at other lengths
        // than the one above: a text of 510 gives 512.
        EXPECT_EQ(FXString::Format("[%s]", long_.c_str()), "[" + long_ + "]") << length;
    }
    // Without a second argument backslashes are not trimmed; they go only when named as the
    // characters to strip.
    EXPECT_EQ(FXString::TrimLeft("\\\\server"), "\\\\server");
    EXPECT_EQ(FXString::TrimLeft("\\\\server", "\\"), "server");
}

TEST(CExtendedOptions, ParsesReadsAndSerialises) {
    // Blanks around names and values are dropped, an empty segment between two semicolons is
    // skipped, and a 0x prefix is read as hexadecimal.
    CExtendedOptions options(" SubClientIndex = 3 ;NoStubRestore=1;;ClientOSType=Linux;DDB=0x10;LaptopSync=-1");
    EXPECT_TRUE(options.isValid());
    EXPECT_EQ(options.getOptionAsUInt("SubClientIndex"), 3u);
    EXPECT_EQ(options.getOptionAsUInt("NoStubRestore"), 1u);
    EXPECT_EQ(options.getOptionAsUInt("DDB"), 16u);
    EXPECT_EQ(options.getOptionAsUInt("ClientOSType"), 0u);  // not a number
    EXPECT_EQ(options.getOptionAsUInt("LaptopSync"), 0u);    // negative is no unsigned number
    EXPECT_EQ(options.getOptionAsUInt("SkipAppendingVersion"), 0u);
    std::string os;
    ASSERT_TRUE(options.getOption("ClientOSType", os));
    EXPECT_EQ(os, "Linux");

    options.setOption("ServeBrowseFromBackupset", 1u);
    options.setOption("SubClientIndex", 4u);
    // A semicolon separates pairs, so one inside a name or a value would make toString produce
    // text that parses into different options.
    EXPECT_TRUE(options.setOption("bad;name", "1").IsError());
    EXPECT_TRUE(options.setOption("Name", "a;b").IsError());
    CExtendedOptions copy(options.toString());
    EXPECT_EQ(copy.toString(), options.toString());
    EXPECT_EQ(copy.getOptionAsUInt("ServeBrowseFromBackupset"), 1u);
    EXPECT_EQ(copy.getOptionAsUInt("SubClientIndex"), 4u);

    CExtendedOptions broken;
    // The second segment has no equals sign and the third has no name. Parsing reports the error
    // but does not undo what it could read.
    EXPECT_EQ(broken.parse("DDB=1;garbage;=5").GetErrNo(), 22);
    EXPECT_FALSE(broken.isValid());
    EXPECT_EQ(broken.getOptionAsUInt("DDB"), 1u);  // the good pair stays
}

TEST(OrbinIdMapper, MapsBothWaysAndDefaultsToItself) {
    // The mappings are static and shared by all mappers, so the test clears them first and again
    // at the end.
    I2::Utils::OrbinIdMapper::ClearMappings();
    I2::Utils::OrbinIdMapper::SetMapping(2, 1002);
    I2::Utils::OrbinIdMapper mapper;
    EXPECT_EQ(mapper.numberToId(2), 1002u);
    EXPECT_EQ(mapper.idToNumber(1002), 2u);
    EXPECT_EQ(mapper.numberToId(5), 5u);
    I2::Utils::OrbinIdMapper::SetMapping(2, 2002);  // replaces the pair of number 2
    // Replacing the pair removes the old reverse entry too, so 1002 maps to itself again.
    EXPECT_EQ(mapper.idToNumber(1002), 1002u);
    EXPECT_EQ(mapper.idToNumber(2002), 2u);
    I2::Utils::OrbinIdMapper::ClearMappings();
    EXPECT_EQ(mapper.numberToId(2), 2u);
}
