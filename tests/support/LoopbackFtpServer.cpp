/*
 * Runs an FTP server as a child process and learns its port by reading the log that the child's
 * output goes to. The constructor forks, then polls until the log names a port that accepts a
 * connection, the child ends, or the time limit passes. The port stays 0 in the last two cases,
 * which is what makes the URL empty.
 */
#include "support/LoopbackFtpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace IdxTest {

namespace {

// The system's Python, which holds the Debian package's module.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kStartLine = ">>> starting FTP server on 127.0.0.1:";
// A steady clock measures this limit, so a change of the system time does not shorten or stretch
// it.
constexpr auto kStartLimit = std::chrono::seconds(30);

bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

// The port of the server's start line in its log; 0 while there is none.
int PortInLog(const std::string& log) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const size_t at = all.find(kStartLine);
    if (at == std::string::npos) return 0;
    // atoi stops at the first character that is no digit, so text after the port does no harm.
    return std::atoi(all.c_str() + at + std::char_traits<char>::length(kStartLine));
}

}  // namespace

LoopbackFtpServer::LoopbackFtpServer(const std::string& folder, const std::string& user, const std::string& password)
    : m_log(folder + ".ftp.log") {
    const pid_t child = ::fork();
    if (child < 0) {
        m_failure = "fork failed";
        return;
    }
    // The child leaves this block only by exec or _exit; _exit keeps it from running the test
    // process's exit handlers when exec fails.
    if (child == 0) {
        const int log = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        // Port 0: the server binds a port the system picks and names it in its start line.
        ::execl(kPython, kPython, "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", "0", "-w", "-d", folder.c_str(), "-u",
                user.c_str(), "-P", password.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    m_pid = child;
    const auto limit = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < limit) {
        int status = 0;
        // WNOHANG makes this a check without waiting: it returns 0 while the child still runs.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // The child is already reaped, so its id may be reused; -1 keeps the destructor from
            // signalling another process.
            m_pid = -1;
            m_failure = "the FTP server ended at start; see " + m_log;
            return;
        }
        const int port = PortInLog(m_log);
        if (port > 0 && Accepts(port)) {
            m_port = port;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // m_pid is kept here, so the destructor still stops a child that was too slow.
    m_failure = "the FTP server did not start in time; see " + m_log;
}

LoopbackFtpServer::~LoopbackFtpServer() {
    if (m_pid <= 0) return;
    (void)::kill(m_pid, SIGTERM);
    int status = 0;
    (void)::waitpid(m_pid, &status, 0);
}

std::string LoopbackFtpServer::Url() const {
    if (m_port == 0) return std::string();
    return "ftp://127.0.0.1:" + std::to_string(m_port);
}

}  // namespace IdxTest
