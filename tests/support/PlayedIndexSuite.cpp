/*
 * Keeps one played index for a whole suite: PlaySuiteIndex builds it, SetUp hands each test its
 * view, and TearDownTestSuite deletes it and clears the pointer, so that a later suite which skips
 * its own play stops in SetUp instead of reading a deleted index.
 */
#include "support/PlayedIndexSuite.h"

#include "core/IdxFSApp.h"
#include "indexdb/CTreeTable.h"
#include "indexdb/DbView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"

namespace IdxTest {

PlayedIndex* PlayedIndexSuite::s_index = nullptr;

void PlayedIndexSuite::PlaySuiteIndex(uint32_t appType, const std::string& tag, const std::vector<PlayedJob>& jobs) {
    s_index = new PlayedIndex(appType, tag);
    for (const PlayedJob& job : jobs) {
        KeskError err = s_index->Play(job);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    }
}

void PlayedIndexSuite::MakeExtentView() {
    ASSERT_NE(s_index, nullptr);
    KeskError err = s_index->Change([](I2::IdxFSApp& app) {
        I2::ExtentView* extents = nullptr;
        return app.OpenExtentView(I2::kExtentViewId, "1", extents, true);
    });
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
}

void PlayedIndexSuite::TearDownTestSuite() {
    delete s_index;
    s_index = nullptr;
}

void PlayedIndexSuite::SetUp() {
    ASSERT_NE(s_index, nullptr);
    m_view = s_index->View();
    ASSERT_NE(m_view, nullptr);
}

I2::VersionTableCursor& PlayedIndexSuite::Newest(const std::string& path) {
    const uint32_t node = m_view->PathExists(path);
    EXPECT_NE(node, 0u) << path;
    // Starting from the largest key value and searching downwards makes the first hit the newest
    // version, without its key being known.
    return *m_view->GetVersionTable()->SearchByNodeOrderBy(node, ~0ull, I2::kCompareNextDown);
}

}  // namespace IdxTest
