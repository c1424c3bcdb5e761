// IdxFSApp: creating, opening and closing the application's index database, and the properties
// record a new database is born with.
#include <cinttypes>
#include <cstdio>
#include <random>

#include "base/KeskDirectory.h"
#include "core/IdxFSApp.h"
#include "core/SubsystemSteps.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "indexdb/CommonView.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

// The database version this system writes and expects.
constexpr uint32_t kCurrentDbVersion = 12;


const char* ModeName(DBMODE mode) { return mode == DBMODE_WRITE ? "write" : "read"; }

// A new random database id: 32 lower-case hexadecimal characters.
std::string GenerateRandomDBId() {
    // One engine per thread, seeded on that thread's first call, so concurrent callers share no
    // state and need no lock.
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    char text[33];
    // Each draw is padded to 16 digits, so the length is fixed: a draw of 255 gives
    // 00000000000000ff. The buffer's 33rd byte is for the terminator.
    std::snprintf(text, sizeof text, "%016" PRIx64 "%016" PRIx64, static_cast<uint64_t>(engine()),
                  static_cast<uint64_t>(engine()));
    return text;
}

}  // namespace

// Case sensitivity and delimiter come from the application, not from the record; only the view
// flag is read from props.
DbViewProps IdxFSApp::MakeDbViewProps(const Indexing::DbProps& props) {
    return DbViewProps(getIsCaseSensitive(), getDelimiter(), props.get(Indexing::DbProps::kViewPropsFlag) != 0);
}

// Always returns success, which is why callers drop the result. Each call draws a new database id,
// so it must not be run on the record of an existing database.
KeskError IdxFSApp::SetDbPropsFieldsOnCreate(Indexing::DbProps& props) {
    props.set(Indexing::DbProps::kField7, 0);
    props.set(Indexing::DbProps::kAppType, static_cast<int64_t>(static_cast<uint32_t>(getAppType())));
    props.set(Indexing::DbProps::kCaseSensitive, getIsCaseSensitive() ? 1 : 0);
    const char delimiter[2] = {getDelimiter(), '\0'};
    // The explicit length stores exactly one character, even if the delimiter is the null
    // character, where a plain C string would come out empty.
    props.set(Indexing::DbProps::kPathDelimiter, std::string_view(delimiter, 1));
    props.set(Indexing::DbProps::kDbId, GenerateRandomDBId());
    props.set(Indexing::DbProps::kDbVersion, kCurrentDbVersion);
    return KeskError();
}

// On success the new database stays open in write mode with its common view in m_dbViews, until
// CloseDb gives the connection back.
KeskError IdxFSApp::CreateDb(const std::string& dbGroup, const std::string& dbName) {
    // A database still open here would otherwise lose its views and keep its connection counted.
    KeskError err = CloseDb();
    if (err.IsError()) return err.Push(IDX_HERE);

    const db_params_t params(dbGroup, dbName);
    err = determineCaseSensitivityOnDbCreation(params);
    // Nothing is open and nothing counted yet: no parameters stay behind for a later CloseDb.
    if (err.IsError()) return err.Push(IDX_HERE);
    // Set before the manager is called, because the CloseDb on the failure path below finds the
    // connection to give back through these two members.
    m_dbParams = params;
    m_dbMode = DBMODE_WRITE;

    Indexing::DbProps props;
    (void)SetDbPropsFieldsOnCreate(props);

    DbCache* cache = nullptr;
    err = IdxCTreeDbManager::Instance()->Create(m_dbParams, props, cache);
    if (err.IsError()) {
        // The manager counted no connection for us (a database it knows already may be open
        // elsewhere): forget the parameters instead of giving back a connection that is not ours.
        m_dbParams = db_params_t();
        return err.Push(IDX_HERE);
    }
    auto view = std::make_shared<CommonView>();
    err = view->Create(cache->GetPath(), MakeDbViewProps(props));
    if (err.IsError()) {
        // The view is not in m_dbViews yet, so CloseDb only returns the connection and the shared
        // pointer frees the view. CloseDb's own result is dropped so that the caller sees why the
        // view failed.
        err.Push(IDX_HERE);
        (void)CloseDb();
        return err;
    }
    cache->AddViewCache(kCommonViewId, view->GetViewCache());
    view->SetJobInfo(m_jobInfo);
    m_dbViews[kCommonViewId] = view;
    return KeskError();
}

// Works on the directory alone: no connection is counted, m_dbParams is untouched and nothing
// stays open afterwards, unlike CreateDb.
KeskError IdxFSApp::CreateDbAtPath(const std::string& path) {
    // New properties (a new database id, every count at 0) over an index would tie what it holds
    // to another identity.
    if (IdxCTreeDbManager::HoldsIndex(path)) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__),
                          "Database directory [%s] already holds an index, not creating over it", path.c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 17, "An index exists at [%s]", path.c_str());
    }
    (void)KeskDirectory::Create(path, true);
    Indexing::DbProps props;
    (void)SetDbPropsFieldsOnCreate(props);
    KeskError err = Utils::DumpDbPropsToDisk(path, props);
    if (err.IsError()) return err.Push(IDX_HERE);
    CommonView view;
    err = view.Create(path, MakeDbViewProps(props));
    (void)view.close(false);
    return err;
}

