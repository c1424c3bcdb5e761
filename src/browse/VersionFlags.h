// The bits of a version row's flag word (32-bit) and index-flag word (16-bit) that the version
// tests read, by meaning. Playback, live update and synthetic full set them.
#pragma once

#include <cstdint>

namespace I2::VersionFlags {

constexpr uint32_t kFolder = 0x1;
constexpr uint32_t kSymbolicLink = 0x4;
constexpr uint32_t kViewLink = 0x10;          // a link to a browse view
constexpr uint32_t kStub = 0x200;
constexpr uint32_t kTroxGuid = 0x40000;       // the version GUID is shown with the prefix "trox_"
constexpr uint32_t kContainer = 0x10000000;   // a large file whose data lies in extents
constexpr uint32_t kHidden = 0x80;            // hidden or troubleshooting item (with bit 19)
constexpr uint32_t kFailed = 0x400;           // failed to back up
constexpr uint32_t kPseudo = 0x1000;          // pseudo version
constexpr uint32_t kUserHidden = 0x2000;      // hidden by the user
constexpr uint32_t kErased = 0x20000;         // erased by the end user
constexpr uint32_t kTroubleshooting = 0x80000;
constexpr uint32_t kDropped = 0x1000000;

constexpr uint16_t kIdxMetadata = 0x10;           // the version has a metadata record
constexpr uint16_t kIdxFake = 0x20;
constexpr uint16_t kIdxFakeStubData = 0x40;       // fake data version made for a stub
constexpr uint16_t kIdxMigratedStubData = 0x80;   // migrated data version of a stub
constexpr uint16_t kIdxFailedInRange = 0x100;     // failed within the requested time range
constexpr uint16_t kIdxAclOnly = 0x200;           // the version carries only a new ACL

}  // namespace I2::VersionFlags
