#include <map>
#include <string>

#include "indexdb/SearchAcceleratorStatistics.h"

#include "indexdb/FSView.h"
#include "indexdb/Statistics.h"

namespace I2 {

namespace {

constexpr const char* kParentAccelerator = "parent";
constexpr const char* kModifiedTimeAccelerator = "modifiedTime";

// Walks every version of the table, in id order, handing each to visit; fails when the walk does.
template <class Visit>
KeskError EachVersion(VersionTable& versions, Visit visit) {
    auto cursor = versions.NewCursor();
    versions.ScanOrder(*cursor, VersionTable::kById, 0);
    for (; cursor->IsOK(); (*cursor)++) visit(*cursor);
    if (cursor->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, versions, "read versions");
    return KeskError();
}

KeskError CountAccelerator(VersionTable& versions, const std::string& name, Statistics& statistics,
                           const FSVersionNodeCache* nodes) {
    const bool byParent = name == kParentAccelerator;
    if (!byParent && name != kModifiedTimeAccelerator) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Unknown search accelerator [%s]", name.c_str());
    }
    // Counted first, added once per key: a key's companion and frequency come out whole.
    std::map<uint64_t, uint64_t> counts;
    KeskError err = EachVersion(versions, [&](VersionTableCursor& version) {
        if (nodes != nullptr && !nodes->Holds(version.GetNodeId())) return;
        if (byParent) {
            if (version.GetParentId() != 0) ++counts[version.GetParentId()];
        } else {
            ++counts[static_cast<uint32_t>(version.GetMtime())];
        }
    });
    if (err.IsError()) return err.Push(IDX_HERE);
    for (const auto& [value, count] : counts) statistics.Add(std::to_string(value), count, value);
    return KeskError();
}

}  // namespace

KeskError FSVersionNodeCache::Load() {
    if (m_loaded) return KeskError();
    KeskError err = EachVersion(*m_view->GetVersionTable(), [&](VersionTableCursor& version) {
        if (version.GetDeathImage() == 0) m_nodes.insert(version.GetNodeId());
    });
    if (err.IsError()) return err.Push(IDX_HERE);
    m_loaded = true;
    return KeskError();
}

KeskError GetSearchAcceleratorStatistics(FSView& view, const std::string& name, Statistics& statistics,
                                         FSVersionNodeCache* nodes) {
    KeskError err = nodes != nullptr ? nodes->Load() : KeskError();
    if (err.IsSuccess()) err = CountAccelerator(*view.GetVersionTable(), name, statistics, nodes);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
