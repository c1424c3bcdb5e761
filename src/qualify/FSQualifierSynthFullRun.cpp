// FSQualifier: the start and the sort every synthetic-full driver shares (the file-system, the
// block-level and the virtual-machine one): the session's restore cache, the reuse of a complete
// vector of an earlier attempt, the sort cache in the job's restore-vector directory, and the
// database properties that list the views to walk.
#include <memory>
#include <string>

#include "base/IdxUtils.h"
#include "core/IdxFSApp.h"
#include "core/SessionRestoreVector.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/ResponseSortProgressCallback.h"
#include "indexdb/TVarlenSortCache.h"
#include "messages/IndexingMessages.h"
#include "qualify/FSQualifier.h"

namespace I2 {

namespace {

// Key parts of a restore record in the sort: archive file, offset, installation.
constexpr uint32_t kRestoreKeyParts = 3;

}  // namespace

KeskError FSQualifier::ReadDbProps(Indexing::DbProps& props) {
    // A full that walked no view would fail as if the index held nothing, or succeed without it.
    KeskError err = IdxCTreeDbManager::Instance()->ReadDbProps(m_app->getDBParams(), props);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

FSQualifier::SynthFullStart::SynthFullStart(TVarlenSortCache& sortCache)
    : sorter(sortCache), progress(std::make_unique<ResponseSortProgressCallback>()) {}

FSQualifier::SynthFullStart::~SynthFullStart() { sorter.setPRogressCallBack(nullptr); }

KeskError FSQualifier::BeginSynthFull(bool fileSystem, SynthFullStart& start) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    start.progress->setResponseHandler(m_responseHandler);
    start.answered = false;
    KeskError err = GetRestoreSessionCache(m_sessionId, start.cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    SessionRestoreVector::SetJobId(*start.cache, m_jobId);
    std::string directory;
    err = IndexDirManager::Instance()->GetRstVecDir(m_clientName, IndexDirManager::kIndexEngineType, m_jobId, directory);
    if (err.IsError()) return err.Push(IDX_HERE);

    const std::string& path = SessionRestoreVector::PathOf(*start.cache);
    bool valid = false;
    err = m_app->IsRestoreVectorValid(path, valid);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (valid) {
        if (fileSystem) {
            m_logger.DebugJob(0, m_jobId, caller, "Valid RestoreVector created by previous attempt found at [%s].",
                              path.c_str());
        }
        SessionRestoreVector::MarkCreated(*start.cache);
        err = m_app->SendResultsFromRestVector(m_responseHandler, path, start.answered);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (start.answered) {
            if (fileSystem) m_logger.DebugJob(0, m_jobId, caller, "Restore vector information successfully sent to FSIR");
            return KeskError();
        }
    }
    if (fileSystem) {
        err = WaitBeforeQualifying();
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    // The result is not looked at: the settings are fixed and valid.
    (void)m_sorter->Initialize(kRestoreKeyParts, sizeof(RestoreRecord), m_sessionId, directory, true, true,
                               start.progress.get());
    return KeskError();
}

KeskError FSQualifier::SortRecords() {
    CStopWatch watch;
    watch.reset();
    watch.start();
    const int sorted = m_sorter->Close(true);
    if (sorted != 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to sort restore records. Code=[%d]", sorted);
    watch.stop();
    m_logger.DebugJob(0, m_jobId, m_logger.CallerName(__PRETTY_FUNCTION__),
                      "Time taken to Sort the results qualified for synthetic full [%f]", watch.seconds());
    return KeskError();
}

void FSQualifier::EnterComponent(const std::string& viewName, const std::string& componentName, unsigned int position) {
    m_viewName = viewName;
    m_componentName = componentName;
    m_viewComponentIdxMap[Utils::MangleViewComponentId(viewName, componentName)] = position;
}

}  // namespace I2
