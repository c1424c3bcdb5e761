// The lock and unlock request of one index database on behalf of a job. The lock itself lives in
// the database manager; this operation asks for it, makes the database's cached properties reach
// the disk once a lock is granted, and answers the requester. A lock is only left in place when the
// requester was told of it.
#include "base/EvDebug.h"
#include "base/IdxUtils.h"
#include "core/IdxCTreeApp.h"
#include "core/RequestWorkerSupport.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/MsgHandlerParam.h"
#include "messages/MessageClasses.h"

namespace I2 {

KeskError IdxCTreeApp::ProcessLockDb(MsgHandlerParam* param) {
    if (param == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    EvDebug log;
    RequesterSession session(*param, log, 0);
    if (!session.IsHeld()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to acquire Session");

    const auto request = RequestOf<Indexing::LockIdxDBReq>(*param);
    const std::string dbGroup = request.get(Indexing::LockIdxDBReq::kGroup);
    const std::string dbName = request.get(Indexing::LockIdxDBReq::kDbName);
    const uint64_t jobId = static_cast<uint64_t>(request.get(Indexing::LockIdxDBReq::kJob));
    const bool option = request.has(Indexing::LockIdxDBReq::kOption) && request.get(Indexing::LockIdxDBReq::kOption) != 0;
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();

    KeskError err;
    bool locked = false;
    if (request.get(Indexing::LockIdxDBReq::kLock) == 0) {
        err = manager->unlock(dbGroup, dbName, jobId, locked, option);
    } else {
        const int kind = request.get(Indexing::LockIdxDBReq::kMode) != 0 ? IdxCTreeDbManager::kLockRequest
                                                                          : IdxCTreeDbManager::kLockJob;
        err = manager->lock(this, db_params_t(dbGroup, dbName), jobId, kind, locked, option);
        if (locked) {
            err = manager->FlushDbCache(Utils::FormBackupSetAndDbName(dbGroup, dbName));
            if (err.IsError()) {
                // A lock whose properties did not reach the disk is not kept: the flush error is
                // only logged, and the requester hears whether the undo failed.
                log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "FlushDbCache failed with error [%s]. Unlocking DB [%s]",
                             err.GetText().c_str(), dbName.c_str());
                err = manager->unlock(dbGroup, dbName, jobId, locked, option);
                locked = false;
            }
        }
    }
    if (err.IsError() || !locked) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Request failed. Reason [%s]",
                     err.IsError() ? err.GetText().c_str() : "active connections");
    }

    Indexing::LockIdxDBResp reply;
    reply.set(Indexing::LockIdxDBResp::kStatus, locked ? 1 : 0);
    if (err.IsError()) reply.set(Indexing::LockIdxDBResp::kError, err.GetText());
    bool timedOut = false;
    err = SendReply(*param, reply, timedOut);
    if (err.IsError() || timedOut) {
        log.DebugLvl(1, log.CallerName(__PRETTY_FUNCTION__),
                     "Couldn't not acknowledge back to the requester for lock/unlock db.Error:[%s] TimedOut:[%s]",
                     err.GetText().c_str(), timedOut ? "true" : "false");
        // No lock stays held for a requester that never heard of it.
        bool released = false;
        (void)manager->unlock(dbGroup, dbName, jobId, released, option);  // best effort: the answer is lost already
    }
    session.Release();
    log.DebugLvl(0, log.CallerName(__PRETTY_FUNCTION__), "Exiting lock DB request for DB [%s]", dbName.c_str());
    return KeskError();
}

}  // namespace I2
