// A suite over an index of two components built by playback, exported as the management server
// asks for it: a download-index request (operation 10) handed to HandleBrowseReqMsg on a session
// whose peer is the management server. What was exported is unpacked independently (libarchive)
// into a database of another backup set of the same home, which is then browsed as the source.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/ConfigLoader.h"
#include "base/KeskDirectory.h"
#include "base/KeskPath.h"
#include "browse/BrowseRoadSuite.h"
#include "dbmanager/IndexDirManager.h"
#include "support/ArchiveContents.h"
#include "transfer/KeskCopyFile.h"
#include "transfer/VasqSleep.h"

namespace I2::DownloadIndexTest {

using BrowseRoad::PathsOf;
using BrowseRoad::Received;
using IdxTest::RequestBuilder;

constexpr const char* kDbFolderMarker = "KeskIdxDB";
constexpr const char* kServerClient = "client1";

inline std::string IndexDir() {
    std::string dir;
    EXPECT_TRUE(IndexDirManager::Instance()->GetIndexDir(kServerClient, 1, dir).IsSuccess());
    return dir;
}

inline std::string IndexTempDir() {
    std::string dir;
    EXPECT_TRUE(IndexDirManager::Instance()->GetIndexTempDir(kServerClient, 1, dir, true).IsSuccess());
    return dir;
}

// The files of a database folder (path below it -> content), without the live index's log.
inline std::map<std::string, std::string> FilesBelow(const std::string& folder) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file()) continue;
        const std::string relative = std::filesystem::relative(it->path(), folder).string();
        if (relative.find("-wal") != std::string::npos || relative.find("-shm") != std::string::npos) continue;
        files[relative] = IdxTest::ReadWholeFile(it->path().string());
    }
    return files;
}

class DownloadIndexSuite : public BrowseRoad::BrowseRoadSuite {
protected:
    void SetUp() override {
        BrowseRoadSuite::SetUp();
        if (HasFatalFailure()) return;
        m_connection->SetPeerVQ(true);
        m_managementServer = m_managementServerScratch.path();
        Utils::ConfigLoader::SetOverride(KeskCopyFile::kManagementServerFolderKey, m_managementServer);
        Utils::SetSleepForTests([this](unsigned milliseconds) {
            m_sleeps.push_back(milliseconds);
            if (m_onSleep) m_onSleep();
        });
    }
    void TearDown() override {
        BrowseRoadSuite::TearDown();
        Utils::SetSleepForTests(nullptr);
        Utils::ConfigLoader::ClearOverride(KeskCopyFile::kManagementServerFolderKey);
    }

    // A download-index request of bs1/db1 to the destination (none when empty), from the index
    // server client1.
    static RequestBuilder Download(const std::string& destination) {
        RequestBuilder builder;
        builder.OpType(10);
        if (!destination.empty()) builder.Path(destination);
        builder.Get().edit(databrowse::BrowseRequest::kClient).set(KeskEntities::ClientEntity::kClientName, kServerClient);
        return builder;
    }

    // The paths both components find below "/", component by component, of the database.
    std::vector<std::string> Browsed(const std::string& backupSet) {
        std::vector<std::string> all;
        for (const char* component : {"1", "2"}) {
            RequestBuilder find = RequestBuilder::Find("/**/*");
            find.DataQuery("q", 0, 1000, {}, 1).Database(backupSet, "db1").View("default", component);
            for (const std::string& path : PathsOf(Send(std::move(find), m_session + backupSet + component))) {
                all.push_back(std::string(component) + ":" + path);
            }
        }
        std::sort(all.begin(), all.end());
        return all;
    }

    // Writes files (path below the database folder -> content) as the database db1 of backupSet.
    static void Restore(const std::string& backupSet, const std::map<std::string, std::string>& files) {
        for (const auto& [path, content] : files) {
            const std::string full = IndexDir() + "/" + backupSet + "/db1/" + path;
            ASSERT_TRUE(KeskDirectory::Create(full.substr(0, full.find_last_of('/')), true).IsSuccess());
            IdxTest::WriteWholeFile(full, content);
        }
    }

    // Whether the export gave back all it took: the database mutex, a lock of the database's and
    // the export's job information can all be taken again.
    static bool NothingHeld() {
        IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
        if (!manager->AcquireDbMutex("bs1:db1")) return false;
        manager->ReleaseDbMutex("bs1:db1");
        bool granted = false;
        if (manager->lock(nullptr, db_params_t("bs1", "db1"), 424242, IdxCTreeDbManager::kLockWrite, granted, 0).IsError() ||
            !granted) {
            return false;
        }
        bool released = false;
        (void)manager->unlock("bs1", "db1", 424242, released, 0);
        bool created = false;
        {
            AccessJobInfo job = manager->HoldJobInfo(1, "bs1:db1_sendlogs", "bs1", "db1", created, 0);
        }
        if (created) (void)manager->ReleaseJobInfo("bs1:db1_sendlogs", false, false);
        return created;
    }

    IdxTest::ScratchDirectory m_managementServerScratch{"download-vq"};
    std::string m_managementServer;  // the management server's folders
    std::vector<unsigned> m_sleeps;
    std::function<void()> m_onSleep;
};

}  // namespace I2::DownloadIndexTest
