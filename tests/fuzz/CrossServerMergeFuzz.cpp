// Feeds arbitrary responses of index servers into the merge of a browse fanned out over index
// databases. What another server answers is outside input: the bytes are cut into messages in
// binary form, dealt to three workers in turn, and each worker's server sends its share through
// the index client into the worker's response stream, as a worker does. Nothing may crash; a
// response of an unknown type or of a malformed worker id is refused with error 22 while the
// fan-out runs; and once every worker has ended (on its server's end or, failing that, its own),
// the requester has exactly one end response, last.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/BrowseReqStaticParam.h"
#include "core/BrowseRoad.h"
#include "crosscomponent/CCBrowseResponseHandler.h"
#include "crosscomponent/CrossComponentBrowseReqHandler.h"
#include "crosscomponent/CrossServerBrowse.h"
#include "framework/BrowseSession.h"
#include "framework/MsgHandlerParam.h"
#include "FuzzBytes.h"
#include "idxclient/IdxSrvClient.h"
#include "messages/BrowseEnums.h"
#include "session/CKeskNetworkServer.h"

namespace {

using FuzzBytes::Check;
using I2::BrowseReqStaticParam_t;
using I2::CCBrowseResponseHandler;

constexpr int kWorkers = 3;
constexpr int64_t kRequester = 1;

bool IsKnownType(int64_t type) {
    return type == 0 || type == 1 || type == 2 || type == 3 || type == 4 || type == 5 || type == 6 || type == 9 ||
           type == 11;
}

bool HasWorkerIdParts(const std::string& workerId) {
    const size_t last = workerId.rfind('*');
    return last != std::string::npos && last > 0 && workerId.rfind('*', last - 1) != std::string::npos;
}

// The worker's callback, which also checks what the merge answered to each response.
class CheckingCallback : public I2::CrossServerBrowse {
public:
    explicit CheckingCallback(CCBrowseResponseHandler* stream) : CrossServerBrowse(stream, nullptr), m_stream(stream) {}
    KeskError ProcessResponse(databrowse::BrowseResponse& response) override {
        const bool running = m_stream->GetSharedHandler() != nullptr;
        const int64_t type = response.get(databrowse::BrowseResponse::kResponseType);
        const std::string workerId = response.get(databrowse::BrowseResponse::kWorkerId);
        KeskError result = CrossServerBrowse::ProcessResponse(response);
        const bool malformedName = !workerId.empty() && !HasWorkerIdParts(workerId) && type != databrowse::BROWSE_RESPONSE_END;
        if (running && (!IsKnownType(type) || malformedName)) {
            // Refused: as malformed, or because an earlier failure is recorded (1001).
            Check(result.IsError() && (result.GetErrNo() == 22 || result.GetErrNo() == 1001));
        }
        return result;
    }

private:
    CCBrowseResponseHandler* m_stream;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The messages of the input: each a 16-bit length, then that many bytes of binary form.
    std::vector<KeskMessageBase> shares[kWorkers];
    size_t at = 0;
    int next = 0;
    while (at + 2 <= size) {
        const size_t length = static_cast<size_t>(data[at]) | (static_cast<size_t>(data[at + 1]) << 8);
        at += 2;
        const size_t taken = length < size - at ? length : size - at;
        KeskMessageBase message;
        if (message.UnserializeBinary(reinterpret_cast<const char*>(data + at), taken) == 0) {
            shares[next % kWorkers].push_back(message);
            ++next;
        }
        at += taken;
    }

