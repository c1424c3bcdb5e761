// The playback work item: what the playback worker (IdxCTreeApp::PlayLogFile) gets for one log,
// built by the database manager's consistency check from a playback request's work item through
// the factory registered by RegisterPlayBackParamFactory.
//
// Ownership: owns the handler parameter (and with it the request); the worker deletes the item.
// Threads: one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "dbmanager/KeskThreadPool.h"
#include "framework/MsgHandlerParam.h"

namespace I2 {

class PlayBackMsgParam {
public:
    PlayBackMsgParam(MsgHandlerParam* param, TP_SerialID streamSerial, const std::string& dbNameOverride)
        : m_param(param), m_streamSerial(streamSerial), m_dbNameOverride(dbNameOverride) {}
    PlayBackMsgParam(const PlayBackMsgParam&) = delete;
    PlayBackMsgParam& operator=(const PlayBackMsgParam&) = delete;

    MsgHandlerParam* GetHandlerParam() const { return m_param.get(); }
    // The lane the stream's logs are queued under on the database pool.
    TP_SerialID GetStreamSerial() const { return m_streamSerial; }
    // When not empty, replaces the database name of the stream information.
    const std::string& GetDbNameOverride() const { return m_dbNameOverride; }

private:
    std::unique_ptr<MsgHandlerParam> m_param;
    TP_SerialID m_streamSerial;
    std::string m_dbNameOverride;
};

// Makes the database manager build PlayBackMsgParam items for playback work. The first call
// registers the factory; later calls do nothing.
void RegisterPlayBackParamFactory();

}  // namespace I2
