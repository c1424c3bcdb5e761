/*
 * Builds the responses of one browse request and passes them to HandleBrowseResponse, which sends
 * them on the session's connection. Data query items collect in a buffer that SendBufferedItems
 * turns into one response; other responses go through Send, which empties that buffer first.
 * Prediction records are merged into a pending medium, held apart from the buffer, and Send does
 * not touch it. FlushAll sends both, so it belongs before the end response when predictions are
 * pending. Errors are returned with the location pushed, except in the destructor and the
 * assignment, which can only log them.
 */
#include "framework/BrowseResponseHandler.h"

#include <utility>

#include "base/EvDebug.h"
#include "messages/BrowseEnums.h"
#include "session/CKeskNetwork.h"
#include "session/CKeskNetworkServer.h"

namespace I2 {

namespace {

using databrowse::BrowseResponse;
using databrowse::BrowseResult;

constexpr int kTypeResults = databrowse::BROWSE_RESPONSE_RESULTS;
constexpr int kTypeError = databrowse::BROWSE_RESPONSE_ERROR;
constexpr int kTypeWarning = databrowse::BROWSE_RESPONSE_WARNING;
constexpr int kTypeEnd = databrowse::BROWSE_RESPONSE_END;
constexpr int kTypeProgress = databrowse::BROWSE_RESPONSE_PROGRESS;

}  // namespace

BrowseResponseHandler::BrowseResponseHandler(const BrowseSession& session, const std::string& workerId,
                                             const std::string& sessionId)
    : m_session(session), m_workerId(workerId), m_sessionId(sessionId) {}

// The session's connection must still be usable here if anything is unsent. By this time a derived
// part is already destroyed, so the virtual send resolves to this class's own
// HandleBrowseResponse. A derived stream that takes responses itself has to call FlushAll before
// that.
BrowseResponseHandler::~BrowseResponseHandler() {
    KeskError err = FlushAll();
    if (err.IsError()) {
        EvDebug log;
        log.DebugLvl(-1, __PRETTY_FUNCTION__, "Failed to send the last results of session [%s], err [%s]",
                     m_sessionId.c_str(), err.GetText().c_str());
    }
}

// A copy starts with an empty buffer: items buffered in other are sent by other only.
BrowseResponseHandler::BrowseResponseHandler(const BrowseResponseHandler& other)
    : m_session(other.m_session),
      m_workerId(other.m_workerId),
      m_sessionId(other.m_sessionId),
      m_isLiveBrowse(other.m_isLiveBrowse) {}

BrowseResponseHandler& BrowseResponseHandler::operator=(const BrowseResponseHandler& other) {
    // Without this check, assigning a stream to itself would send a partly filled buffer early.
    if (this == &other) return *this;
    // What this stream buffered still belongs to its old requester.
    KeskError err = FlushAll();
    // An assignment cannot return an error, so the failure is logged, still under the old session
    // id, and the new session is taken over anyway.
    if (err.IsError()) {
        EvDebug log;
        log.DebugLvl(-1, __PRETTY_FUNCTION__, "Failed to send the last results of session [%s], err [%s]",
                     m_sessionId.c_str(), err.GetText().c_str());
    }
    m_session = other.m_session;
    m_workerId = other.m_workerId;
    m_sessionId = other.m_sessionId;
    m_isLiveBrowse = other.m_isLiveBrowse;
    return *this;
}

// Worker id, session id and live marker are read when the response is built. For buffered items
// that is the moment the buffer is sent, so SetIsLiveBrowse should be called before the first
// item. Without live browse the marker is left out, not set to 0.
databrowse::BrowseResponse BrowseResponseHandler::MakeResponse(int responseType) const {
    BrowseResponse response;
    response.set(BrowseResponse::kResponseType, responseType);
    response.set(BrowseResponse::kWorkerId, m_workerId);
    response.edit(BrowseResponse::kSession).set(databrowse::BrowseSession::kSid, m_sessionId);
    if (m_isLiveBrowse) response.set(BrowseResponse::kLiveMarker, 1);
    return response;
}

KeskError BrowseResponseHandler::HandleBrowseResponse(databrowse::BrowseResponse& response) {
    CKeskNetwork* connection = m_session.GetConnection();
    // A session that could not be acquired (busy with an earlier request) is still answered on
    // the requester's session.
    if (connection == nullptr && m_session.GetNetworkServer() != nullptr &&
        m_session.GetSessionHandle() != 0) {
        connection = m_session.GetNetworkServer()->GetConnection(m_session.GetSessionHandle());
    }
    // Reached when the session has no server or handle to look up, and also when the lookup found
    // no connection.
    if (connection == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No connection to answer session [%s]", m_sessionId.c_str());
    }
    bool timedOut = false;
    KeskError err = connection->SendXMLMessage(response, 0, kSendTimeout, timedOut);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Buffered items go first, so that responses leave in the order of the calls.
KeskError BrowseResponseHandler::Send(databrowse::BrowseResponse& response) {
    // If the buffered items cannot be sent, the response is not sent either, so the requester
    // never sees it ahead of results that are missing.
    KeskError err = SendBufferedItems();
    if (err.IsError()) return err.Push(IDX_HERE);
    err = HandleBrowseResponse(response);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError BrowseResponseHandler::SendBufferedItems() {
    if (m_bufferedCount == 0) return KeskError();
    BrowseResponse response = MakeResponse(kTypeResults);
    // The buffer moves into the response: its items are not copied once more.
    response.edit(BrowseResponse::kResult).message() = std::move(m_buffered);
    // The moved-from message is replaced by a fresh one, and the count is reset before the send.
    // Items of a failed send are therefore dropped; a later flush does not send them again.
    m_buffered = BrowseResult();
    m_bufferedCount = 0;
    m_bufferedQueryId.clear();
    KeskError err = HandleBrowseResponse(response);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Copies the item and hands the copy to the moving overload, so that both forms share one set of
// buffering rules.
KeskError BrowseResponseHandler::HandleDataQueryResult(const std::string& queryId, const databrowse::BrowseData& item) {
    return HandleDataQueryResult(queryId, databrowse::BrowseData(item));
}

KeskError BrowseResponseHandler::HandleDataQueryResult(const std::string& queryId, databrowse::BrowseData&& item) {
    // One response carries one query id, so the buffer must not mix queries. An item of another
    // query first sends what is held.
    if (m_bufferedCount > 0 && queryId != m_bufferedQueryId) {
        KeskError err = SendBufferedItems();
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    // The first item of each buffer sets the query id, also after a full buffer of the same query
    // was sent, because the new message starts without one.
    if (m_bufferedCount == 0) {
        m_bufferedQueryId = queryId;
        m_buffered.set(BrowseResult::kQueryId, queryId);
    }
    m_buffered.edit(BrowseResult::kItems).add().message() = std::move(item);
    ++m_bufferedCount;
    // With 250 items of one query, the 100th and the 200th call each send a response, and the last
    // 50 wait for another kind of response, another query's item or a flush.
    if (m_bufferedCount < kItemsPerResponse) return KeskError();
    KeskError err = SendBufferedItems();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Aggregates bypass the item buffer and leave at once, after the items already held.
KeskError BrowseResponseHandler::HandleAggregateQueryResult(const std::string& queryId,
                                                            const databrowse::AggregateResult& result) {
    BrowseResponse response = MakeResponse(kTypeResults);
    BrowseResult browseResult;
    browseResult.set(BrowseResult::kQueryId, queryId);
    browseResult.edit(BrowseResult::kAggregateResults).add(result);
    response.set(BrowseResponse::kResult, browseResult);
    return Send(response);
}

KeskError BrowseResponseHandler::HandleAggregateQueryResult(
    const std::string& queryId, const std::map<std::string, std::map<std::string, databrowse::AggregateResult>>& results) {
    BrowseResponse response = MakeResponse(kTypeResults);
    auto result = response.edit(BrowseResponse::kResult);
    result.set(BrowseResult::kQueryId, queryId);
    auto list = result.edit(BrowseResult::kAggregateResults);
    // The maps iterate in key order, so {a: {c1, c2}, b: {c1}} gives the results a/c1, a/c2, b/c1.
    // The keys only set this order and are not written to the response here. Empty maps still
    // produce a response with the query id.
    for (const auto& [groupValue, byClient] : results) {
        for (const auto& [client, aggregate] : byClient) list.add(aggregate);
    }
    return Send(response);
}

// The whole list travels in one response, even above kItemsPerResponse, and an empty list is still
// answered.
KeskError BrowseResponseHandler::HandleTopBottomQueryResult(const std::string& queryId,
                                                            const std::vector<databrowse::BrowseData>& items) {
    BrowseResponse response = MakeResponse(kTypeResults);
    auto result = response.edit(BrowseResponse::kResult);
    result.set(BrowseResult::kQueryId, queryId);
    auto list = result.edit(BrowseResult::kItems);
    for (const databrowse::BrowseData& item : items) list.add(item);
    return Send(response);
}

// The archive-file id in media doubles as the pending mark. Records with ids 7, 7, 9 of one
// installation work like this: the first fills media, the second changes nothing, the third sends
// medium 7 and leaves 9 pending. Out of key order, as in 7, 9, 7, the same medium would be sent
// twice.
KeskError BrowseResponseHandler::HandlePredictionResult(const std::string& queryId, uint64_t afileId,
                                                        uint32_t installationId, databrowse::LogicalMedia& media) {
    using databrowse::LogicalMedia;
    const auto installation = [](const LogicalMedia& m) {
        return m.get(LogicalMedia::kMediaInstallation).get(KeskEntities::InstallationEntity::kInstallationId);
    };
    // The installation id travels as a signed 32-bit value widened to 64 bits.
    const int64_t installationValue = static_cast<int32_t>(installationId);
    if (media.has(LogicalMedia::kMediaAfileId)) {
        // Both sides are compared in the form they are stored in. An installation id of 4294967295
        // is held as -1, so comparing it with the unsigned argument would never match.
        if (static_cast<uint64_t>(media.get(LogicalMedia::kMediaAfileId)) == afileId &&
            installation(media) == installationValue) {
            return KeskError();  // one more record of the pending medium
        }
        // On failure the new record is not entered, and the old medium is no longer marked as
        // pending.
        KeskError err = SendPredictionResult(queryId, media);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    // Only the installation, the archive-file id and the three values below are reset for the new
    // medium. Other fields keep what the caller or an earlier medium left there.
    media.edit(LogicalMedia::kMediaInstallation).set(KeskEntities::InstallationEntity::kInstallationId, installationValue);
    media.set(LogicalMedia::kMediaAfileId, static_cast<int64_t>(afileId));
    for (const auto& field : {LogicalMedia::kMediaValue4, LogicalMedia::kMediaValue5, LogicalMedia::kMediaValue6}) {
        media.set(field, 0);
    }
    return KeskError();
}

KeskError BrowseResponseHandler::HandlePredictionResult(const std::string& queryId, uint64_t afileId,
                                                        uint32_t installationId) {
    // The pending medium has to leave under the query that found it. The four-argument form
    // compares no query ids, so without this step a record of a new query with the same archive
    // file would be merged into the old medium.
    if (m_pendingMedia.has(databrowse::LogicalMedia::kMediaAfileId) && queryId != m_predictionQueryId) {
        KeskError err = SendPredictionResult(m_predictionQueryId, m_pendingMedia);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    m_predictionQueryId = queryId;
    return HandlePredictionResult(queryId, afileId, installationId, m_pendingMedia);
}

KeskError BrowseResponseHandler::SendPredictionResult(const std::string& queryId, databrowse::LogicalMedia& media) {
    BrowseResponse response = MakeResponse(kTypeResults);
    auto result = response.edit(BrowseResponse::kResult);
    result.set(BrowseResult::kQueryId, queryId);
    result.edit(BrowseResult::kMedia).add(media);
    // Cleared only after the medium was added to the response, and before the send, so a failed
    // send does not leave it pending for another try.
    media.clear(databrowse::LogicalMedia::kMediaAfileId);
    return Send(response);
}

// The header is answered without a query id, as are the two path translations below.
KeskError BrowseResponseHandler::HandleSynthFullResult(const Indexing::RestoreVectorInfo& info) {
    BrowseResponse response = MakeResponse(kTypeResults);
    response.edit(BrowseResponse::kResult).set(BrowseResult::kRestoreVectorInfo, info);
    return Send(response);
}

KeskError BrowseResponseHandler::HandleTranslatePathResult(const databrowse::SyncEncodedPaths& paths) {
    BrowseResponse response = MakeResponse(kTypeResults);
    response.edit(BrowseResponse::kResult).set(BrowseResult::kEncodedPaths, paths);
    return Send(response);
}

// The item goes out in its own response and not through the buffer, which would tie it to a query
// id.
KeskError BrowseResponseHandler::HandleTranslateLongPathResult(const databrowse::BrowseData& item) {
    BrowseResponse response = MakeResponse(kTypeResults);
    response.edit(BrowseResponse::kResult).edit(BrowseResult::kItems).add(item);
    return Send(response);
}

// A progress response also pushes out buffered items through Send, so frequent progress makes for
// smaller result responses.
KeskError BrowseResponseHandler::SendProgressResponse() {
    BrowseResponse response = MakeResponse(kTypeProgress);
    return Send(response);
}

KeskError BrowseResponseHandler::SendProgressResponse(databrowse::BrowseProgress& progress) {
    BrowseResponse response = MakeResponse(kTypeProgress);
    response.set(BrowseResponse::kProgress, progress);
    return Send(response);
}

// Errors do not end the stream here: later calls can still send, and the end response is a
// separate call.
KeskError BrowseResponseHandler::SendErrorMessage(const std::string& text, int browseErrorCode) {
    BrowseResponse response = MakeResponse(kTypeError);
    databrowse::BrowseError::Ref error = response.edit(BrowseResponse::kErrors).add();
    error.set(databrowse::BrowseError::kErrorNumber, browseErrorCode);
    error.set(databrowse::BrowseError::kErrorText, text);
    return Send(response);
}

// Warnings use the same list as errors but carry text only, without an error number. The response
// type tells them apart.
KeskError BrowseResponseHandler::SendWarningReponse(const std::string& text) {
    BrowseResponse response = MakeResponse(kTypeWarning);
    response.edit(BrowseResponse::kErrors).add().set(databrowse::BrowseError::kErrorText, text);
    return Send(response);
}

// Sends buffered items first but not a pending prediction medium. Call FlushAll before this, or
// that medium leaves after the end, at the latest from the destructor.
KeskError BrowseResponseHandler::SendEndResponse() {
    BrowseResponse response = MakeResponse(kTypeEnd);
    return Send(response);
}

KeskError BrowseResponseHandler::SendUploadToCloudResponse() {
    BrowseResponse response = MakeResponse(databrowse::BROWSE_RESPONSE_UPLOADED_TO_CLOUD);
    return Send(response);
}

KeskError BrowseResponseHandler::FlushAll() {
    // Items go before the pending medium, and a failure here returns with the medium still
    // pending. Once both are sent, a further call does nothing, so an explicit flush followed by
    // the destructor sends nothing twice.
    KeskError err = SendBufferedItems();
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!m_pendingMedia.has(databrowse::LogicalMedia::kMediaAfileId)) return KeskError();
    err = SendPredictionResult(m_predictionQueryId, m_pendingMedia);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
