// A temporary index home with a fresh database manager per test, and small helpers for making
// file-system applications and reading a database's state.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "base/ConfigLoader.h"
#include "core/IdxUnixFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "indexdb/CommonView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"

namespace I2::test {

// A Unix file-system application whose folder-size switch and case-sensitivity decision tests set.
class TestFSApp : public IdxUnixFSApp {
public:
    explicit TestFSApp(unsigned long appType = 29) { setAppType(appType); }
    bool ComputeFolderSize() override { return m_computeFolderSize; }
    KeskError determineCaseSensitivityOnDbCreation(const db_params_t&) override {
        if (m_failCaseSensitivity) return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "case sensitivity unknown");
        return KeskError();
    }
    bool m_computeFolderSize = true;
    bool m_failCaseSensitivity = false;
};

class DbTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        m_home = std::filesystem::temp_directory_path() /
                 ("idx_c2_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_home);
        std::filesystem::create_directories(m_home);
        IndexDirManager::Instance()->SetIndexHome(m_home.string());
        IdxCTreeDbManager::Instance()->Reset();
    }
    void TearDown() override {
        IdxCTreeDbManager::Instance()->Reset();
        Utils::ConfigLoader::ClearOverrides();
        std::error_code ec;
        std::filesystem::remove_all(m_home, ec);
    }

    static DbCache* Cache(const db_params_t& params) {
        DbCache* cache = nullptr;
        EXPECT_TRUE(IdxCTreeDbManager::Instance()->GetDbCache(params, cache).IsSuccess());
        return cache;
    }
    static int Connections(const db_params_t& params, int mode) {
        DbCache* cache = Cache(params);
        return cache ? cache->GetConnectionCount(mode) : -1;
    }
    // Creates the database through an application of its own and gives it back.
    static void MakeDb(const db_params_t& params) {
        TestFSApp app;
        ASSERT_TRUE(app.CreateDb(params.dbGroup, params.dbName).IsSuccess());
        ASSERT_TRUE(app.CloseDb().IsSuccess());
    }
    std::string DbDir(const db_params_t& params) const {
        return (m_home / params.dbGroup / params.dbName).string();
    }

    std::filesystem::path m_home;
};

}  // namespace I2::test
