// A test suite over one index built by playback, played once for the whole suite: the suite's
// own SetUpTestSuite calls PlaySuiteIndex, and each test reads the index through m_view. The suites
// of one test binary run one after another, so they take the one index pointer in turn.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/PlayedIndex.h"

namespace I2 {
class VersionTableCursor;
}  // namespace I2

namespace IdxTest {

class PlayedIndexSuite : public ::testing::Test {
protected:
    // Plays the jobs, in order, into a new index of the application type; a job that fails fails
    // the suite's set-up.
    static void PlaySuiteIndex(uint32_t appType, const std::string& tag, const std::vector<PlayedJob>& jobs);
    static void TearDownTestSuite();
    // Makes the extent view of component 1 on a writer, for suites that add extent rows: a reader
    // opens only the views an index has.
    static void MakeExtentView();
    // REQUIRES: PlaySuiteIndex ran for this suite.
    void SetUp() override;

    // The version table's own cursor on the newest version of path; every call moves it.
    I2::VersionTableCursor& Newest(const std::string& path);

    static PlayedIndex* s_index;
    I2::FSView* m_view = nullptr;
};

}  // namespace IdxTest
