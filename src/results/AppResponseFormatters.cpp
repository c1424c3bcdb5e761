// The guest-file and mail-server formatters. The vCenter formatter's view-link fetch lives in
// VCenterAppResponseFormatter.cpp.
#include "results/AppResponseFormatters.h"

#include "qualify/VersionLocations.h"
#include "core/VersionFilters.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"

namespace I2 {

namespace {

using databrowse::BrowseData;
using databrowse::BrowseRequest;

// Machine names are read from the request only when it asks for this view; otherwise they stay
// empty and paths are left as the base formed them.
constexpr const char* kGuestFileView = "VSAFILEVIEW";
constexpr int64_t kMachineDisplayNameFlag = 17;
constexpr int64_t kMachineNameFlag = 18;
constexpr const char* kMailDefaultView = "default";
// Item paths of a machine's guest files use this separator whatever the application's delimiter.
constexpr char kMachineSeparator = '\\';

// A text shorter than the prefix gives false, as compare then sees only the shorter text: "\vm"
// does not start with "\vm1". An empty prefix matches everything.
bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// prefix followed by text, with one separator between them.
std::string Prefixed(const std::string& prefix, const std::string& text) {
    // With prefix "\vm1", both "\C\a" and "C\a" become "\vm1\C\a"; an empty text becomes "\vm1\".
    if (!text.empty() && text[0] == kMachineSeparator) return prefix + text;
    return prefix + kMachineSeparator + text;
}

}  // namespace

// ---------------------------------------------------------------- guest files of a machine

VsaVmAppResponseFormatter::VsaVmAppResponseFormatter(char delimiter, VersionFilters_t& filters, BrowseRequest* request)
    : FSAppResponseFormatter(delimiter, filters, request) {
    if (request == nullptr || !request->has(BrowseRequest::kAdvancedConfig)) return;
    const auto advanced = request->get(BrowseRequest::kAdvancedConfig);
    if (advanced.get(databrowse::BrowseAdvancedConfig::kView) != kGuestFileView) return;
    const auto flags = advanced.get(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                           .get(databrowse::BrowseAdvancedSettings::kJobSelection)
                           .get(databrowse::BrowseJobSelection::kAdditionalFlags);
    // The list is read to its end, so if a flag type occurs twice the later value stays.
    for (const auto& flag : flags) {
        const int64_t key = flag.get(databrowse::AdditionalFlag::kFlagType);
        if (key == kMachineDisplayNameFlag) m_machineDisplayName = flag.get(databrowse::AdditionalFlag::kValue);
        if (key == kMachineNameFlag) m_machineName = flag.get(databrowse::AdditionalFlag::kValue);
    }
}

KeskError VsaVmAppResponseFormatter::FormResponseItem(FSView* view, VERSIONTYPE id, BrowseData& item) {
    KeskError err = FSAppResponseFormatter::FormResponseItem(view, id, item);
    if (err.IsError()) return err.Push(IDX_HERE);
    // The base forms the item through the cursor operation, which rewrote it already; the prefix
    // tests make this second pass change nothing.
    updatePathIfNeeded(item);
    return err;
}

KeskError VsaVmAppResponseFormatter::FormResponseItem(FSView* view, VersionTableCursor& cursor, BrowseData& item) {
    KeskError err = FSAppResponseFormatter::FormResponseItem(view, cursor, item);
    if (err.IsError()) return err.Push(IDX_HERE);
    updatePathIfNeeded(item);
    return err;
}

// Without a machine name nothing is changed, not even the display path. With name "vm1", display
// name "Web", path "\C\a" and no display path, the item gets display path "\Web\C\a" and path
// "\vm1\C\a"; a second call finds both prefixes and changes nothing.
void VsaVmAppResponseFormatter::updatePathIfNeeded(BrowseData& item) const {
    if (m_machineName.empty()) return;
    // Taken before the path is rewritten, so a display path derived from it carries the display
    // name alone and not the machine name as well.
    const std::string path = item.get(BrowseData::kPath);
    if (!m_machineDisplayName.empty()) {
        const std::string displayPrefix = std::string(1, kMachineSeparator) + m_machineDisplayName;
        const std::string displayPath = item.get(BrowseData::kDisplayPath);
        if (displayPath.empty()) {
            item.set(BrowseData::kDisplayPath, Prefixed(displayPrefix, path));
        } else if (!StartsWith(displayPath, displayPrefix)) {
            item.set(BrowseData::kDisplayPath, Prefixed(displayPrefix, displayPath));
        }
    }
    // A plain text test: a path under machine "vm10" counts as under "vm1" too.
    const std::string prefix = std::string(1, kMachineSeparator) + m_machineName;
    if (!StartsWith(path, prefix)) item.set(BrowseData::kPath, Prefixed(prefix, path));
}

// ---------------------------------------------------------------- mail-server items

KeskError ExchangeDBAppResponseFormatter::FormResponseItem(FSView* view, VersionTableCursor& cursor, BrowseData& item) {
    KeskError err = FSAppResponseFormatter::FormResponseItem(view, cursor, item);
    if (err.IsError()) return err.Push(IDX_HERE);
    // In other views the item keeps the size the base gave it.
    if (view->getViewId() == kMailDefaultView) {
        KeskError sized = ComputeAndSetSize(view, cursor, item);
        if (sized.IsError()) return sized.Push(IDX_HERE);
    }
    return err;
}

// Replaces the item's size by a sum over the node's versions, walked downward from this version's
// order-by value to the first counted one with the stop flag. If the walk meets sizes 5, 7 and
// 100, the last one flagged, the size is 112 and older versions are not read.
KeskError ExchangeDBAppResponseFormatter::ComputeAndSetSize(FSView* view, VersionTableCursor& cursor, BrowseData& item) {
    // A version that carries the stop flag itself needs no walk and keeps the size already in the
    // item.
    if ((cursor.GetIdxFlags() & VersionFlags::kIdxSizeWalkStop) != 0) return KeskError();
    VersionTable* table = view->GetVersionTable();
    // The walk moves the caller's own cursor, so its place is saved here and restored before the
    // size is set; otherwise the caller would go on from another version.
    KeskError err = SaveVersionContext(table, cursor);
    if (err.IsError()) return err.Push(IDX_HERE);

    const uint32_t node = cursor.GetNodeId();
    const uint64_t orderBy = cursor.GetOrderBy();
    table->Search(cursor, VersionTable::kByNodeOrderBy, {node, orderBy}, kCompareNextDown);
    const LocationFilters locations(&m_versionFilters->afileFilter.validAfiles);
    uint64_t size = 0;
    // The chain is the node's own versions: the search order goes on into other nodes' versions.
    for (; cursor.IsOK() && cursor.GetNodeId() == node; ++cursor) {
        // Skipped before the stop test: a version without a valid location adds nothing and does
        // not end the walk even when flagged, so the sum reaches back to a flagged version that
        // does have one.
        if (!VersionLocations::HasValidLocation(view, cursor, locations)) continue;
        size += cursor.GetAppSize();
        // Tested after the addition, so the version that ends the walk is part of the sum.
        if ((cursor.GetIdxFlags() & VersionFlags::kIdxSizeWalkStop) != 0) break;
    }

    err = RestoreVersionContext(table, cursor);
    if (err.IsError()) return err.Push(IDX_HERE);
    item.set(BrowseData::kSize, static_cast<int64_t>(size));
    return KeskError();
}

}  // namespace I2
