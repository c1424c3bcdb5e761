/*
 * Holds a request's database, worker, handler parameter and lane; the destructor is defined here,
 * where MsgHandlerParam.h is included, because deleting the parameter needs that class's
 * definition.
 */
#include "dbmanager/DbConsistencyCheckItem.h"

#include "framework/MsgHandlerParam.h"

namespace I2 {

DbConsistencyCheckItem::DbConsistencyCheckItem(const std::string& dbGroup, const std::string& dbName,
                                               KeskWorkerFn worker, MsgHandlerParam* param, TP_SerialID lane)
    : m_dbName(dbName), m_dbGroup(dbGroup), m_worker(worker), m_param(param), m_lane(lane) {}

DbConsistencyCheckItem::~DbConsistencyCheckItem() = default;

}  // namespace I2
