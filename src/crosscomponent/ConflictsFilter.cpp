// The conflicts filter of a fan-out over several subclients or components: the same object (one
// object GUID) may come back from more than one worker, and only one of its items is answered: a
// preferred version, else the one of the newest backup (of those, the latest change), so that an
// object backed up again inside a later backup of a folder below shows as that backup holds it.
// The sizes of a folder's repeats are added into the one kept. A versions request keeps every
// distinct (backup time, change time) of an object and numbers them.
#include <cstring>

#include "core/BrowseRequestView.h"
#include "crosscomponent/CrossComponentBrowseReqHandler.h"
#include "messages/BrowseEnums.h"

namespace I2 {

namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseRequest;
using IdxMetadata::IdxMetaData;
using IdxMetadata::IndexingMetadata;

// The key of one item: object GUID text, preference, backup time, change time; the times stored
// inverted, so that the newest comes first in the ascending order.
constexpr uint32_t kConflictKeyParts = 4;
constexpr uint16_t kGuidTextWidth = 32;

const std::string& ObjectGuidOf(const BrowseData& item) {
    return item.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kObjectGuid);
}
uint32_t BackupTimeOf(const BrowseData& item) {
    return static_cast<uint32_t>(item.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kBackupTime));
}
uint32_t ChangeTimeOf(const BrowseData& item) {
    return static_cast<uint32_t>(item.get(BrowseData::kAdvanced)
                                     .get(BrowseDataAdvanced::kMetadata)
                                     .get(IdxMetaData::kIndexing)
                                     .get(IndexingMetadata::kFileChangeTime));
}

// Versions are listed, not one item per object: the two versions requests, or option 18 asking for
// every matching version.
bool ListsVersions(const BrowseRequest& request) {
    const int32_t opCode = BrowseRequestView::OpCodeOf(request);
    return opCode == databrowse::BROWSE_OPCODE_ALL_VERSIONS || opCode == databrowse::BROWSE_OPCODE_ALL_VERSIONS_ALT ||
           BrowseRequestView::OptionOf(request, databrowse::BrowseOptions::kVersions) == 1;
}

// The kept versions of one object, n for the first in key order down to 1 for the last.
void NumberVersions(const std::vector<size_t>& kept, std::vector<BrowseData>& results) {
    int64_t number = static_cast<int64_t>(kept.size());
    for (size_t index : kept) results[index].set(BrowseData::kVersion, number--);
}

}  // namespace

KeskError CrossComponentBrowseReqHandler::FillConflictsFilter(BrowseRequest* request, std::vector<BrowseData>& results,
                                                              unsigned char*& filter) {
    TVarlenSortCache cache;
    // Ascending: the first of an object's run is the one it keeps.
    const int initialized = cache.Initialize(kConflictKeyParts, sizeof(uint64_t), BrowseRequestView::SessionIdOf(*request),
                                             "temp", true, false, nullptr);
    if (initialized != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to Initialize sort cache, ret [%d]", initialized);
    }
    for (size_t i = 0; i < results.size(); ++i) {
        const BrowseData& item = results[i];
        cache.PrepareKey();
        cache.AddFieldToKey(ObjectGuidOf(item), kGuidTextWidth);
        const bool preferred = item.get(BrowseData::kFlags).get(databrowse::BrowseItemFlags::kFake) != 0;
        cache.AddFieldToKey(static_cast<uint16_t>(preferred ? 0 : 1));
        cache.AddFieldToKey(~BackupTimeOf(item));
        cache.AddFieldToKey(~ChangeTimeOf(item));
        KeskError err = cache.FinishKey();
        if (err.IsError()) return err.Push(IDX_HERE);
        const int stored = cache.StoreCurrentKeywithVal(static_cast<uint64_t>(i));
        if (stored != 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to add to sorter with error [%d] value [%zu]", stored, i);
        }
    }
    (void)cache.Close();  // a cache that failed to sort reads back nothing: nothing is dropped
    filter = new unsigned char[results.size()]();

    const bool versions = ListsVersions(m_request);
    bool inRun = false;
    std::string previousGuid;
    size_t runFirst = 0;
    uint32_t previousBackupTime = 0;
    uint32_t previousChangeTime = 0;
    std::vector<size_t> kept;  // of the run, in versions mode
    std::string key;
    std::string value;
    for (int rc = cache.FirstPair(key, value); rc == 0; rc = cache.NextPair(key, value)) {
        uint64_t index = 0;
        std::memcpy(&index, value.data(), sizeof(index));
        if (index >= results.size()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Error in FillConflictsFilter Index [%llu] out of bounds [%llu]",
                                           static_cast<unsigned long long>(index),
                                           static_cast<unsigned long long>(results.size()));
        }
        BrowseData& item = results[index];
        const std::string& guid = ObjectGuidOf(item);
        const uint32_t backupTime = BackupTimeOf(item);
        const uint32_t changeTime = ChangeTimeOf(item);
        // Items without an object GUID cannot be told to be the same object: none repeats another.
        const bool repeat = inRun && !guid.empty() && guid == previousGuid;
        if (repeat) {
            if (versions && (backupTime != previousBackupTime || changeTime != previousChangeTime)) {
                kept.push_back(index);
            } else {
                filter[index] = 1;
            }
            if (item.get(BrowseData::kFlags).get(databrowse::BrowseItemFlags::kDir) != 0) {
                BrowseData& first = results[runFirst];
                const int64_t size = static_cast<int64_t>(static_cast<uint64_t>(first.get(BrowseData::kSize)) +
                                                          static_cast<uint64_t>(item.get(BrowseData::kSize)));
                first.set(BrowseData::kSize, size);
                first.edit(BrowseData::kAdvanced)
                    .edit(BrowseDataAdvanced::kMetadata)
                    .edit(IdxMetaData::kIndexing)
                    .set(IndexingMetadata::kSize, size);
            }
        } else {
            if (versions && inRun) NumberVersions(kept, results);
            inRun = true;
            previousGuid = guid;
            runFirst = index;
            kept.assign(1, index);
        }
        previousBackupTime = backupTime;
        previousChangeTime = changeTime;
    }
    if (versions && inRun) NumberVersions(kept, results);
    return KeskError();
}

}  // namespace I2
