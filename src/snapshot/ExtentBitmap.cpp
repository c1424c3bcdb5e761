/*
 * Turns extent rows into a byte bitmap of extent ids and copies the ready-made component bitmaps
 * out of a validation request. The bitmap is sized first, from the table's largest id when the
 * caller gives no size. One walk over the rows then passes each through the quit check, the
 * progress step and the validity rules, and sets a bit for a row that gets through. The clock, the
 * row count and the bitmap are shared with the walk through references to locals, so they have to
 * outlive it.
 */
#include "snapshot/ExtentBitmap.h"

#include <ctime>
#include <memory>
#include <string>

#include "base/Clock.h"
#include "base/EvDebug.h"
#include "core/IdxFSApp.h"
#include "framework/BrowseResponseHandler.h"
#include "indexdb/ExtentView.h"
#include "indexdb/IndexTables.h"
#include "messages/MessageClasses.h"
#include "qualify/ExtentWalk.h"
#include "qualify/VersionRules.h"
#include "qualify/WalkStages.h"

namespace I2 {

namespace {

// Whole seconds, compared with a strict greater-than: 60 seconds after the last message nothing is
// sent yet, at 61 the next row sends one.
constexpr time_t kBitmapProgressSeconds = 60;
constexpr uint64_t kLargestOrder = ~uint64_t{0};

// The byte count that holds the largest extent id of the table.
KeskError SizeFromLargestExtentId(ExtentView* view, uint64_t& size) {
    // The search starts from the highest possible key and steps down, so it lands on the entry
    // with the largest extent id without reading the table. With no entry to land on, the cursor
    // is not OK and the caller gets 1001.
    ExtentTable* extents = view->GetExtentTable();
    std::unique_ptr<ExtentTableCursor> largest = extents->NewCursor();
    extents->Search(*largest, ExtentTable::kByExtentIdOrder, {uint32_t{0xFFFFFFFF}, kLargestOrder}, kCompareNextDown);
    if (!largest->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                       "Failed to find max extent id from extent table.CTREE error code [%ld]",
                                       static_cast<long>(largest->GetCTreeErrorCode()));
    }
    // The shift gives the index of the byte that holds the id, and one more makes it a count: id
    // 17 lies in byte 2, so 3 bytes are needed.
    size = (uint64_t{largest->GetExtentId()} >> 3) + 1;
    return KeskError();
}

}  // namespace

KeskError GetExtentBitmapForComponents(Indexing::ExtentValidationInfo* info, std::map<std::string, std::string>& bitmaps) {
    if (info == nullptr || !info->has(Indexing::ExtentValidationInfo::kComponents)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to fetch extent cumulative bitmap from validation request.");
    }
    // The map is not cleared first: entries the caller already had stay, unless a component of the
    // request has the same id.
    for (auto component : info->get(Indexing::ExtentValidationInfo::kComponents)) {
        bitmaps[component.get(Indexing::ComponentExtentBitmap::kComponentId)] =
            component.get(Indexing::ComponentExtentBitmap::kBitmap);
    }
    return KeskError();
}

KeskError GenerateIdxExtentBitmap(IdxFSApp& app, ExtentView* view, VersionFilters_t& filters, uint64_t startRowId,
                                  std::vector<unsigned char>& bitmap, uint64_t size, BrowseResponseHandler* handler) {
    EvDebug logger;
    const char* caller = logger.CallerName(__PRETTY_FUNCTION__);
    if (app.GetJobInfoObject() == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Error in fetching job info for validation");
    }
    // size is the function's own copy, so a caller that passed 0 learns the computed size from
    // bitmap.size(). When the lookup fails, bitmap has not been touched.
    if (size == 0) {
        KeskError err = SizeFromLargestExtentId(view, size);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    bitmap.assign(size, 0);

    AppVersionRules rules(app);
    QuitRule quitRule(rules, 1);
    quitRule.QuitsWith(1001, "Quit received.");
    QuitCheck<ExtentView, ExtentTableCursor> quit(quitRule);
    time_t lastProgress = Utils::Clock::Now();
    uint64_t processed = 0;
    EachRow<ExtentView, ExtentTableCursor> progress([&](ExtentTableCursor&) {
        if (handler != nullptr && Utils::Clock::Now() - lastProgress > kBitmapProgressSeconds) {
            logger.DebugLvl(4, caller, "Sending Progress message, extents processed [%llu]",
                            static_cast<unsigned long long>(processed));
            (void)handler->SendProgressResponse();  // a lost progress message changes nothing
            lastProgress = Utils::Clock::Now();
        }
        // This stage stands before the validity stage, so the number logged counts rows read, not
        // bits set.
        ++processed;
    });
    ExtentValidity valid(rules, filters);
    ExtentWalk walk(logger, {&quit, &progress, &valid});
    KeskError err = walk.WalkRowsFrom(view, startRowId, [&](ExtentTableCursor& extent) -> KeskError {
        const uint64_t extentId = extent.GetExtentId();
        // For a caller's size of 2 bytes, ids 0 to 15 fit; id 16 gives byte index 2 and is left
        // out. Without this test the write below would run past the vector.
        if ((extentId >> 3) >= bitmap.size()) {
            // A size the caller gave need not hold every id: such an id is not the caller's to see.
            logger.DebugLvl(2, caller, "Extent [%llu] lies beyond the bitmap of [%llu] bytes, not set",
                            static_cast<unsigned long long>(extentId), static_cast<unsigned long long>(bitmap.size()));
            return KeskError();
        }
        // Id 13 goes to byte 1, bit 5, mask 0x20. The OR makes a second valid copy of the same
        // extent harmless.
        bitmap[extentId >> 3] |= static_cast<unsigned char>(1u << (extentId & 7));
        return KeskError();
    });
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

void InspectBitmap(const unsigned char* bitmap, unsigned long length) {
    EvDebug logger;
    std::string set;
    // length counts bytes, and the loop runs over bits: the two bytes 0x05 0x01 are listed as "0,
    // 2, 8, ".
    for (unsigned long n = 0; n < 8 * length; ++n) {
        if ((bitmap[n >> 3] & (1u << (n & 7))) != 0) set += std::to_string(n) + ", ";
    }
    logger.DebugLvl(7, "InspectBitMap", "Set Extents [%s]", set.c_str());
}

}  // namespace I2
