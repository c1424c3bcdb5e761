// The playback work item: what the playback worker (IdxCTreeApp::PlayLogFile) gets for one log,
// built by the database manager's consistency check from the playback request's work item through
// the factory registered by RegisterPlayBackParamFactory. It keeps that work item whole: the
// handler parameter and the record in which the playback handler put what it read of the request
// (log path, playback type, stream information, job, client, database, application type, context,
// reconstruction task and the application made for the request), so that nothing is read twice.
//
// Ownership: owns the work item (and with it the handler parameter, the request and the
// application); the worker deletes the item. Threads: one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "core/DbConsistencyCheckParam.h"
#include "dbmanager/KeskThreadPool.h"
#include "framework/MsgHandlerParam.h"

namespace I2 {

class PlayBackMsgParam {
public:
    // REQUIRES: item is not null.
    PlayBackMsgParam(std::unique_ptr<DbConsistencyCheckParam> item, const std::string& dbNameOverride)
        : m_item(std::move(item)), m_dbNameOverride(dbNameOverride) {}
    PlayBackMsgParam(const PlayBackMsgParam&) = delete;
    PlayBackMsgParam& operator=(const PlayBackMsgParam&) = delete;

    MsgHandlerParam* GetHandlerParam() const { return m_item->GetHandlerParam(); }
    // The lane the stream's logs are queued under on the database pool.
    TP_SerialID GetStreamSerial() const { return m_item->GetLane(); }
    // When not empty, replaces the database name of the stream information.
    const std::string& GetDbNameOverride() const { return m_dbNameOverride; }
    // What the playback handler read of the request.
    db_consistenty_req_t& GetReq() const { return m_item->GetReq(); }

private:
    std::unique_ptr<DbConsistencyCheckParam> m_item;
    std::string m_dbNameOverride;
};

// Makes the database manager build PlayBackMsgParam items for playback work. The first call
// registers the factory; later calls do nothing.
void RegisterPlayBackParamFactory();

}  // namespace I2
