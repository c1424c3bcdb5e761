/*
 * Fixes the byte image of a restore record and supplies the few operations that go with it. The
 * compile-time checks hold the field offsets, the constructor zeroes the whole object, and
 * copying, comparison and GUID setting work on plain members, so a record can be written,
 * checksummed and read back as raw memory.
 */
#include "core/RestoreRecord.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace I2 {

// The sort caches and the restore-vector file store the record's bytes as they are.
struct RestoreRecordLayout {
    // Trivial copyability is what permits copying the object with memcpy, as ReadRecord does when
    // it fills a record from file bytes.
    static_assert(std::is_standard_layout_v<RestoreRecord>);
    static_assert(std::is_trivially_copyable_v<RestoreRecord>);
    static_assert(sizeof(RestoreRecord) == 128);
    static_assert(offsetof(RestoreRecord, m_afileId) == 0);
    static_assert(offsetof(RestoreRecord, m_afileOffset) == 8);
    static_assert(offsetof(RestoreRecord, m_appSize) == 16);
    static_assert(offsetof(RestoreRecord, m_extdPropFileOff) == 24);
    static_assert(offsetof(RestoreRecord, m_lastSeenAppearance) == 32);
    static_assert(offsetof(RestoreRecord, m_lastSeenJobId) == 40);
    static_assert(offsetof(RestoreRecord, m_firstSeenTime) == 48);
    static_assert(offsetof(RestoreRecord, m_inodeId) == 56);
    static_assert(offsetof(RestoreRecord, m_orbinId) == 64);
    static_assert(offsetof(RestoreRecord, m_agroupId) == 68);
    static_assert(offsetof(RestoreRecord, m_viewComponentIdx) == 72);
    static_assert(offsetof(RestoreRecord, m_flags) == 76);
    static_assert(offsetof(RestoreRecord, m_versionGuid) == 80);
    static_assert(offsetof(RestoreRecord, m_objectGuid) == 96);
    // 112 + 16 = 128: the last GUID ends where the record ends, so no tail padding enters the
    // stored bytes.
    static_assert(offsetof(RestoreRecord, m_parentGuid) == 112);
};

RestoreRecord::RestoreRecord() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

void RestoreRecord::SetRestoreRec(const RestoreRecord& other) { *this = other; }

bool RestoreRecord::operator==(const RestoreRecord& other) const {
    return m_afileId == other.m_afileId && m_orbinId == other.m_orbinId && m_afileOffset == other.m_afileOffset;
}

void RestoreRecord::CopyGuid(char* to, const char* from) {
    if (from == nullptr) {
        std::memset(to, 0, kGuidSize);
    } else {
        std::memcpy(to, from, kGuidSize);
    }
}

}  // namespace I2
