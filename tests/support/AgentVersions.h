// Versions as an agent describes them, for tests of how the version table stores them: the GUID the
// agent sends for a version, and a version added with it as playback adds one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/IdxUtils.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"

namespace IdxTest {

// The job and modification time of every agent version here.
inline constexpr uint64_t kAgentJob = 4711;
inline constexpr int32_t kAgentMtime = 1700000000;

// The version GUID the agent sends for a version of path (the text, as bytes).
inline std::string AgentVersionGuid(const std::string& path, uint64_t size, uint64_t flags) {
    std::string text;
    I2::Utils::GetVersionGuid(path, "", static_cast<uint64_t>(kAgentMtime), kAgentJob, size, flags, false, '/', text, 0);
    unsigned char bytes[16];
    EXPECT_TRUE(I2::Utils::md5_str_to_bytes(text.c_str(), bytes));
    return std::string(reinterpret_cast<const char*>(bytes), 16);
}

// Adds a version of path born in image (of job kAgentJob), a folder's when flags hold the folder
// bit, with guid; returns its id (0 on failure). A node added for it is given objectGuid (bytes;
// playback gives its path's), in a view of caseSensitive.
inline uint64_t AddAgentVersion(I2::FSView& view, uint32_t image, const std::string& path, uint64_t size,
                                uint32_t diskSize, uint32_t flags, const std::string& guid,
                                const std::string& objectGuid = "", bool caseSensitive = true) {
    uint32_t node = 0, parent = 0;
    bool isNew = false;
    const bool isFolder = (flags & I2::VersionFlags::kFolder) != 0;
    KeskError err = view.AddNode(image, 1, 100, path, "", "", objectGuid, "", '/', caseSensitive, isFolder, node,
                                 parent, isNew);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    I2::FSVersionItem item;
    item.backupTime = 100;
    item.appSize = size;
    item.diskSize = diskSize;
    item.mtime = kAgentMtime;
    item.ctime = kAgentMtime;
    item.flags = flags;
    item.versionGuid = guid;
    uint64_t id = 0;
    err = view.AddVersionWithNodeLock(image, 1, node, parent, "", item, false, false, isNew, &id);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    return id;
}

// Adds a version of path as the agent sends it: a folder's GUID is made with size 0.
inline uint64_t AddAgentVersionOf(I2::FSView& view, uint32_t image, const std::string& path, uint64_t size,
                                  uint32_t flags) {
    const uint64_t guidSize = (flags & I2::VersionFlags::kFolder) != 0 ? 0 : size;
    return AddAgentVersion(view, image, path, size, static_cast<uint32_t>(size), flags,
                           AgentVersionGuid(path, guidSize, flags));
}

// Writes size as the application size of version id, as a commit writes a folder's.
inline void SetVersionSize(I2::VersionTable& table, uint64_t id, uint64_t size) {
    I2::VersionTableCursor* row = table.SearchByVersionId(id, I2::kCompareExact);
    ASSERT_TRUE(row->IsOK());
    row->SetAppSize(size);
    ASSERT_EQ(row->UpdateRecord(), 0) << table.GetLastError().AsString();
}

}  // namespace IdxTest
