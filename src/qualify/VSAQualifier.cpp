// VSAQualifier: the synthetic full of a virtual-machine index. The machine-level items are walked
// as a file-system full walks its components, keeping only each node's latest live version; the
// sort is closed once for them and again after the disks' extents, so that the vector is one
// sequence in (archive file, offset, installation) order.
#include "qualify/VSAQualifier.h"

#include <memory>
#include <vector>

#include "base/IdxUtils.h"
#include "core/IdxFSApp.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "indexdb/TVarlenSortCache.h"
#include "messages/IndexingMessages.h"

namespace I2 {

namespace {

// Both names are compared exactly with the view ids in the database properties. The component walk
// skips both views; the extents then get a loop of their own in SyntheticFull, while the guest
// files get none.
constexpr const char* kExtentView = "EXTENTVIEW";
constexpr const char* kGuestFileView = "VSAFILEVIEW";
// The latest valid version of a node, whenever it was backed up.
constexpr uint64_t kAnyTime = UINT64_MAX;

}  // namespace

KeskError VSAQualifier::DoSyntheticFullForBlockLevel() { return SyntheticFull(); }

// The order of the steps matters: deletedDisks must be complete before the first extent component
// is considered, because extents already added to the sort are not taken out again here. An error
// at any step returns before SendSynthFullResult is reached.
KeskError VSAQualifier::SyntheticFull() {
    EvDebug& log = Logger();
    const char* caller = log.CallerName(__PRETTY_FUNCTION__);
    SynthFullStart start(SorterOf());
    KeskError err = BeginSynthFull(false, start);
    if (err.IsError()) return err.Push(IDX_HERE);
    // With answered set, the method ends in success here, with nothing walked, sorted or sent by
    // the steps below.
    if (start.answered) return KeskError();
    RestoreSessionCache* cache = start.cache;

    std::set<std::string> deletedDisks;
    err = QualifyAllComponents(deletedDisks);
    if (err.IsError()) return err.Push(IDX_HERE);
    log.DebugLvl(-1, caller, "[%llu] deleted items were found during version table scan",
                 static_cast<unsigned long long>(deletedDisks.size()));

    Indexing::DbProps props;
    // Read afresh, because the copy that QualifyAllComponents reads is local to its walk.
    err = ReadDbProps(props);
    if (err.IsError()) return err.Push(IDX_HERE);
    for (auto view : props.get(Indexing::DbProps::kViews)) {
        if (std::string(view.get(Indexing::DbView::kViewId)) != kExtentView) continue;
        for (auto entry : view.get(Indexing::DbView::kComponents)) {
            const std::string component = entry.get(Indexing::DbComponent::kComponentId);
            log.DebugLvl(1, caller, "Processing view [%s] component [%s]", kExtentView, component.c_str());
            // The component id is compared as text with the GUIDs that GatherDeletedDisks made
            // from base names, so both must be spelt alike for a disk to be left out.
            if (deletedDisks.count(component) != 0) {
                log.DebugLvl(-1, caller, "Component GUID [%s] has been found to be deleted and will not be carried forward",
                             component.c_str());
                continue;
            }
            ExtentView* extents = nullptr;
            err = App()->OpenExtentView(kExtentView, component, extents, true);
            if (err.IsError()) return err.Push(IDX_HERE);
            {
                // One read snapshot for the disk's extent scan.
                IndexReadSnapshot snapshot(extents->GetStoreShared());
                err = SynthesizeExtents(extents, cache);
            }
            // Checked after the block has closed, so that the snapshot is gone before either the
            // error return or the closing of the view.
            if (err.IsError()) return err.Push(IDX_HERE);
            (void)App()->CloseDbView(kExtentView, component);  // a view left open is closed with the database
        }
    }
    err = SortRecords();
    if (err.IsError()) return err.Push(IDX_HERE);
    return SendSynthFullResult(cache, true);
}

KeskError VSAQualifier::QualifyAllComponents(std::set<std::string>& deletedDisks) {
    EvDebug& log = Logger();
    const char* caller = log.CallerName(__PRETTY_FUNCTION__);
    // The walk is a lambda so that its many error returns meet in one place, where the failure is
    // logged once and passed up. The sort is closed only after every component has succeeded.
    auto walk = [&]() -> KeskError {
        Indexing::DbProps props;
        KeskError err = ReadDbProps(props);
        if (err.IsError()) return err.Push(IDX_HERE);
        InitHeartBeat();
        err = App()->OpenCommonView(CommonViewRef());
        if (err.IsError()) return err.Push(IDX_HERE);
        // Numbers the components from 1 and runs on from view to view. The skipped views use up no
        // number.
        unsigned int position = 1;
        for (auto view : props.get(Indexing::DbProps::kViews)) {
            const std::string viewName = view.get(Indexing::DbView::kViewId);
            if (viewName == kExtentView || viewName == kGuestFileView) continue;
            for (auto entry : view.get(Indexing::DbView::kComponents)) {
                const std::string component = entry.get(Indexing::DbComponent::kComponentId);
                log.DebugLvl(1, caller, "Processing view [%s] component [%s]", viewName.c_str(), component.c_str());
                CStopWatch watch;
                watch.reset();
                watch.start();
                FSView* fsView = nullptr;
                err = App()->OpenFsView(viewName, component, fsView);
                if (err.IsError()) return err.Push(IDX_HERE);
                EnterComponent(viewName, component, position);
                // Set again for each component and before SynthesizeComponent, so that every
                // component's walk runs with it.
                SetKeepLatestOnly(true);
                UseRunFiltersForComponent();
                {
                    // One read snapshot for the component's walk and the look for deleted disks.
                    IndexReadSnapshot snapshot(fsView->GetStoreShared());
                    err = SynthesizeComponent(fsView, position);
                    // Looks for deleted disks only after a successful walk. Sharing the walk's
                    // snapshot keeps the two in step: otherwise a version written in between could
                    // count as live for one and as deleted for the other.
                    if (err.IsSuccess()) err = GatherDeletedDisks(fsView, deletedDisks);
                }
                if (err.IsError()) return err.Push(IDX_HERE);
                watch.stop();
                log.DebugLvl(0, caller, "Time taken to process view [%s] component [%s] in is [%f]", viewName.c_str(),
                             component.c_str(), watch.seconds());
                SendHeartBeat();
                ++position;
            }
        }
        return KeskError();
    };
    KeskError err = walk();
    if (err.IsError()) {
        log.DebugLvl(-1, caller, "Error while qualifying FSItems : [%s]", err.GetText().c_str());
        return err.Push(IDX_HERE);
    }
    err = SortRecords();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Goes by node and not by version, because only the latest valid version decides. A disk that was
// deleted and later backed up again has a newer version without the flag, so it stays out of the
// set. The set grows over the calls for all components, and a GUID met twice is held once.
KeskError VSAQualifier::GatherDeletedDisks(FSView* view, std::set<std::string>& deletedDisks) {
    EvDebug& log = Logger();
    const char* caller = log.CallerName(__PRETTY_FUNCTION__);
    const char delimiter = App()->getDelimiter();
    const Utils::BitMappedValue* validAfiles = &RunFilters().afileFilter.validAfiles;
    NodeTable* nodes = view->GetNodeTable();
    std::unique_ptr<NodeTableCursor> node = nodes->NewCursor();
    std::unique_ptr<VersionTableCursor> latest = view->GetVersionTable()->NewCursor();
    for (nodes->ScanOrder(*node, NodeTable::kById, 0); node->IsOK(); ++*node) {
        const uint32_t nodeId = node->GetNodeId();
        // A node without a valid version is logged and passed over, not treated as a failure. It
        // adds no GUID, so it keeps no extents from being carried forward.
        if (!view->GetLatestValidVersion(nodeId, kAnyTime, validAfiles, false, true, *latest) || !latest->IsOK()) {
            log.DebugLvl(-1, caller, "Warning! Disk cursor returned on search for node [%u] is invalid", nodeId);
            continue;
        }
        if ((latest->GetFlags() & VersionFlags::kDeletedByUser) == 0) continue;
        std::string path;
        std::string baseName;
        // Unlike a missing version, a name that cannot be read fails the full. Without the base
        // name there is no GUID, and the extents of a deleted disk would be carried forward as if
        // it were live.
        KeskError err = view->GetPathAndBaseName(latest->GetParentId(), latest->GetNameId(), delimiter, path, baseName);
        if (err.IsError()) return err.Push(IDX_HERE);
        log.DebugLvl(0, caller,
                     "(Path [%s], Base Name [%s]) version [%llu] belonging to node [%u] has been deleted by user - "
                     "corresponding components may not be carried forward",
                     path.c_str(), baseName.c_str(), static_cast<unsigned long long>(latest->GetVersionId()), nodeId);
        std::string guid;
        (void)Utils::GetObjectGuid(baseName, true, delimiter, guid);  // always made, of any text
        deletedDisks.insert(guid);
    }
    if (!deletedDisks.empty()) {
        log.DebugLvl(-1, caller, "[%llu] deleted items were found under component [%s] and view [%s]",
                     static_cast<unsigned long long>(deletedDisks.size()), view->getComponentId().c_str(),
                     view->getViewId().c_str());
    }
    return KeskError();
}

}  // namespace I2
