// A test with a temporary index home (IndexHome: a fresh database manager, removed at the end),
// and small helpers for making file-system applications and reading a database's state.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/ConfigLoader.h"
#include "core/IdxUnixFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "indexdb/CommonView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"
#include "support/IndexHome.h"

namespace IdxTest {

// A Unix file-system application whose folder-size switch and case-sensitivity decision tests set.
class TestFSApp : public I2::IdxUnixFSApp {
public:
    explicit TestFSApp(unsigned long appType = 29) { setAppType(appType); }
    bool ComputeFolderSize() override { return m_computeFolderSize; }
    KeskError determineCaseSensitivityOnDbCreation(const I2::db_params_t&) override {
        if (m_failCaseSensitivity) return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "case sensitivity unknown");
        return KeskError();
    }
    bool m_computeFolderSize = true;
    bool m_failCaseSensitivity = false;
};

class DbTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        m_index.emplace("db-test");
        m_home = m_index->Path();
    }
    void TearDown() override { m_index.reset(); }

    static I2::DbCache* Cache(const I2::db_params_t& params) {
        I2::DbCache* cache = nullptr;
        EXPECT_TRUE(I2::IdxCTreeDbManager::Instance()->GetDbCache(params, cache).IsSuccess());
        return cache;
    }
    static int Connections(const I2::db_params_t& params, int mode) {
        I2::DbCache* cache = Cache(params);
        return cache ? cache->GetConnectionCount(mode) : -1;
    }
    // Creates the database through an application of its own and gives it back.
    static void MakeDb(const I2::db_params_t& params) {
        TestFSApp app;
        ASSERT_TRUE(app.CreateDb(params.dbGroup, params.dbName).IsSuccess());
        ASSERT_TRUE(app.CloseDb().IsSuccess());
    }
    std::string DbDir(const I2::db_params_t& params) const {
        return (m_home / params.dbGroup / params.dbName).string();
    }

    std::optional<IndexHome> m_index;
    std::filesystem::path m_home;  // the index home of the test
};

}  // namespace IdxTest
