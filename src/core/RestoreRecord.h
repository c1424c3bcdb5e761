// RestoreRecord is one item of a restore vector. It is stored as raw bytes (128 bytes, host byte
// order) as the value of the index library's sort caches and handed by reference to the restore
// vector file, so its layout is fixed (checked at compile time in RestoreRecord.cpp):
//   0 archive-file id   8 offset   16 application size   24 extended-property file offset
//   32 last-seen appearance   40 last-seen job id   48 first-seen time   56 inode id
//   64 installation id   68 archive-group id   72 view/component index   76 flags
//   80 version GUID   96 object GUID   112 parent GUID (16 raw bytes each)
// A new record is all zeros. Two records are equal when their archive-file id, installation id
// and archive-file offset are equal; nothing else takes part. A plain value, no locks.
#pragma once

#include <cstdint>

#include "core/IdxExport.h"

namespace I2 {

// The bits of a record's flag word.
namespace RestoreRecordFlags {
constexpr uint32_t kTrox = 1u << 0;       // its version GUID came with the "trox_" prefix
constexpr uint32_t kHardLink = 1u << 1;   // its path lies in the hard-link path cache, at its extended-property offset
constexpr uint32_t kStubData = 1u << 2;   // the data record of a stub: a usable data version was found
constexpr uint32_t kExtent = 1u << 3;     // an extent of a container file
constexpr uint32_t kPreferred = 1u << 4;  // set by the synthetic-full qualifier; preferred among equal records
constexpr uint32_t kQualified = 1u << 5;  // must accompany kExtent and kPreferred
constexpr uint32_t kFolder = 1u << 7;
}  // namespace RestoreRecordFlags

class IDX_EXPORT RestoreRecord {
public:
    static constexpr unsigned kGuidSize = 16;

    RestoreRecord();
    // Copies are member for member (SetRestoreRec), so the record stays trivially copyable.
    RestoreRecord(const RestoreRecord& other) = default;
    RestoreRecord& operator=(const RestoreRecord& other) = default;

    // Copies every member of other.
    void SetRestoreRec(const RestoreRecord& other);
    bool operator==(const RestoreRecord& other) const;

    uint64_t GetAfileId() const { return m_afileId; }
    void SetAfileId(unsigned long value) { m_afileId = value; }
    uint64_t GetAfileOffset() const { return m_afileOffset; }
    void SetAfileOffset(unsigned long value) { m_afileOffset = value; }
    uint64_t GetAppSize() const { return m_appSize; }
    void SetAppSize(unsigned long value) { m_appSize = value; }
    int64_t GetExtdPropFileOff() const { return m_extdPropFileOff; }
    void SetExtdPropFileOff(long value) { m_extdPropFileOff = value; }
    uint64_t GetLastSeenAppearance() const { return m_lastSeenAppearance; }
    void SetLastSeenAppearance(unsigned long value) { m_lastSeenAppearance = value; }
    uint64_t GetLastSeenJobId() const { return m_lastSeenJobId; }
    void SetLastSeenJobId(unsigned long value) { m_lastSeenJobId = value; }
    uint64_t GetFirstSeenTime() const { return m_firstSeenTime; }
    void SetFirstSeenTime(unsigned long value) { m_firstSeenTime = value; }
    void SetInodeId(unsigned long value) { m_inodeId = value; }
    uint32_t GetOrbinId() const { return m_orbinId; }
    void SetOrbinId(unsigned int value) { m_orbinId = value; }
    void SetAgroupId(unsigned int value) { m_agroupId = value; }
    uint32_t GetViewComponentIdx() const { return m_viewComponentIdx; }
    void SetViewComponentIdx(unsigned int value) { m_viewComponentIdx = value; }
    uint32_t GetFlags() const { return m_flags; }
    void SetFlags(unsigned int value) { m_flags = value; }

    // GUID getters point at the member's 16 bytes; setters copy 16 raw bytes.
    // REQUIRES: a setter's argument points to at least 16 readable bytes (null clears the GUID).
    const char* GetVersionGuid() const { return m_versionGuid; }
    void SetVersionGuid(const char* guid) { CopyGuid(m_versionGuid, guid); }
    const char* GetObjectGuid() const { return m_objectGuid; }
    void SetObjectGuid(const char* guid) { CopyGuid(m_objectGuid, guid); }
    const char* GetParentGuid() const { return m_parentGuid; }
    void SetParentGuid(const char* guid) { CopyGuid(m_parentGuid, guid); }

private:
    friend struct RestoreRecordLayout;
    static void CopyGuid(char* to, const char* from);

    uint64_t m_afileId;
    uint64_t m_afileOffset;
    uint64_t m_appSize;
    int64_t m_extdPropFileOff;
    uint64_t m_lastSeenAppearance;
    uint64_t m_lastSeenJobId;
    uint64_t m_firstSeenTime;
    uint64_t m_inodeId;
    uint32_t m_orbinId;
    uint32_t m_agroupId;
    uint32_t m_viewComponentIdx;
    uint32_t m_flags;
    char m_versionGuid[kGuidSize];
    char m_objectGuid[kGuidSize];
    char m_parentGuid[kGuidSize];
};

}  // namespace I2
