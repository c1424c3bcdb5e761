// Whether an index is due for compaction: the index server that serves it must be this one, and
// one of its change counts must have reached its threshold.
#include <cinttypes>

#include "base/ConfigLoader.h"
#include "core/ConfigKeys.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/IndexingJobInfo.h"
#include "idxclient/VelmarCallHelper.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

int ReadThreshold(const Utils::ConfigLoader& loader, const char* key) {
    int value = 0;
    (void)loader.GetProperty(key, "", value);  // unset: 0
    return value;
}

}  // namespace

// The base rule covers only the index server: true means the server on record is this job's
// client, not yet that compaction is worthwhile. Missing job information, a failed lookup and an
// unknown database all answer false, so in doubt the index is left as it is.
bool IdxCTreeApp::CompactDbCriteria() {
    if (m_jobInfo == nullptr) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "No job information to decide compaction with.");
        return false;
    }
    const std::string dbGroup = m_jobInfo->GetDbGroup();
    App::GetIndexDBInfo request;
    // The request names the database group alone; the answer is expected to fill in the server.
    request.edit(App::GetIndexDBInfo::kDbInfos).add().set(App::IndexDbInfo::kGroup, dbGroup);
    App::GetIndexDBInfo response;
    KeskError err = Utils::ExecuteAppMgrSP(App::GetIndexDBInfo::kClassHash, request, response);
    if (err.IsError()) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__),
                          "Error while executing AppMgr SP [GetIndexDBInfo] for Db [%s]. Error [%s].", dbGroup.c_str(),
                          err.GetText().c_str());
        return false;
    }
    const auto servers = response.get(App::GetIndexDBInfo::kDbInfos);
    // Besides reporting a group with no record, this keeps the access to the first entry below
    // within range.
    if (servers.empty()) {
        m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__),
                          "IndexServer Info missing in VQ DB. [%s] must be a deleted backupset.", dbGroup.c_str());
        return false;
    }
    const std::string server = servers[0].get(App::IndexDbInfo::kIndexServerClientName);
    // The names are compared exactly, so a difference in case counts as another server.
    if (server != m_jobInfo->GetClientName()) {
        m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__), "Current IndexServer client for Db [%s] is different [%s].",
                          dbGroup.c_str(), server.c_str());
        return false;
    }
    return true;
}

// The base rule runs first and also guarantees that the job information used below is not null.
// After it the three counters are alternatives: the first to reach its threshold decides and is
// the only one logged.
bool IdxFSApp::CompactDbCriteria() {
    if (!IdxCTreeApp::CompactDbCriteria()) return false;
    std::string indexDir;
    // A failed lookup leaves the folder empty, and the read below fails instead.
    (void)IndexDirManager::Instance()->GetIndexDir(m_jobInfo->GetClientName(), IndexDirManager::kIndexEngineType, indexDir);
    const std::string dbName = m_jobInfo->GetDbName();
    Indexing::DbProps props;
    // For folder "/idx", group "G" and database "D" the properties are read from "/idx/G/D". With
    // an empty folder the path becomes "/G/D".
    KeskError err = Utils::ReadDbPropsFromDisk(indexDir + "/" + m_jobInfo->GetDbGroup() + "/" + dbName, props);
    if (err.IsError()) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "Error while reading properties for Db [%s]. Error [%s].",
                          dbName.c_str(), err.GetText().c_str());
        return false;
    }
    const Utils::ConfigLoader loader;
    // Each threshold is read only when its test is reached, in this order.
    const int versionsAgedMin = ReadThreshold(loader, CONFIGID_CHKPOINT_VERSIONS_AGED_MIN);
    const int64_t versionsAged = props.get(Indexing::DbProps::kCompactionChangeCounter);
    // The bound is inclusive: with a threshold of 1000, a count of 999 goes on to the next test
    // and 1000 makes the index due.
    if (versionsAged >= static_cast<int64_t>(versionsAgedMin)) {
        m_logger.DebugLvl(2, m_logger.CallerName(__PRETTY_FUNCTION__),
                          "DB [%s] is considered for compaction on criteria Versions aged [%" PRId64 "] reached threshold [%d].",
                          dbName.c_str(), versionsAged, versionsAgedMin);
        return true;
    }
    const int itemsAddedMin = ReadThreshold(loader, CONFIGID_CHKPOINT_ITEMS_ADDED_MIN);
    const int64_t itemsAdded = props.get(Indexing::DbProps::kCompactionAuxCounter);
    if (itemsAdded >= static_cast<int64_t>(itemsAddedMin)) {
        m_logger.DebugLvl(2, m_logger.CallerName(__PRETTY_FUNCTION__),
                          "DB [%s] is considered for compaction on criteria Items added [%" PRId64 "] reached threshold [%d].",
                          dbName.c_str(), itemsAdded, itemsAddedMin);
        return true;
    }
    const int afilesAgedMin = ReadThreshold(loader, CONFIGID_CHKPOINT_AFILES_AGED_MIN);
    const uint32_t afilesAged = static_cast<uint32_t>(props.get(Indexing::DbProps::kAfilesAgedSinceCompaction));
    // This comparison is unsigned and 32 bits wide, unlike the two before it. A threshold of -1
    // becomes 4294967295 here, which in practice is not reached, while in the signed tests a count
    // of 0 would already meet it.
    if (afilesAged >= static_cast<uint32_t>(afilesAgedMin)) {
        m_logger.DebugLvl(2, m_logger.CallerName(__PRETTY_FUNCTION__),
                          "DB [%s] is considered for compaction on criteria Afiles aged [%u] reached threshold [%d].",
                          dbName.c_str(), afilesAged, afilesAgedMin);
        return true;
    }
    return false;
}

}  // namespace I2
