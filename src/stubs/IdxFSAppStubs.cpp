// IdxFSApp: when the dangling-stub resolver runs over the open database and on what. The
// database cache keeps whether the database holds stubs, so that one without is not searched
// again until playback adds a stub; a run after a job's commit looks at the unresolved stubs of
// the "default" view's file-system components, and saves only stubs whose newest own archive file
// is one a committed job of this database wrote (or the committed job's own); the upgrade of an
// old database re-examines every stub.
#include <algorithm>
#include <string>
#include <vector>

#include "core/IdxFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "messages/MessageClasses.h"
#include "stubs/TDanglingStubsResolver.h"

namespace I2 {

namespace {

constexpr const char* kResolvedViewId = "default";
constexpr int kStatusUnknown = 0;
constexpr int kStatusStubs = 1;
constexpr int kStatusNoStubs = 2;
// An image committed for catalog alone (none of the other marks) holds no data a stub of this
// resolution may be judged by.
constexpr uint32_t kImageFlagsTakenWithCatalog = kImageFlagCommitted | kImageFlagWhole | kImageFlagPartial;

bool IsImageTaken(uint32_t flags) {
    return (flags & kImageFlagCommittedForCatalog) == 0 || (flags & kImageFlagsTakenWithCatalog) != 0;
}

// The archive files of the taken images, then the committed job's own (an id may come twice).
KeskError ValidAfilesForStubResolution(CommonView& common, const std::vector<unsigned int>& afileIds,
                                       std::vector<uint32_t>& validAfiles) {
    std::vector<uint32_t> takenImages;
    ImageTable* images = common.GetImageTable();
    ImageTableCursor* image = images->Scan(0);
    for (; image->IsOK(); (*image)++) {
        if (IsImageTaken(image->GetFlags())) takenImages.push_back(image->GetImageId());
    }
    if (image->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, *images, "read images");
    std::sort(takenImages.begin(), takenImages.end());
    ArchiveFileTable* afiles = common.GetArchiveFileTable();
    ArchiveFileTableCursor* afile = afiles->Scan(0);
    for (; afile->IsOK(); (*afile)++) {
        if (std::binary_search(takenImages.begin(), takenImages.end(), afile->GetImageId())) {
            validAfiles.push_back(afile->GetAfileId());
        }
    }
    if (afile->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, *afiles, "read archive files");
    validAfiles.insert(validAfiles.end(), afileIds.begin(), afileIds.end());
    return KeskError();
}

}  // namespace

KeskError IdxFSApp::ResolvePotentiallyDanglingStubs(bool allStubs, const std::vector<unsigned int>& afileIds) {
    KeskError err = ResolvePotentiallyDanglingStubs_iterative(allStubs, afileIds);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxFSApp::MigrateStubsIntoNewSchema() {
    KeskError err = ResolvePotentiallyDanglingStubs(true, {});
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

int IdxFSApp::doPrecheckForStubPresence(DbCache& cache) {
    for (const Indexing::DbView& view : cache.GetViews()) {
        const std::string viewId = view.get(Indexing::DbView::kViewId);
        if (viewId != kResolvedViewId) continue;
        for (auto component : view.get(Indexing::DbView::kComponents)) {
            if (GetViewTypeFromViewId(viewId) != kDbViewFS) continue;
            const std::string componentId = component.get(Indexing::DbComponent::kComponentId);
            FSView* fsView = nullptr;
            if (OpenFsView(viewId, componentId, fsView).IsError()) return kStatusUnknown;
            StubTableCursor* row = fsView->GetStubTable()->Scan(0);
            const bool hasRow = row->IsOK();
            const bool unreadable = row->GetErrorCode() == kCursorFailed;
            if (CloseDbView(viewId, componentId).IsError() || unreadable) return kStatusUnknown;
            if (hasRow) return kStatusStubs;
        }
    }
    return kStatusNoStubs;
}

KeskError IdxFSApp::ResolvePotentiallyDanglingStubs_iterative(bool allStubs,
                                                              const std::vector<unsigned int>& afileIds) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    DbCache* cache = nullptr;
    KeskError err = IdxCTreeDbManager::Instance()->GetDbCache(m_dbParams, cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (cache->GetStubPresentStatus() == kStatusUnknown) {
        const int status = doPrecheckForStubPresence(*cache);
        if (status == kStatusUnknown) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "Unable to check the presence of the stubs");
        }
        (void)cache->SetStubPresentStatus(status);  // a status of 1 or 2 is always taken
    }
    if (cache->GetStubPresentStatus() == kStatusNoStubs) {
        m_logger.DebugLvl(2, fn, "Skip Stub Resolver for non-Trelis backupset");
        return KeskError();
    }

    // Archive files given (after a commit) turn the foreign-stub rule on; none (the upgrade) leave
    // every stub subject to saving.
    std::vector<uint32_t> validAfiles;
    if (!afileIds.empty()) {
        CommonView* common = nullptr;
        err = OpenCommonView(common);
        if (err.IsError()) return err.Push(IDX_HERE);
        err = ValidAfilesForStubResolution(*common, afileIds, validAfiles);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    TDanglingStubsResolver resolver(*this, allStubs, validAfiles, m_jobInfo);
    for (const Indexing::DbView& view : cache->GetViews()) {
        if (view.get(Indexing::DbView::kViewType) != kDbViewFS) continue;
        const std::string viewId = view.get(Indexing::DbView::kViewId);
        if (viewId != kResolvedViewId) continue;
        for (auto component : view.get(Indexing::DbView::kComponents)) {
            (void)resolver.addView(viewId, component.get(Indexing::DbComponent::kComponentId));  // repeats add nothing
        }
    }
    err = resolver.run();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
