#include "framework/BrowseResponseHandler.h"

#include "base/EvDebug.h"
#include "session/CKeskNetwork.h"
#include "session/CKeskNetworkServer.h"

namespace I2 {

namespace {

using databrowse::BrowseResponse;
using databrowse::BrowseResult;

constexpr int kTypeResults = 0;
constexpr int kTypeError = 3;
constexpr int kTypeWarning = 4;
constexpr int kTypeEnd = 5;
constexpr int kTypeProgress = 6;

}  // namespace

BrowseResponseHandler::BrowseResponseHandler(const BrowseSession& session, const std::string& workerId,
                                             const std::string& sessionId)
    : m_session(session), m_workerId(workerId), m_sessionId(sessionId) {}

BrowseResponseHandler::~BrowseResponseHandler() {
    KeskError err = SendBufferedItems();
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
    if (this == &other) return *this;
    // What this stream buffered still belongs to its old requester.
    KeskError err = SendBufferedItems();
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
    KeskError err = SendBufferedItems();
    if (err.IsError()) return err.Push(IDX_HERE);
    err = HandleBrowseResponse(response);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError BrowseResponseHandler::SendBufferedItems() {
    if (m_bufferedCount == 0) return KeskError();
    BrowseResponse response = MakeResponse(kTypeResults);
    response.set(BrowseResponse::kResult, m_buffered);
    m_buffered = BrowseResult();
    m_bufferedCount = 0;
    m_bufferedQueryId.clear();
    KeskError err = HandleBrowseResponse(response);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError BrowseResponseHandler::HandleDataQueryResult(const std::string& queryId, const databrowse::BrowseData& item) {
    if (m_bufferedCount > 0 && queryId != m_bufferedQueryId) {
        KeskError err = SendBufferedItems();
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    if (m_bufferedCount == 0) {
        m_bufferedQueryId = queryId;
        m_buffered.set(BrowseResult::kQueryId, queryId);
    }
    m_buffered.edit(BrowseResult::kItems).add(item);
    ++m_bufferedCount;
    if (m_bufferedCount < kItemsPerResponse) return KeskError();
    KeskError err = SendBufferedItems();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError BrowseResponseHandler::HandleAggregateQueryResult(const std::string& queryId,
                                                            const databrowse::AggregateResult& result) {
    BrowseResponse response = MakeResponse(kTypeResults);
    BrowseResult browseResult;
    browseResult.set(BrowseResult::kQueryId, queryId);
    browseResult.edit(BrowseResult::kAggregateResults).add(result);
    response.set(BrowseResponse::kResult, browseResult);
    return Send(response);
}

KeskError BrowseResponseHandler::SendProgressResponse() {
    BrowseResponse response = MakeResponse(kTypeProgress);
    return Send(response);
}

KeskError BrowseResponseHandler::SendErrorMessage(const std::string& text, int browseErrorCode) {
    BrowseResponse response = MakeResponse(kTypeError);
    databrowse::BrowseError::Ref error = response.edit(BrowseResponse::kErrors).add();
    error.set(databrowse::BrowseError::kErrorNumber, browseErrorCode);
    error.set(databrowse::BrowseError::kErrorText, text);
    return Send(response);
}

KeskError BrowseResponseHandler::SendWarningReponse(const std::string& text) {
    BrowseResponse response = MakeResponse(kTypeWarning);
    response.edit(BrowseResponse::kErrors).add().set(databrowse::BrowseError::kErrorText, text);
    return Send(response);
}

KeskError BrowseResponseHandler::SendEndResponse() {
    BrowseResponse response = MakeResponse(kTypeEnd);
    return Send(response);
}

KeskError BrowseResponseHandler::FlushAll() { return SendBufferedItems(); }

}  // namespace I2
