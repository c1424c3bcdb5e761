#include "framework/BrowseResponseHandler.h"

#include "base/EvDebug.h"
#include "session/CKeskNetwork.h"

namespace I2 {

namespace {

using databrowse::BrowseResponse;
using databrowse::BrowseResult;

constexpr uint32_t kResponse = BrowseResponse::kClassHash;
constexpr uint32_t kResult = BrowseResult::kClassHash;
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
    response.setint64(1, 1, responseType, kResponse, 0xaaf72a);
    response.setstring(2, 2, m_workerId, kResponse, 0x151f44);
    response.getObjectAccessor(true, true, 3, 3, 100, 65, kResponse, 0x5f4c34)
        .setstring(1, 1, m_sessionId, databrowse::BrowseSession::kClassHash, 0x3a3e51);
    if (m_isLiveBrowse) response.setint64(14, 15, 1, kResponse, 0xf07ee6);
    return response;
}

KeskError BrowseResponseHandler::HandleBrowseResponse(databrowse::BrowseResponse& response) {
    CKeskNetwork* connection = m_session.GetConnection();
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
    response.setObjectAccessor(6, 9, m_buffered, kResponse, 0x2fcb47);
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
        m_buffered.setstring(1, 1, queryId, kResult, 0x15d77a);
    }
    m_buffered.getlistobject(3, 6, true, kResult, 0xf0da7b).add(item);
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
    browseResult.setstring(1, 1, queryId, kResult, 0x15d77a);
    browseResult.getlistobject(2, 2, true, kResult, 0x5aa48d).add(result);
    response.setObjectAccessor(6, 9, browseResult, kResponse, 0x2fcb47);
    return Send(response);
}

KeskError BrowseResponseHandler::SendProgressResponse() {
    BrowseResponse response = MakeResponse(kTypeProgress);
    return Send(response);
}

KeskError BrowseResponseHandler::SendErrorMessage(const std::string& text, int browseErrorCode) {
    BrowseResponse response = MakeResponse(kTypeError);
    KeskMessageBase& error = response.getlistobject(4, 4, true, kResponse, 0x17ba7c).add();
    error.setint64(1, 1, browseErrorCode, databrowse::BrowseError::kClassHash, 0xdb695e);
    error.setstring(2, 2, text, databrowse::BrowseError::kClassHash, 0x2d85de);
    return Send(response);
}

KeskError BrowseResponseHandler::SendWarningReponse(const std::string& text) {
    BrowseResponse response = MakeResponse(kTypeWarning);
    response.getlistobject(4, 4, true, kResponse, 0x17ba7c)
        .add()
        .setstring(2, 2, text, databrowse::BrowseError::kClassHash, 0x2d85de);
    return Send(response);
}

KeskError BrowseResponseHandler::SendEndResponse() {
    BrowseResponse response = MakeResponse(kTypeEnd);
    return Send(response);
}

KeskError BrowseResponseHandler::FlushAll() { return SendBufferedItems(); }

}  // namespace I2
