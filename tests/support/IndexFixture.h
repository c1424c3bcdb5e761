// A small index database for tests of the browse engine: a temporary directory with the common
// view and one file-system view open on one store, and helpers that record jobs (images with start
// and end times), archive files (with their aged and failed marks) and versions of paths as
// playback would, with any flags and metadata.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"

namespace IdxTest {

class IndexFixture {
public:
    explicit IndexFixture(char delimiter = '/');
    ~IndexFixture();
    IndexFixture(const IndexFixture&) = delete;
    IndexFixture& operator=(const IndexFixture&) = delete;

    I2::CommonView& Common() { return m_common; }
    I2::FSView& View() { return *m_view; }
    const std::string& Dir() const { return m_dir; }

    // An ended job: its image of backupType (0x2 full, 0x4 incremental) from start to end
    // (end 0: still running). appGuid: 16 raw bytes or empty. Returns the image id.
    uint32_t AddJob(uint64_t jobId, uint32_t backupType, uint32_t start, uint32_t end,
                    const std::string& appGuid = {}, uint32_t orbin = 2);
    // An archive file of image with the given flags and index flags. Returns its id.
    uint32_t AddAfile(uint64_t number, uint32_t image, uint32_t flags = 0, uint16_t idxFlags = 0, uint32_t orbin = 2);
    // A version of path born in image, its data in afile, of appSize bytes. Returns the version id.
    uint64_t AddVersion(const std::string& path, uint32_t image, uint32_t afile, uint64_t backupTime,
                        uint32_t flags = 0, uint16_t idxFlags = 0, const std::string& metadata = {},
                        bool isFolder = false, uint64_t appSize = 0);
    // Marks the newest live version of path dead in image.
    void Delete(const std::string& path, uint32_t image);
    // A further data location of a version.
    void AddLocation(uint64_t versionId, uint32_t afile, uint64_t offset = 0);
    // The serialized metadata of a version whose security text is securityText.
    static std::string SecurityMetadata(const std::string& securityText);
    // The ACL id of a SID, made when new (as playback records it).
    uint32_t AclId(const std::string& sid);

private:
    std::string m_dir;
    I2::CommonView m_common;
    std::unique_ptr<I2::FSView> m_view;
};

}  // namespace IdxTest
