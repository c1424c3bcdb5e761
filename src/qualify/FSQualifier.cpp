// FSQualifier: construction, the two initialisations, the heartbeat, and the steps later work
// builds.
#include "qualify/FSQualifier.h"

#include "base/ConfigLoader.h"
#include "core/BrowseOpType.h"
#include "core/ConfigKeys.h"
#include "core/SessionVersionFilters.h"
#include "framework/BrowseResponseHandler.h"
#include "indexdb/IndexTables.h"
#include "indexdb/TVarlenSortCache.h"
#include "messages/KeskMessageBaseFileHandler.h"
#include "messages/IndexingMessages.h"
#include "messages/databrowseMessages.h"
#include "qualify/RetentionUtil.h"

namespace I2 {

namespace {

// Keeps the summary lines of every qualifier together in one log.
constexpr uint32_t kSummaryLogId = 903358262;
// Seconds of a synthetic full after which the requester is told it still runs.
constexpr double kHeartBeatSeconds = 300.0;

std::string AsText(const KeskMessageBase& message) {
    std::string text;
    (void)message.serialize(text, false);  // a message that does not serialize is logged empty
    return text;
}

}  // namespace

FSQualifier::FSQualifier() : m_sorter(std::make_unique<TVarlenSortCache>()) {
    Utils::ConfigLoader config;
    int debugVersionLevel = 0;
    // An unset key leaves each value as it is; the reads' results say nothing more.
    (void)config.GetProperty(CONFIGID_DEBUG_VERSION_LEVEL_RETENTION, "", debugVersionLevel);
    // Only the value 1 switches this on; an unset key leaves the 0 set above, and so false.
    m_debugVersionLevelRetention = debugVersionLevel == 1;
    (void)config.GetProperty(CONFIGID_SYNTHFULL_SKIP_UNUSED_COMPONENTS, "", m_skipUnusedComponents);
    (void)config.GetProperty(CONFIGID_DELAY_PROCESSING_SYNTHFULL_REQUEST_SECS, "", m_delayProcessingSecs);
    (void)config.GetProperty(CONFIGID_SYNTHFULL_PULL_FORWARD_DATA_FOR_STUBS, "", m_pullForwardDataForStubs);
    (void)config.GetProperty(CONFIGID_EXCLUDE_FROM_SYSTEM_STATE_ANOMALY, "", m_excludeFromSystemStateAnomaly);
    (void)config.GetProperty(CONFIGID_FAIL_ON_SYSTEM_STATE_ANOMALY, "", m_failOnSystemStateAnomaly);
    m_jobLog.initialize(kSummaryLogId, 0, false, "");
}

FSQualifier::~FSQualifier() { (void)FreeRetentionCountersForAllSubclients(); }  // always success

bool FSQualifier::CarryForwardExtBackupTime() { return false; }

KeskError FSQualifier::Initialize(IdxFSApp* app, databrowse::BrowseRequest& request, BrowseResponseHandler* handler) {
    using databrowse::BrowseRequest;
    // Set before anything can fail, so isSynthFull() already answers true for a run whose
    // initialisation then fails.
    m_mode = 0;
    m_app = app;
    m_responseHandler = handler;
    const auto job = request.get(BrowseRequest::kTarget).get(databrowse::IndexTargetInfo::kIndexTarget);
    m_extendedOptions = job.get(databrowse::IndexTarget::kExtendedOptions);
    m_jobId = static_cast<uint64_t>(job.get(databrowse::IndexTarget::kJob));
    m_isRefCopy = request.get(BrowseRequest::kOptions).get(databrowse::BrowseOptions::kReferenceCopySynthFull) != 0;
    m_sessionId = request.get(BrowseRequest::kSession).get(databrowse::BrowseSession::kSid);
    const auto entity = request.get(BrowseRequest::kEntity);
    m_orbinId = static_cast<uint32_t>(entity.get(KeskEntities::GenericEntity::kInstallationId));
    m_backupsetGuid = entity.get(KeskEntities::GenericEntity::kBackupSetGuid);
    m_subclientGuid = entity.get(KeskEntities::GenericEntity::kSubclientGuid);
    // The end of the browse's time range becomes the run's reference time. It must be read before
    // GetFSRetentionRules below, which takes it as an argument.
    m_referenceTime = static_cast<uint32_t>(request.get(BrowseRequest::kTimeRange).get(databrowse::BrowseTimeRange::kToTime));

    // The dispatch makes the session's cache first; without one there are no version filters to
    // run by, and nothing runs.
    KeskError filled = GetSessionVersionFilters(m_sessionId, BROWSE_OP_SYNTHETIC_FULL, m_versionFilters);
    // Leaving here skips the client name, the retention rules and the logging of the request, so
    // no driver may follow a failed Initialize.
    if (filled.IsError()) return filled.Push(IDX_HERE);
    m_clientName = request.get(BrowseRequest::kClient).get(KeskEntities::ClientEntity::kClientName);
    // The result is held back rather than returned at once, so the request reaches the summary log
    // even when its retention rules cannot be read.
    KeskError result = RetentionUtil::GetFSRetentionRules(request, m_referenceTime, m_retentionRules);
    m_jobLog.DebugJob(m_jobId, kSummaryTag, "Browse Request: %s", AsText(request).c_str());
    return result;
}

// Only takes values out of the request, which must not be null. The response handler stays null in
// this mode, and the subclients' retention properties are kept as messages, from which the routine
// later builds its rules.
KeskError FSQualifier::Initialize(IdxFSApp* app, Indexing::IdxPruningRequestMsg* request) {
    using Indexing::IdxPruningRequestMsg;
    m_mode = 1;
    m_app = app;
    m_backupsetGuid = request->get(IdxPruningRequestMsg::kGroup);
    m_dbName = request->get(IdxPruningRequestMsg::kDbName);
    m_referenceTime = static_cast<uint32_t>(request->get(IdxPruningRequestMsg::kReferenceTime));
    // Emptied first, so that the list holds the entries of this request alone.
    m_subclientRetentionProps.clear();
    for (auto entry : request->get(IdxPruningRequestMsg::kRetentionProps)) {
        App::GetSubClientRetentionPropsResp copy;
        copy.message() = entry.message();
        m_subclientRetentionProps.push_back(copy);
    }
    // Read before the log call below, which files its line under this job id.
    m_jobId = static_cast<uint64_t>(request->get(IdxPruningRequestMsg::kJobId));
    m_jobLog.DebugJob(m_jobId, kSummaryTag, "Pruning Request: %s", AsText(*request).c_str());
    return KeskError();
}

// Starts the interval from zero. Call it once before the work begins, so that the first
// SendHeartBeat measures from there.
void FSQualifier::InitHeartBeat() {
    if (!isSynthFull()) return;
    m_heartBeatWatch.reset();
    m_heartBeatWatch.start();
}

// Meant to be called often from long loops: it sends at most one message per interval. The watch
// is stopped to be read and started again without a reset, so time adds up across calls. Calls at
// 100, 200 and 301 seconds send on the third; at exactly 300 nothing is sent yet.
void FSQualifier::SendHeartBeat() {
    if (!isSynthFull()) return;
    m_heartBeatWatch.stop();
    if (m_heartBeatWatch.seconds() > kHeartBeatSeconds) {
        // Reset before the send and whatever its outcome, so a failed message is not tried again
        // until another full interval has passed. The watch stands still during the send, whose
        // own duration is therefore not counted.
        m_heartBeatWatch.reset();
        // A missing handler is turned into an error so that it takes the same path as a failed
        // send: it is logged, and the run goes on, since the caller gets no result.
        KeskError sent = m_responseHandler != nullptr
                             ? m_responseHandler->SendProgressResponse()
                             : FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No response handler");
        if (sent.IsSuccess()) {
            m_logger.DebugLvl(5, m_logger.CallerName(__PRETTY_FUNCTION__), "Sent Progress message. ");
        } else {
            m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__), "Error while sending progress message");
        }
    }
    m_heartBeatWatch.start();
}

// Writes one line to two logs: the qualifier's own and the summary log shared by all runs, where
// the job id and tag tell the runs apart.
void FSQualifier::LogSummary(const std::string& line) {
    // A negative debug level silences only the qualifier's own log; the summary log below gets the
    // line regardless.
    if (m_logger.getDebugLevel() >= 0) {
        // The line is passed as an argument of "%s" and not as the format, so a percent sign
        // within it is printed as it stands.
        m_logger.DebugJob(0, m_jobId, m_logger.CallerName(__PRETTY_FUNCTION__), "%s", line.c_str());
    }
    m_jobLog.DebugJob(m_jobId, kSummaryTag, "%s", line.c_str());
}

}  // namespace I2
