// A small HTTP server for upload tests: it listens on a free port of 127.0.0.1 (bound to port 0)
// on a thread of its own, takes PUT requests, keeps each body under the last component of its
// path (without a query, its %XX escapes decoded), and answers 201. It can be told to answer 407 to every upload, or to fail (500) the next
// N uploads, or to answer every upload with a status line of the test's (nothing kept), or to answer
// 200 as soon as the headers are in, before any of the body is read (nothing kept). One request
// per connection. The destructor stops the thread and joins it.
//
// Threads: the controls and readers may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace IdxTest {

class LoopbackHttpServer {
public:
    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // "http://127.0.0.1:<port>"; empty when the server could not start.
    std::string Url() const;
    void AnswerProxyRefusal(bool refuse) { m_refuseProxy = refuse; }
    void FailNextUploads(int count) { m_failNext = count; }
    // "301 Moved Permanently", say; empty: uploads are kept and answered 201 again.
    void AnswerUploadsWith(const std::string& status);
    void AnswerBeforeTheBody(bool early) { m_answerEarly = early; }

    // The bodies kept, by name; the names in the order they arrived; every request path seen.
    std::map<std::string, std::string> Uploads() const;
    std::vector<std::string> UploadOrder() const;
    std::vector<std::string> RequestPaths() const;
    // The Authorization header of every request, in order ("" where it had none).
    std::vector<std::string> Authorizations() const;
    int RequestCount() const;

private:
    void Serve();
    void Answer(int connection);

    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_refuseProxy{false};
    std::atomic<int> m_failNext{0};
    std::atomic<bool> m_answerEarly{false};
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_uploads;  // guarded by m_mutex
    std::vector<std::string> m_order;              // guarded by m_mutex
    std::vector<std::string> m_paths;              // guarded by m_mutex
    std::vector<std::string> m_authorizations;     // guarded by m_mutex
    std::string m_uploadStatus;                    // guarded by m_mutex
    std::thread m_thread;
};

}  // namespace IdxTest
