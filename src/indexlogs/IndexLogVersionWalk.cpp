/*
 * Steps a cursor over the version table in node order and remembers which nodes have already taken
 * a version. The constructor opens the scan, and Next must answer true before the row or its node
 * is asked about.
 */
#include "indexlogs/IndexLogVersionWalk.h"

#include "base/KeskString.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/FSView.h"

namespace I2 {

namespace {
constexpr int kVersionLineLevel = 7;
}  // namespace

IndexLogVersionWalk::IndexLogVersionWalk(FSView& view, EvDebug& logger, const char* function, IndexingJobInfo* job)
    : m_logger(logger),
      m_function(function),
      m_job(job),
      m_logRows(logger.IsWritten(kVersionLineLevel)),
      m_places(static_cast<uint32_t>(view.GetNumNodes() + 1), 1),  // node ids start at 1
      m_version(view.GetVersionTable()->NewCursor()) {
    view.GetVersionTable()->ScanOrder(*m_version, VersionTable::kByNodeOrderBy, 1);
}

bool IndexLogVersionWalk::Next() {
    // The scan already stands on its first row, so the first call must not advance or that row
    // would be lost.
    if (m_started) (*m_version)++;
    m_started = true;
    if (!m_version->IsOK()) return false;
    if (m_logRows) {
        m_logger.DebugLvl(kVersionLineLevel, m_function, "%s",
                          KeskString::Format("Processing node [{1}] version [{2}]", m_version->GetNodeId(),
                                             static_cast<unsigned long long>(m_version->GetVersionId()))
                              .c_str());
    }
    // Looked at after the end test, so a walk past its last row ends normally even with a quit
    // pending.
    if (m_job != nullptr && m_job->ShouldQuitJob()) throw IndexingJobInfo::QuitError(IDX_HERE);
    return true;
}

}  // namespace I2
