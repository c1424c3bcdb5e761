// CKeskNetwork is one connection to a requester. This stand-in sends nothing over a wire: it
// records every message sent on it, in order, with its flags and time-out, so that tests and the
// host can read the answers. A connection can be told to fail or to time out from a given send
// on, and to say whether its peer is the management server. A loopback connection (a requester
// inside this process) hands each message to its receiver instead of recording it; a connection
// with a sink (a requester that reads the answers as they come, as the host does) hands each
// message to the sink instead, so that a long answer is never held whole.
//
// Ownership: the network server owns its connections; everybody else borrows them.
// Threads: every operation is safe from any thread; the record keeps the order of the sends.
#pragma once

#include "base/KeskError.h"
#include "base/Mutex.h"
#include "messages/KeskMessageBase.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The session library's status record handed to AbortConnection.
struct CKeskNetworkStatus {
    int state = 0;
    int code = 0;
    int reason = 0;
};

class CKeskNetwork {
public:
    // One send as recorded.
    struct SentMessage {
        KeskMessageBase message;
        int flags = 0;
        int timeout = 0;
    };

    explicit CKeskNetwork(std::string connectionText = "loopback");

    CKeskNetwork(const CKeskNetwork&) = delete;
    CKeskNetwork& operator=(const CKeskNetwork&) = delete;

    // Sends msg with a time-out in seconds. A scripted failure answers its error and records
    // nothing; a scripted time-out sets timedOut, answers 1001 and records nothing. After an abort
    // every send fails with 1003. With a receiver, msg is handed to it on the sender's thread
    // (outside the connection's lock) and not recorded; the receiver's failure is the send's. With
    // a sink (and no receiver), msg is handed to the sink under the connection's lock and not
    // recorded either; the sink's failure is the send's.
    KeskError SendXMLMessage(const KeskMessageBase& msg, int flags, int timeout, bool& timedOut);

    // Ends the connection; later sends fail. A scripted abort failure answers its error.
    KeskError AbortConnection(const CKeskNetworkStatus& status, int timeout, bool flag);

    bool IsPeerVQ() const;
    std::string GetConnectionStr() const;

    // --- What tests and the host read and script.
    std::vector<SentMessage> GetSentMessages() const;
    size_t GetSentCount() const;
    void ClearSentMessages();
    bool IsAborted() const;
    CKeskNetworkStatus GetAbortStatus() const;

    // From now on, after okSends more sends succeed, every send fails with errNo (-1 clears).
    void FailSendsAfter(int okSends, int errNo = 1001);
    // From now on, after okSends more sends succeed, every send times out (-1 clears).
    void TimeOutSendsAfter(int okSends);
    void FailAbort(int errNo);
    void SetPeerVQ(bool isPeerVQ);
    // Makes this a loopback connection: every later send goes to receiver. The receiver must
    // outlive the connection's use.
    using Receiver = std::function<KeskError(const KeskMessageBase& msg)>;
    void SetReceiver(Receiver receiver);
    // Hands every later send to sink in place of the record, one send at a time and in the order
    // of the sends, on the sending thread: msg is the sender's, lent for the call, and the sink
    // keeps what it needs of it. An empty sink records again.
    using Sink = std::function<KeskError(const KeskMessageBase& msg)>;
    void SetSink(Sink sink);

private:
    mutable I2::Mutex m_mutex;
    std::string m_connectionText GUARDED_BY(m_mutex);
    std::vector<SentMessage> m_sent GUARDED_BY(m_mutex);
    int m_attempts GUARDED_BY(m_mutex) = 0;  // sends tried, recorded or not
    int m_failAfter GUARDED_BY(m_mutex) = -1;
    int m_failErrNo GUARDED_BY(m_mutex) = 1001;
    int m_timeOutAfter GUARDED_BY(m_mutex) = -1;
    int m_abortErrNo GUARDED_BY(m_mutex) = 0;
    bool m_aborted GUARDED_BY(m_mutex) = false;
    CKeskNetworkStatus m_abortStatus GUARDED_BY(m_mutex);
    bool m_isPeerVQ GUARDED_BY(m_mutex) = false;
    Receiver m_receiver GUARDED_BY(m_mutex);
    Sink m_sink GUARDED_BY(m_mutex);  // called with the lock held, so sends stay in order
};
