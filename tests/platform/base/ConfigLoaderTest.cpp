/*
 * Checks how settings are read from an ini file and how overrides set in the process come before
 * it. The fixture writes one file with three sections and points the loader at it; the tests then
 * read it through ConfigLoader and KESKGlobalParam. The path and the overrides belong to the
 * classes, not to a loader object, so they last from one test to the next unless the teardown
 * clears them.
 */
#include "base/ConfigLoader.h"
#include "base/KESKGlobalParam.h"
#include "support/ActionLogFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using I2::Utils::ConfigLoader;

namespace {

class ConfigLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = m_scratch.file("idxconfig.ini");
        std::ofstream file(m_path);
        // The lines differ on purpose: one key in two sections, spaces round the equals sign, a
        // hexadecimal number, a text with spaces inside and at its ends, a number with a unit and
        // a negative one.
        file << "# settings of the index server\n"
                "[Other]\n"
                "COMPACTION_WORKERS=9\n"
                "[~Indexing]\n"
                "COMPACTION_WORKERS = 3\n"
                "MAX_SORTED_RESULTS_SIZE=0x10\n"
                "EXCLUDE_FROM_SYSTEM_STATE_ANOMALY= C:\\Windows ; D:\\x \n"
                "SLOWDOWN_PLAYBACK=12ms\n"
                "DISABLE_SNAP_OPTIMIZER=-1\n"
                "[GlobalParams]\n"
                "SHOW_AGED_DATA=1\n";
        // Closed before the path is set, so the buffered text is in the file whenever the loader
        // reads it.
        file.close();
        ConfigLoader::SetConfigPath(m_path);
    }
    void TearDown() override {
        ConfigLoader::ClearOverrides();
        KESKGlobalParam::ClearOverrides();
        ConfigLoader::SetConfigPath("");
    }
    IdxTest::ScratchDirectory m_scratch{"config-loader"};
    std::string m_path;
};

TEST_F(ConfigLoaderTest, ReadsKeysOfTheIndexingSectionAndKeepsTheFallbackOtherwise) {
    struct Case {
        const char* key;
        int fallback;
        int expected;
        int errNo;
    };
    const Case cases[] = {
        {"COMPACTION_WORKERS", 1, 3, 0},          // the "~Indexing" value, not "[Other]"'s
        {"MAX_SORTED_RESULTS_SIZE", 10000, 16, 0},
        {"DISABLE_SNAP_OPTIMIZER", 0, -1, 0},
        {"MAX_PLAYBACK_STREAMS_PER_DB", 0, 0, 2},  // unset
        {"RESULT_CACHE_IDLE_TIME", 77, 77, 2},     // unset keeps whatever the caller held
        {"SLOWDOWN_PLAYBACK", 5, 5, 22},           // not a number: refused, fallback kept
        {"SHOW_AGED_DATA", 4, 4, 2},               // another section's key
    };
    ConfigLoader loader;
    for (const Case& c : cases) {
        int value = c.fallback;
        // The empty section name selects "[~Indexing]", so COMPACTION_WORKERS gives 3 here, while
        // naming "Other" below gives 9.
        KeskError err = loader.GetProperty(c.key, "", value);
        EXPECT_EQ(value, c.expected) << c.key;
        EXPECT_EQ(err.GetErrNo(), c.errNo) << c.key;
    }
    int other = 0;
    EXPECT_TRUE(loader.GetProperty("COMPACTION_WORKERS", "Other", other).IsSuccess());
    EXPECT_EQ(other, 9);
}

TEST_F(ConfigLoaderTest, TextKeysAndOverrides) {
    ConfigLoader loader;
    std::string text = "fallback";
    EXPECT_TRUE(loader.GetProperty("EXCLUDE_FROM_SYSTEM_STATE_ANOMALY", "", text).IsSuccess());
    // The spaces at both ends are gone but those round the semicolon stay, and the list comes back
    // as one text.
    EXPECT_EQ(text, "C:\\Windows ; D:\\x");
    std::string unset = "kept";
    EXPECT_TRUE(loader.GetProperty("TEST_REPO_ROOT_DIR", "", unset).IsError());
    EXPECT_EQ(unset, "kept");

    ConfigLoader::SetOverride("COMPACTION_WORKERS", 5);
    ConfigLoader::SetOverride("STUB_RESOLVER_THRESHOLD", 250);
    int workers = 1;
    int threshold = 0;
    loader.GetProperty("COMPACTION_WORKERS", "", workers);
    loader.GetProperty("STUB_RESOLVER_THRESHOLD", "", threshold);
    EXPECT_EQ(workers, 5);
    EXPECT_EQ(threshold, 250);

    ConfigLoader::SetConfigPath("/nonexistent/idx.ini");  // no file: only overrides are set
    // Set back before the read, so that a 5 can only come from this call and not from the one
    // above.
    workers = 1;
    loader.GetProperty("COMPACTION_WORKERS", "", workers);
    EXPECT_EQ(workers, 5);
    ConfigLoader::ClearOverrides();
    workers = 1;
    EXPECT_EQ(loader.GetProperty("COMPACTION_WORKERS", "", workers).GetErrNo(), 2);
    EXPECT_EQ(workers, 1);
}

TEST_F(ConfigLoaderTest, ClearOverridesRunsResetHooksSoOnceReadKeysAreReadAgain) {
    // Static because the hook captures nothing, and because the teardown calls ClearOverrides once
    // more, when a local of this test would be gone.
    static int onceRead = -1;  // as a once-per-process read holds it
    ConfigLoader::AddResetHook([] { onceRead = -1; });
    ConfigLoader::SetOverride("CROSSCOMPONENT_UNRESOLVE_STUBS", 1);
    ConfigLoader().GetProperty("CROSSCOMPONENT_UNRESOLVE_STUBS", "", onceRead);
    EXPECT_EQ(onceRead, 1);
    ConfigLoader::ClearOverrides();
    EXPECT_EQ(onceRead, -1);
}

TEST_F(ConfigLoaderTest, GlobalParametersComeFromTheirOwnSection) {
    int showAged = 0;
    EXPECT_EQ(KESKGlobalParam::get("SHOW_AGED_DATA", showAged, nullptr), 0);
    EXPECT_EQ(showAged, 1);
    int unset = 7;
    // The key stands in two other sections of the file and still counts as unset here, so the
    // caller's 7 must survive.
    EXPECT_NE(KESKGlobalParam::get("COMPACTION_WORKERS", unset, nullptr), 0);
    EXPECT_EQ(unset, 7);
    KESKGlobalParam::SetOverride("SHOW_AGED_DATA", 0);
    EXPECT_EQ(KESKGlobalParam::get("SHOW_AGED_DATA", showAged, nullptr), 0);
    EXPECT_EQ(showAged, 0);
}

}  // namespace
