/*
 * Serves HTTP on a loopback port from one thread that takes connections one after another, reads a
 * request, answers it and closes. PUT bodies are kept in memory under the last part of their path.
 * The recorded requests and uploads are shared with the test's thread under one mutex, and the
 * accessors hand out copies. Switches make the server refuse, fail or answer before the body is
 * read.
 */
#include "support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace IdxTest {

namespace {

// The longest an idle server waits before it looks at m_stop again.
constexpr int kPollMs = 50;

// send may take only part of the text, so the rest is sent in further rounds. MSG_NOSIGNAL turns a
// closed peer into an error return instead of a SIGPIPE, which would by default end the test
// process.
bool SendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

// Reads until the buffer holds the end of the headers; false when the peer went away first.
bool ReadHeaders(int fd, std::string& buffer) {
    char chunk[4096];
    while (buffer.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        // A chunk may run past the headers, so the buffer can also hold the start of the body.
        buffer.append(chunk, static_cast<size_t>(got));
    }
    return true;
}

// Returns the first header of that name, in any letter case, without its leading spaces. The colon
// must follow the name directly, so "Expect" does not match "Expectation: x". A missing header and
// an empty one both give an empty string.
std::string HeaderValue(const std::string& headers, const std::string& name) {
    std::istringstream lines(headers);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            line[name.size()] == ':') {
            std::string value = line.substr(name.size() + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            return value;
        }
    }
    return std::string();
}

// The path component with its %XX escapes decoded, as a server names what it stores.
std::string Decoded(const std::string& text) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits are checked before stoi, which would throw on text such as "zz". "a%20b"
        // becomes "a b", while "%zz" or a trailing "%4" is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // the system picks a free port
    socklen_t length = sizeof(address);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(m_listener);
        // With -1, Url() is empty and the destructor closes nothing; no thread was started.
        m_listener = -1;
        return;
    }
    m_port = ntohs(address.sin_port);
    // The thread starts last, when the listener and port it shares with the object are set.
    m_thread = std::thread([this] { Serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // The thread is joined before the listener is closed, so it does not poll a descriptor number
    // that is closed or reused.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listener >= 0) ::close(m_listener);
}

std::string LoopbackHttpServer::Url() const {
    if (m_listener < 0) return std::string();
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::map<std::string, std::string> LoopbackHttpServer::Uploads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uploads;
}

std::vector<std::string> LoopbackHttpServer::UploadOrder() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_order;
}

std::vector<std::string> LoopbackHttpServer::RequestPaths() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_paths;
}

std::vector<std::string> LoopbackHttpServer::Authorizations() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_authorizations;
}

void LoopbackHttpServer::AnswerUploadsWith(const std::string& status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The text is a whole status such as "503 Service Unavailable". An empty one goes back to
    // storing uploads.
    m_uploadStatus = status;
}

int LoopbackHttpServer::RequestCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A request whose body breaks off is not counted, as its path is recorded only after the body
    // is complete.
    return static_cast<int>(m_paths.size());
}

void LoopbackHttpServer::Serve() {
    while (!m_stop) {
        pollfd waiting{m_listener, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, kPollMs);
        // A timeout (0) and a failed poll (-1) both lead back to the check of m_stop.
        if (ready <= 0) continue;
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        Answer(connection);
        ::close(connection);
    }
}

void LoopbackHttpServer::Answer(int connection) {
    std::string buffer;
    if (!ReadHeaders(connection, buffer)) return;
    const size_t end = buffer.find("\r\n\r\n");
    const std::string headers = buffer.substr(0, end);
    // The 4 skips the blank line's "\r\n\r\n"; what follows is body that arrived with the headers.
    std::string body = buffer.substr(end + 4);
    std::istringstream requestLine(headers);
    std::string method;
    std::string path;
    requestLine >> method >> path;
    // Without the header, strtoull reads an empty string as 0 and no body is waited for.
    const size_t length = static_cast<size_t>(std::strtoull(HeaderValue(headers, "Content-Length").c_str(), nullptr, 10));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // One entry per request whose headers arrived, empty when it had no such header, so this
        // list can be longer than the paths.
        m_authorizations.push_back(HeaderValue(headers, "Authorization"));
    }
    if (m_answerEarly) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_paths.push_back(path);
        }
        // The answer goes first; what the client still sends is read and dropped, so that the
        // connection ends in an orderly close rather than a reset.
        if (!SendAll(connection, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")) return;
        (void)::shutdown(connection, SHUT_WR);
        char dropped[65536];
        while (::recv(connection, dropped, sizeof(dropped), 0) > 0) {
        }
        return;
    }
    // A client that sent this header may hold its body back until the interim answer, so the
    // answer must precede the reading below.
    if (strcasecmp(HeaderValue(headers, "Expect").c_str(), "100-continue") == 0 &&
        !SendAll(connection, "HTTP/1.1 100 Continue\r\n\r\n")) {
        return;
    }
    char chunk[65536];
    while (body.size() < length) {
        const ssize_t got = ::recv(connection, chunk, sizeof(chunk), 0);
        if (got < 0 && errno == EINTR) continue;
        // The peer left before the full body came: nothing is stored and no answer is sent.
        if (got <= 0) return;
        body.append(chunk, static_cast<size_t>(got));
    }
    std::string status = "201 Created";
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_paths.push_back(path);
        // The first case that holds decides: a request other than PUT does not use up m_failNext,
        // and a counted failure comes before the set status.
        if (method != "PUT") {
            status = "405 Method Not Allowed";
        } else if (m_refuseProxy) {
            status = "407 Proxy Authentication Required";
        } else if (m_failNext > 0) {
            --m_failNext;
            status = "500 Internal Server Error";
        } else if (!m_uploadStatus.empty()) {
            status = m_uploadStatus;
        } else {
            const std::string target = path.substr(0, path.find('?'));  // a query names nothing
            // Decoding follows the split, so an escaped slash stays in the name: "/up/a%2Fb?x=1"
            // is stored as "a/b".
            const std::string name = Decoded(target.substr(target.find_last_of('/') + 1));
            // A second upload of a name replaces the body here, while the order list gets the name
            // again.
            m_uploads[name] = body;
            m_order.push_back(name);
        }
    }
    (void)SendAll(connection, "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace IdxTest
