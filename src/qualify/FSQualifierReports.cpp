// FSQualifier: the two report files a synthetic full may leave in its job's reports directory
// (the dropped versions and the dangling stubs), from opening to the closing lines of the walk.
#include "base/ConfigLoader.h"
#include "base/EvEvent.h"
#include "core/ConfigKeys.h"
#include "dbmanager/IndexDirManager.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "qualify/FSQualifier.h"

namespace I2 {

namespace {

constexpr uint32_t kDanglingStubsEvent = 0xE000132;
// The reason's text is formatted into a buffer of this size, its terminator included.
constexpr size_t kReasonTextSize = 4104;

// A stub type outside the three known ones is written together with its number, so the row still
// shows what was found instead of being lost or mislabelled.
std::string StubTypeText(int stubType) {
    switch (stubType) {
        case kStubResolved:
            return "RESOLVED";
        case kStubPotentiallyDangling:
            return "POTENTIALLY_DANGLING";
        case kStubDangling:
            return "DANGLING";
        default:
            return "UNKNOWN:" + std::to_string(stubType);
    }
}

// A GUID shorter than kSize is passed on as a null pointer, because the constructor gets only a
// pointer and no length and could otherwise read past the end of the string. The bytes stay in a
// named local so that the pointer remains valid while the GUID is built.
std::string VersionGuidText(VersionTableCursor& cursor) {
    const std::string bytes = cursor.GetVersionGuid();
    return BinGuidStr_t(bytes.size() >= BinGuidStr_t::kSize ? bytes.data() : nullptr).toString();
}

// The modification time is stored signed; a time before 1970 reads as 0, as in the restore record.
uint64_t ModifiedTimeOf(VersionTableCursor& cursor) {
    // The sign is tested before the cast, since -1 cast straight to uint64_t would be reported as
    // 18446744073709551615.
    return cursor.GetMtime() < 0 ? 0 : static_cast<uint64_t>(cursor.GetMtime());
}

// Opens one enabled report for a new file; a report that cannot be opened is disabled.
template <typename ReportType>
void OpenReport(ReportType& report, const std::string& directory, const char* failedLine, const char* openedLine,
                EvDebug& logger, const char* caller) {
    // The file is opened truncated, so rows left under the same path by an earlier run do not mix
    // with the new ones.
    KeskError err = report.Open(directory, false, std::ios_base::out | std::ios_base::trunc);
    if (err.IsError()) {
        logger.DebugLvl(0, caller, failedLine, err.GetText().c_str());
        // FinishReports asks IsEnabled before it names a path, so a report that failed here is not
        // announced there as written.
        report.SetEnabled(false);
        return;
    }
    logger.DebugLvl(0, caller, openedLine, report.GetPath().c_str());
}

}  // namespace

// Decides whether this run writes the two reports and opens them. Every path returns success: a
// setting, directory or file that is not available costs the reports but not the job. The walk
// calls this before it visits the first view, so the enabled flags are settled before any version
// is looked at.
KeskError FSQualifier::InitializeReports() {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    int wanted = 0;
    // An unset key leaves 0: no reports.
    (void)Utils::ConfigLoader().GetProperty(CONFIGID_SYNTHFULL_DROPPED_FILES_AND_DANGLING_STUBS_REPORT, "", wanted);
    // The flags are set in both directions, so a value from before this call cannot keep a report
    // switched on.
    m_danglingStubsReport.SetEnabled(wanted != 0);
    m_droppedFilesReport.SetEnabled(wanted != 0);
    if (wanted == 0) {
        m_logger.DebugLvl(1, caller, "Skipping CSV generation for dangling stubs.");
        m_logger.DebugLvl(1, caller, "Skipping CSV generation for dropped items.");
        return KeskError();
    }
    // Reference copies and the retention routine write no reports even when the setting asks for
    // them. Both flags were switched on just above and have to be taken back before returning.
    if (m_isRefCopy || isRetentionRoutine()) {
        m_danglingStubsReport.SetEnabled(false);
        m_droppedFilesReport.SetEnabled(false);
        return KeskError();
    }

    // Asked for only when a report is to be written, so that no run leaves an empty directory.
    // Without it there is nowhere the reports belong: opening them under the process's working
    // directory would scatter them where no one looks.
    std::string directory;
    // The directory belongs to one job of one backup set, and both reports share it. That is why a
    // failure here disables the two together, while a failed open further down disables only the
    // report concerned.
    KeskError err =
        IndexDirManager::Instance()->GetSynthFullReportsDir(m_clientName, m_orbinId, m_backupsetGuid, m_jobId, directory);
    if (err.IsError()) {
        m_logger.DebugLvl(0, caller,
                          "Synthetic full reports directory not available due to [%s]. Dropped files and dangling "
                          "stubs reports are disabled.",
                          err.GetText().c_str());
        m_danglingStubsReport.SetEnabled(false);
        m_droppedFilesReport.SetEnabled(false);
        return KeskError();
    }
    OpenReport(m_danglingStubsReport, directory, "Dangling stubs report open failed due to [%s]",
               "Dangling stubs report generation enabled at [%s]", m_logger, caller);
    OpenReport(m_droppedFilesReport, directory, "Dropped files report open failed due to [%s]",
               "Dropped files report generation enabled at [%s]", m_logger, caller);
    return KeskError();
}

// Builds the full path of the cursor's row from its parent id and name id, joined with the view's
// own delimiter. The call also yields the base name, which the reports do not use.
KeskError FSQualifier::ReportPathOf(FSView* view, VersionTableCursor& cursor, std::string& path) {
    std::string baseName;
    KeskError err = view->GetPathAndBaseName(cursor.GetParentId(), cursor.GetNameId(), view->GetDelimiter(), path,
                                             baseName);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Adds one row for a version that is not carried into the full. A path that cannot be resolved or
// a row that cannot be added is returned as an error, unlike a failed open, which only disables
// the report.
KeskError FSQualifier::WriteDroppedFileParamsToCSV(FSView* view, VersionTableCursor cursor, unsigned int reason) {
    std::string path;
    KeskError err = ReportPathOf(view, cursor, path);
    if (err.IsError()) return err.Push(IDX_HERE);
    char reasonText[kReasonTextSize];
    // The reason number doubles as a message id: the event turns it into readable text, and the
    // row carries both the number and the text.
    EvEvent event{EvMessageContainer(reason)};
    // After a failed format the buffer's content is not to be relied on, so it is cut to an empty
    // string. The row is then written with its reason number and no text.
    if (event.evPrintf(reasonText, sizeof reasonText) < 0) reasonText[0] = '\0';
    const bool isStub = (cursor.GetFlags() & VersionFlags::kStub) != 0;
    err = m_droppedFilesReport.AddDroppedFilesInfo(path, VersionGuidText(cursor), isStub, ModifiedTimeOf(cursor),
                                                   cursor.GetAppSize(), reason, reasonText);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Adds one row for a stub, with the GUID of the data it refers to and the stub type as text. It
// does not touch the dangling-stub counters that FinishReports adds up; those have to be kept
// separately from the rows.
KeskError FSQualifier::WriteDanglingStubParamsToCSV(FSView* view, VersionTableCursor cursor, const std::string& dataGuid,
                                                    bool pulledForward, int stubType, const std::string& subclient) {
    std::string path;
    KeskError err = ReportPathOf(view, cursor, path);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = m_danglingStubsReport.AddDanglingStubsInfo(path, VersionGuidText(cursor), dataGuid, ModifiedTimeOf(cursor),
                                                     cursor.GetAppSize(), pulledForward, StubTypeText(stubType),
                                                     subclient);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Ends the reporting of a walk: it logs where the reports are, logs the totals, closes both files
// and raises the event last. The walk comes here only when every view went through, so a failed
// walk logs no totals and raises no event.
void FSQualifier::FinishReports() {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    if (m_droppedFilesReport.IsEnabled()) {
        m_logger.DebugLvl(0, caller, "Dropped files were recorded at [%s]", m_droppedFilesReport.GetPath().c_str());
    }
    if (m_danglingStubsReport.IsEnabled()) {
        m_logger.DebugLvl(0, caller, "Dangling stubs if found were recorded at [%s]",
                          m_danglingStubsReport.GetPath().c_str());
    }
    // One non-zero counter is enough to log all three. The same line goes to the process log and
    // to the job's log.
    if (m_danglingStubsCurrentSubclient + m_danglingStubsOtherSubclients + m_danglingStubsPulledForward != 0) {
        const char* format = "Number of Dangling Stubs: From current subclient:[%llu], From other subclients:[%llu], "
                             "Pulled forward from previous cycle:[%llu]";
        const auto current = static_cast<unsigned long long>(m_danglingStubsCurrentSubclient);
        const auto other = static_cast<unsigned long long>(m_danglingStubsOtherSubclients);
        const auto pulled = static_cast<unsigned long long>(m_danglingStubsPulledForward);
        m_logger.DebugLvl(0, caller, format, current, other, pulled);
        m_jobLog.DebugJob(m_jobId, kSummaryTag, format, current, other, pulled);
    }
    (void)m_droppedFilesReport.Close();  // always success
    (void)m_danglingStubsReport.Close();
    // Only stubs of the current subclient raise the event. With counts of 0, 5 and 2, for example,
    // the totals are logged above but no event follows.
    if (m_danglingStubsCurrentSubclient != 0) {
        m_logger.DebugLvl(0, caller, "Found [%llu] dangling stubs. Raising event..",
                          static_cast<unsigned long long>(m_danglingStubsCurrentSubclient));
        EvEvent event;
        // The event takes its arguments by position: stub count, job id, report path, client name.
        // Changing the order or the types changes what the message shows.
        event << static_cast<unsigned long long>(m_danglingStubsCurrentSubclient) << static_cast<long long>(m_jobId)
              << m_danglingStubsReport.GetPath() << m_clientName;
        event.MajorEvent(kDanglingStubsEvent, m_jobId, 0);
    }
}

}  // namespace I2
