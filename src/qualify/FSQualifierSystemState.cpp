// FSQualifier: the "[System State]" view of a synthetic full. Only the latest system-state job's
// items are carried, and a Windows client whose latest system state holds fewer items than its
// operating system's floor is reported, since such a system state would not restore a working
// system.
#include "base/CExtendedOptions.h"
#include "idxclient/VelmarCallHelper.h"
#include "qualify/FSQualifier.h"
#include "qualify/ValidityComputation.h"

namespace I2 {

namespace {

constexpr uint64_t kServerSystemStateFloor = 70000;
constexpr uint64_t kSystemStateFloor = 50000;
constexpr uint32_t kSystemStateAnomalyCause = 0xE000133;
constexpr int kPendingCauseOfSystemState = 2;
constexpr const char* kShortfallText = "Total number of items qualified for System state:[%llu] are lesser than expected:[%lu]";

}  // namespace

KeskError FSQualifier::PrepareSystemStateFilters(const std::vector<std::string>& components, bool& found) {
    found = false;
    m_viewVersionFilters = m_versionFilters;
    // A job that backed up no system state (a file of another view only) is not the latest
    // system-state job: narrowed to it, the view would carry nothing.
    const ValidityComputation::SystemStateTest holdsSystemState =
        ValidityComputation::HeldInComponents(*m_app, m_viewName, components, ValidityComputation::Asker::kRun);
    KeskError err = ValidityComputation::FetchLatestSystemStateJobAfiles(m_commonView, m_viewVersionFilters, UINT64_MAX,
                                                                         found, holdsSystemState);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (found) {
        const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
        m_logger.DebugLvl(0, caller, "Valid afile Ids are [%s]",
                          m_viewVersionFilters.afileFilter.validAfiles.getValidIds(" ").c_str());
        m_logger.DebugLvl(0, caller, "Valid Image Ids are [%s]",
                          m_viewVersionFilters.imageFilter.validImages.getValidIds(" ").c_str());
    }
    return KeskError();
}

KeskError FSQualifier::CheckForSystemStateAnomaly(uint64_t versionsQualified) {
    // The list may name several backup sets with any separators. An empty GUID would be found in
    // every list, the empty one too, and so would silently exempt every backup set it stands for.
    if (!m_backupsetGuid.empty() && m_excludeFromSystemStateAnomaly.find(m_backupsetGuid) != std::string::npos) {
        return KeskError();
    }
    std::string osType;
    const bool isServer = CExtendedOptions(m_extendedOptions).getOption("ClientOSType", osType) && osType == "Server";
    const uint64_t floor = isServer ? kServerSystemStateFloor : kSystemStateFloor;
    if (versionsQualified >= floor) return KeskError();

    const auto count = static_cast<unsigned long long>(versionsQualified);
    const auto expected = static_cast<unsigned long>(floor);
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    m_logger.DebugJob(0, m_jobId, caller, kShortfallText, count, expected);
    KeskError err = Utils::VelmarCallHelper::Instance(false)->ReportSystemStateAnomaly(m_subclientGuid, m_jobId,
                                                                                        versionsQualified);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (m_failOnSystemStateAnomaly == 0) return KeskError();

    // The failure below is what fails the job; a cause that does not reach the management server
    // is only logged.
    KeskError raised = Utils::NoParamSetPendingCause(m_jobId, kPendingCauseOfSystemState, kSystemStateAnomalyCause);
    if (raised.IsError()) {
        m_logger.DebugJob(0, m_jobId, caller, "Failed to set the pending cause of the job: [%s]",
                          raised.GetText().c_str());
    }
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, kShortfallText, count, expected);
}

}  // namespace I2
