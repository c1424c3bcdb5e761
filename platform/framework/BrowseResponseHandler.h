// BrowseResponseHandler is the response stream of one browse request towards its requester: it
// turns items, progress, errors, warnings and the end into databrowse::BrowseResponse messages
// (type 0 results, 3 error, 4 warning, 5 end, 6 progress) and sends them on the browse session's
// connection, in the order of the calls. Every response carries the stream's worker id and session
// id. Items of a data query are buffered and sent together: when the buffer is full, when another
// query's item or another kind of response comes, on FlushAll, and when the stream is destroyed.
//
// Every send passes through HandleBrowseResponse, the one virtual operation, so that a derived
// stream can take the responses instead of the connection. There is no virtual destructor: a
// derived stream is never deleted through this class.
//
// Ownership: the stream holds a non-owning copy of the browse session. Threads: one thread at a time.
#pragma once

#include "base/KeskError.h"
#include "framework/BrowseSession.h"
#include "messages/MessageClasses.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace I2 {

class BrowseResponseHandler {
public:
    // Items held before the buffer is sent.
    static constexpr size_t kItemsPerResponse = 100;
    // The time-out of every send, in seconds.
    static constexpr int kSendTimeout = 20;

    BrowseResponseHandler() = default;
    BrowseResponseHandler(const BrowseSession& session, const std::string& workerId, const std::string& sessionId);
    // Sends what is still buffered; a failure there can only be logged.
    ~BrowseResponseHandler();

    // Copies send their own items only: a copy starts with an empty buffer, and an assignment
    // first sends what this stream buffered.
    BrowseResponseHandler(const BrowseResponseHandler& other);
    BrowseResponseHandler& operator=(const BrowseResponseHandler& other);

    const BrowseSession& GetBrowseSession() const { return m_session; }

    // Sends one response on the session's connection (22 without one).
    virtual KeskError HandleBrowseResponse(databrowse::BrowseResponse& response);

    // Buffers one item of a data query: a copy of it, or the item itself when the caller hands it over.
    KeskError HandleDataQueryResult(const std::string& queryId, const databrowse::BrowseData& item);
    KeskError HandleDataQueryResult(const std::string& queryId, databrowse::BrowseData&& item);
    // Sends the aggregate results of one query.
    KeskError HandleAggregateQueryResult(const std::string& queryId, const databrowse::AggregateResult& result);
    // The grouped form: group-by value -> client name -> result, sent as one response in that order.
    KeskError HandleAggregateQueryResult(
        const std::string& queryId,
        const std::map<std::string, std::map<std::string, databrowse::AggregateResult>>& results);
    // Sends the items of a top/bottom query as one response, in their order.
    KeskError HandleTopBottomQueryResult(const std::string& queryId, const std::vector<databrowse::BrowseData>& items);

    // Prediction results: the media a restore will read. Records come in key order; consecutive
    // records of one archive file (and installation) are one medium. A record of another archive
    // file first sends the pending medium; the medium of the last record stays pending in media
    // (its archive-file id set) until SendPredictionResult sends it.
    KeskError HandlePredictionResult(const std::string& queryId, uint64_t afileId, uint32_t installationId,
                                     databrowse::LogicalMedia& media);
    // The same with the stream's own pending medium, which FlushAll sends.
    KeskError HandlePredictionResult(const std::string& queryId, uint64_t afileId, uint32_t installationId);
    // Sends one medium under queryId and clears its archive-file id (nothing pending).
    KeskError SendPredictionResult(const std::string& queryId, databrowse::LogicalMedia& media);
    // Sends the restore-vector header of a synthetic full, as written or read back from its file.
    KeskError HandleSynthFullResult(const Indexing::RestoreVectorInfo& info);
    // Sends the paths of a path translation.
    KeskError HandleTranslatePathResult(const databrowse::SyncEncodedPaths& paths);
    // Sends one item of a long-path translation.
    KeskError HandleTranslateLongPathResult(const databrowse::BrowseData& item);

    KeskError SendProgressResponse();
    // A progress response that carries what progress counts.
    KeskError SendProgressResponse(databrowse::BrowseProgress& progress);
    KeskError SendErrorMessage(const std::string& text, int browseErrorCode);
    KeskError SendWarningReponse(const std::string& text);
    KeskError SendEndResponse();
    // Tells the requester that an index export went to cloud storage.
    KeskError SendUploadToCloudResponse();
    // The requester's folders are folders of this machine here, those below the folder that the
    // configuration key kRequesterFolderKey names: each request is sent to the requester (a
    // file-transfer response), and, once sent, the file is copied as the requester would copy it.
    // Success means the file is there. A folder outside them is refused with 22 before anything is
    // sent; a failed send or copy is returned.
    static constexpr const char* kRequesterFolderKey = "REQUESTER_FOLDER";
    // Success when folder lies below the requester's folders (after its links and ".." are
    // resolved); 22 otherwise, and when the configuration names no folder for the requester.
    static KeskError CheckRequesterFolder(const std::string& folder);
    // Copies remoteDir/name to localDir/name.
    KeskError SendDownloadFileRequest(const std::string& remoteDir, const std::string& name,
                                      const std::string& localDir);
    // Copies localDir/name to remoteDir/name.
    KeskError SendUploadFileRequest(const std::string& localDir, const std::string& name,
                                    const std::string& remoteDir);
    // Sends the buffered items and the pending medium of the two-argument prediction form.
    KeskError FlushAll();

    // Live-browse answers carry the live-browse marker.
    void SetIsLiveBrowse(bool isLiveBrowse) { m_isLiveBrowse = isLiveBrowse; }

private:
    databrowse::BrowseResponse MakeResponse(int responseType) const;
    KeskError Send(databrowse::BrowseResponse& response);
    KeskError SendBufferedItems();
    KeskError SendFileTransferRequest(int direction, const std::string& remoteDir, const std::string& name,
                                      const std::string& localDir);

    BrowseSession m_session;
    std::string m_workerId;
    std::string m_sessionId;
    bool m_isLiveBrowse = false;
    std::string m_bufferedQueryId;
    databrowse::BrowseResult m_buffered;  // items of m_bufferedQueryId not sent yet
    size_t m_bufferedCount = 0;
    std::string m_predictionQueryId;
    databrowse::LogicalMedia m_pendingMedia;  // the two-argument prediction form's
};

}  // namespace I2
