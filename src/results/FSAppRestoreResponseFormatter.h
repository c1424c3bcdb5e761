// FSAppRestoreResponseFormatter answers restore-style requests of file-system indexes. Its item
// builder for version rows fills what a restore needs to fetch the data: where the version lies
// (archive file, offset, job, group, installation), its identity (version id, version and object
// GUIDs), a word of restore flags, and key/value flags that carry extended options, the archive
// file's type and the restore order of system-state items. Two further builders, called by name,
// form the items of a container file's extents and the whole-volume item of a block-level volume.
//
// The item-type flag, fixed at construction, makes every version item say plainly whether it is
// a file (with its application size) or a directory, and nothing else of its kind.
//
// Ownership and threads: as the base formatter (one request, one thread; the caller owns it).
#pragma once

#include <cstdint>
#include <string>

#include "messages/BrowseEnums.h"
#include "results/FSAppResponseFormatter.h"

namespace I2 {

// The restore-flags word of a restore item: the item is a stub whose data lies elsewhere.
constexpr int64_t kRestoreStub = 1024;
// ... the item carries the data of a stub's data version, restored under the stub's path.
constexpr int64_t kRestoreStubData = databrowse::RESTORE_FLAG_STUB_DATA;
// ... the qualified extents of the container file were sent along with the item.
constexpr int64_t kRestoreContainerExtentsSent = 0x4000;

// Appends the key/value flag to the item's additional flags, after those it has.
void AppendAdditionalFlag(databrowse::BrowseData& item, const std::string& key, const std::string& value);

class FSAppRestoreResponseFormatter : public FSAppResponseFormatter {
public:
    FSAppRestoreResponseFormatter(char delimiter, VersionFilters_t& filters, bool itemType,
                                  databrowse::BrowseRequest* request);
    ~FSAppRestoreResponseFormatter() override = default;

    // The restore item of the version row under the cursor. A failure (1001 for a missing
    // archive-file, image or node row; the path lookup's error) leaves the item partly filled.
    KeskError FormResponseItem(FSView* view, VersionTableCursor& cursor, databrowse::BrowseData& item) override;
    using FSAppResponseFormatter::FormResponseItem;

    // The base's extent item with the restore flags of an extent (2048, with 16 and 16384 by the
    // extent's flag bits 0 and 1).
    KeskError FormFSExtentResponseItem(FSView* view, FSExtentTableCursor& extent, std::string& containerPath,
                                       databrowse::BrowseData& item);
    // The item of a whole block-level volume on a snapshot or tape archive file, after its
    // extents were restored: itemCount of them, from the component componentId.
    KeskError FormVolRestoreResponseItem(FSView* view, VersionTableCursor& version, uint32_t itemCount,
                                         std::string& componentId, databrowse::BrowseData& item);

    bool GetItemType() const { return m_itemType; }

private:
    // The restore order of system-state items: 2 unless the request browses "[System State]".
    uint16_t RestoreOrderOf(FSView* view, const VersionTableCursor& cursor);
    bool m_itemType;
};

}  // namespace I2