KeskError IdxFSApp::OpenDb(const db_params_t& params, DBMODE mode) { return OpenDb(params, mode, false); }

// The lookup and the access check run before the current database is closed, so a refusal there
// leaves it open. An error after that point leaves this object with no database open.
KeskError IdxFSApp::OpenDb(const db_params_t& params, DBMODE mode, bool skipVersionCheck) {
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    DbCache* cache = nullptr;
    KeskError err = manager->GetDbCache(params, cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (mode == DBMODE_WRITE && !cache->GetAccessible()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "Access denied");
    }

    EvDebug callLogger;
    // This also closes and reopens when the same database is asked for again, dropping its views.
    // OpenDbForOperation compares parameters and mode first to avoid that.
    if (!m_dbParams.dbGroup.empty() && !m_dbParams.dbName.empty()) {
        callLogger.DebugLvl(1, m_logger.CallerName(__PRETTY_FUNCTION__),
                            "Closing DB [%s] - Opening DB in [%s] - previous mode [%s] - present mode [%s].",
                            m_dbParams.dbName.c_str(), params.dbName.c_str(), ModeName(m_dbMode), ModeName(mode));
        err = CloseDb();
        if (err.IsError()) return err.Push(IDX_HERE);
    }

    // With skipVersionCheck set, a database of any version is opened as it is, neither refused nor
    // upgraded.
    if (!skipVersionCheck) {
        const uint32_t version = cache->GetDbVersion();
        // With a current version of 12, 13 is refused, 12 passes straight on and 11 goes through
        // the upgrade below.
        if (version > kCurrentDbVersion) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Database version [%u] is higher than known version [%u]",
                                           version, kCurrentDbVersion);
        }
        if (version < kCurrentDbVersion) {
            m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__),
                              "Db version [%u] is less than the expected version [%u]", version, kCurrentDbVersion);
            // Check and mark are one call, so that two openers do not both start the upgrade. The
            // one that finds the mark set gets an error at once and does not wait.
            if (!cache->CheckAndSetBeingUpgraded()) {
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 1009,
                                               "Database is being upgraded from version [%u] to version [%u]", version,
                                               kCurrentDbVersion);
            }
            // The upgrade runs while this object has no database open and before a connection is
            // counted for this open. If no step is registered, an old database cannot be opened
            // this way.
            const auto upgradeDb = SubsystemSteps::Registered().upgradeDb;
            err = upgradeDb != nullptr ? upgradeDb(*this, params, version)
                                       : SubsystemSteps::NotServed(IDX_HERE, "upgrade");
            // Cleared before the error is looked at; a mark left behind by a failed upgrade would
            // make later opens fail as if one were still running.
            cache->ClearBeingUpgraded();
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    }

    // The members are set only once the connection is counted. If counting fails they name no
    // database, and a later CloseDb gives nothing back.
    err = manager->IncrDbConnection(params, mode);
    if (err.IsError()) return err.Push(IDX_HERE);
    m_dbParams = params;
    m_dbMode = mode;
    callLogger.DebugLvl(2, m_logger.CallerName(__PRETTY_FUNCTION__), "Opening DB [%s] in [%s] mode.",
                        params.dbName.c_str(), ModeName(mode));
    return KeskError();
}

KeskError IdxFSApp::CloseDb() {
    // Either name being empty means nothing is open, so CloseDb can be called at any time and more
    // than once.
    if (m_dbParams.dbGroup.empty() || m_dbParams.dbName.empty()) return KeskError();
    // Views are closed before the connection they work under is given back.
    for (auto& [key, view] : m_dbViews) {
        if (!view) continue;
        (void)view->close(false);
        view.reset();
        if (m_logger.getDebugLevel() > 4) {
            m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__), "Closed Db view [%s].", key.c_str());
        }
    }
    m_dbViews.clear();
    KeskError err = IdxCTreeDbManager::Instance()->DecrDbConnection(m_dbParams, m_dbMode);
    // On failure the parameters stay while the views are already gone, so another CloseDb tries
    // only the connection again.
    if (err.IsError()) return err.Push(IDX_HERE);
    if (m_logger.getDebugLevel() > 4) {
        m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__), "Closed DB [%s] in [%s] mode.",
                       m_dbParams.dbName.c_str(), ModeName(m_dbMode));
    }
    // Emptying the parameters marks the database as closed; without it the next CloseDb would give
    // the same connection back twice.
    m_dbParams = db_params_t();
    return KeskError();
}

}  // namespace I2