    CKeskNetworkServer requesterServer;
    CKeskNetwork* requester = requesterServer.OpenSession(kRequester);
    databrowse::BrowseRequest request;
    request.edit(databrowse::BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, "s");
    auto query = request.edit(databrowse::BrowseRequest::kQueries).add();
    query.set(databrowse::Query::kKind, databrowse::QUERY_KIND_DATA);
    query.set(databrowse::Query::kQueryId, "q");
    auto paging = query.edit(databrowse::Query::kDataParam).edit(databrowse::DataParam::kPaging);
    paging.set(databrowse::BrowsePaging::kCount, 10);
    query.edit(databrowse::Query::kDataParam).edit(databrowse::DataParam::kSortParam).edit(databrowse::SortParam::kSortFields) = {2};
    auto target = request.edit(databrowse::BrowseRequest::kTarget).edit(databrowse::IndexTargetInfo::kIndexTarget);
    for (int worker = 0; worker < kWorkers; ++worker) {
        databrowse::IndexDBInfo database;
        database.edit(databrowse::IndexDBInfo::kDatabaseInfo).set(databrowse::DatabaseInfo::kDb, "db" + std::to_string(worker));
        database.set(databrowse::IndexDBInfo::kIndexServer, "fuzz-" + std::to_string(worker));
        target.edit(databrowse::IndexTarget::kIndexDbInfos).add(database);
    }
    I2::BrowseSession session;
    Check(I2::AcquireBrowseSession(session, &request, kRequester, &requesterServer).IsSuccess());
    I2::BrowseResponseHandler outer(session, "s*dummyView*dummyComp", "s");
    // The fan-out is prepared as the index server prepares it; its workers are run here, one after
    // another, instead of being queued.
    auto* shared = new I2::CrossComponentBrowseReqHandler();
    I2::FanOutWorkers params;
    bool answered = false;
    Check(shared->PrepareCrossServerBrowse(request, nullptr, outer, params, answered).IsSuccess());
    Check(!answered && params.size() == kWorkers);

    for (int worker = 0; worker < kWorkers; ++worker) {
        const std::string server = "fuzz-" + std::to_string(worker);
        const std::vector<KeskMessageBase> share = shares[worker];
        I2::IdxSrvClient::RegisterServer(server, "/tmp", [share](I2::MsgHandlerParam* given) -> KeskError {
            std::unique_ptr<I2::MsgHandlerParam> param(given);
            CKeskNetwork* connection = nullptr;
            KeskError err = param->GetNetworkServer()->AcquireSession(param->GetSessionHandle(), connection);
            if (err.IsError()) return err;
            for (const KeskMessageBase& message : share) {
                bool timedOut = false;
                (void)connection->SendXMLMessage(message, 0, 20, timedOut);  // refusals are the merge's word
            }
            return param->GetNetworkServer()->ReleaseSession(param->GetSessionHandle());
        });

        std::unique_ptr<BrowseReqStaticParam_t> param = std::move(params[worker]);
        auto* streamPointer = static_cast<CCBrowseResponseHandler*>(param->responseHandler.get());
        CheckingCallback callback(streamPointer);
        KeskError result = I2::IdxSrvClient::ProcessBrowseReq(param->request, callback);
        const bool last = worker == kWorkers - 1;
        if (result.IsError()) {
            // As the worker does: its own error and end.
            I2::EndBrowseComponent(param.release(), result);
        } else if (last) {
            // The last worker's end completed the fan-out, which its stream then deleted.
            Check(streamPointer->GetSharedHandler() == nullptr);
        }
        I2::IdxSrvClient::UnregisterServer(server);
    }

    // The requester was answered once: one end, the last response.
    const auto& sent = requester->GetSentMessages();
    int ends = 0;
    for (const auto& one : sent) {
        if (databrowse::BrowseResponse::CRef(one.message).get(databrowse::BrowseResponse::kResponseType) ==
            databrowse::BROWSE_RESPONSE_END) {
            ++ends;
        }
    }
    Check(ends == 1);
    Check(databrowse::BrowseResponse::CRef(sent.back().message).get(databrowse::BrowseResponse::kResponseType) ==
          databrowse::BROWSE_RESPONSE_END);
    I2::IdxSrvClient::ClearRoutedRequests();
    return 0;
}
