// Query evaluation of the file-system application: a query-language text is parsed and evaluated
// on one view into a result set of version ids, with or without progress messages and quit checks.
#include <memory>

#include "base/Clock.h"
#include "core/BrowseState.h"
#include "core/IdxFSApp.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/FSViewSearch.h"
#include "indexdb/QueryParser.h"
#include "indexdb/QueryResult.h"
#include "indexdb/ResultSet.h"
#include "qualify/ProgressCallback.h"

namespace {

constexpr time_t kProgressInterval = 60;

}  // namespace

ProgressCallback::ProgressCallback(I2::BrowseResponseHandler* handler, I2::IndexingJobInfo* jobInfo)
    : m_handler(handler), m_jobInfo(jobInfo), m_lastProgress(I2::Utils::Clock::Now()) {}

bool ProgressCallback::Callback() {
    if (m_handler != nullptr && I2::Utils::Clock::Now() - m_lastProgress > kProgressInterval) {
        (void)m_handler->SendProgressResponse();  // a lost progress message only delays the next
        m_lastProgress = I2::Utils::Clock::Now();
        m_logger.DebugLvl(4, m_logger.CallerName(__PRETTY_FUNCTION__), "Progress message posted from db search");
    }
    if (m_jobInfo == nullptr) return true;
    m_jobInfo->UpdateLastAccessTime();
    if (!m_jobInfo->ShouldQuitJob()) return true;
    m_askedToStop = true;
    return false;
}

namespace I2 {

namespace {

// The parsed query, or 1001 with the text the callers log.
KeskError ParseQuery(const std::string& query, std::unique_ptr<QExpression>& expression) {
    try {
        expression.reset(QueryParser(query).QParse(0));
    } catch (const QParseException& e) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to parse query string[%s], exception [%s]",
                                       query.c_str(), e.what());
    }
    if (!expression) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get query from browse request");
    return KeskError();
}

// Evaluates into result, turning every failure of the search into 1001 with its text.
KeskError EvaluateQuery(FSViewSearch& search, const QExpression* expression, const std::string& query,
                        ResultSet& result, IProgressCallback* progress) {
    KeskError err;
    try {
        err = search.Evaluate(expression, result, progress);
    } catch (const QParseException& e) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to evaluate query string[%s], exception [%s]",
                                       query.c_str(), e.what());
    }
    if (err.IsError()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to evaluate query string[%s], exception [%s]",
                                       query.c_str(), err.GetText().c_str());
    }
    return KeskError();
}

// Parses and evaluates query on view into result's set and replaces its missing paths.
// installationNumber 0: none. keptRows, when given, as QueryOptions::keptRows, keptColumns and
// keptNames say.
KeskError ParseAndEvaluate(FSView* view, const std::string& query, QueryResult& result, bool skipMountPoints,
                           uint32_t installationNumber, IProgressCallback* progress,
                           CTreeRowStore* keptRows = nullptr, uint64_t keptColumns = ~uint64_t{0},
                           bool keptNames = true) {
    std::unique_ptr<QExpression> expression;
    KeskError err = ParseQuery(query, expression);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (result.GetResultSet() == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");

    FSViewSearch search(view);
    if (skipMountPoints) search.setSkipMountPoints(true);
    if (installationNumber != 0) search.setInstallationNumber(installationNumber);
    search.setKeptRows(keptRows, keptColumns, keptNames);
    err = EvaluateQuery(search, expression.get(), query, *result.GetResultSet(), progress);
    if (err.IsError()) return err.Push(IDX_HERE);
    result.SetMissingPaths(search.getMissingPaths());
    return KeskError();
}

}  // namespace

KeskError IdxFSApp::ParseAndEvaluateQuery(FSView* view, std::string& query, QueryResult& result, QueryOptions options) {
    const uint32_t installationNumber = options.orbinNumber != 0 ? m_orbinIdMapper.idToNumber(options.orbinNumber) : 0;
    KeskError err =
        ParseAndEvaluate(view, query, result, options.skipMountPoints, installationNumber, nullptr, options.keptRows,
                         options.keptColumns, options.keptNames);
    if (err.IsError()) return err.Push(IDX_HERE);
    m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__), "Query evaluation [%s] returned [%llu] results",
                      query.c_str(), static_cast<unsigned long long>(result.GetResultSet()->Size()));
    return KeskError();
}

KeskError IdxFSApp::ParseAndEvaluateQuery(FSView* view, std::string& query, ResultSet& result, QueryOptions options) {
    QueryResult wrapped(&result);
    return ParseAndEvaluateQuery(view, query, wrapped, options);
}

KeskError IdxFSApp::ParseAndEvaluateQueryWithProgress(FSView* view, std::string& query, QueryResult& result,
                                                      BrowseResponseHandler* handler, QueryOptions options) {
    ProgressCallback progress(handler, GetJobInfoObject());
    KeskError err = ParseAndEvaluate(view, query, result, options.skipMountPoints, 0, &progress);
    // A search that stopped early may still call its work done: a result cut short by a quit
    // must never be taken for the whole one (a restore would go on with part of its items).
    if (progress.AskedToStop()) return IndexingJobInfo::QuitError(IDX_HERE);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
