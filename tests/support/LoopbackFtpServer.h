// An FTP server for upload tests: pyftpdlib (Debian python3-pyftpdlib) run as a process of its
// own on 127.0.0.1, on a port the system picks, with one user who may write into a folder of the
// test. The constructor returns once the server accepts connections (or gave up: Url() is then
// empty); the destructor stops the process it started, by its id, and waits for it.
#pragma once

#include <sys/types.h>

#include <string>

namespace IdxTest {

class LoopbackFtpServer {
public:
    LoopbackFtpServer(const std::string& folder, const std::string& user, const std::string& password);
    ~LoopbackFtpServer();
    LoopbackFtpServer(const LoopbackFtpServer&) = delete;
    LoopbackFtpServer& operator=(const LoopbackFtpServer&) = delete;

    // "ftp://127.0.0.1:<port>"; empty when the server did not start.
    std::string Url() const;
    // Why the server did not start, for a test's failure message.
    const std::string& Failure() const { return m_failure; }

private:
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_log;
    std::string m_failure;
};

}  // namespace IdxTest
