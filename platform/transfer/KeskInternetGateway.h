// KeskInternetGateway uploads local files to a server over FTP or HTTP (over libcurl). One object
// serves one connection: initialize with the protocol, give the settings, connect, upload, then
// disConnet. Every call that returns an int gives 0 on success; the last failure's number and
// text stay readable through getLastCurlErrorCodeAndErrorMsg and getErrorMsg.
//
// Where a file goes: over HTTP it is PUT to the URL with the server handler appended, then "/" and
// the file's name; over FTP it is stored as "<URL>/<target>/<file name>", the target folder made
// when missing. The file's name and the target's folder names go into the URL escaped, so that a
// server stores the file under its own name whatever its characters. An HTTP answer other than 2xx
// (a redirect too) is a failure whose text holds "Response code from server: [<code>]". Proxies
// named by the environment are used, never for the loopback addresses.
//
// Ownership: the object owns its libcurl handle and borrows the logger. Threads: one thread at a
// time per object; objects on different threads are independent.
#pragma once

#include <string>
#include <vector>

class EvDebug;

namespace KeskCURL {
// One FTP command to run around an upload; the gateway's callers pass none.
struct commandInfo {
    std::string command;
};
}  // namespace KeskCURL

namespace LIBCURL {

enum ProtocolType { PROTOCOL_FTP = 1, PROTOCOL_HTTP = 2 };
enum JobType { JOB_DOWNLOAD = 1, JOB_UPLOAD = 2 };

class KeskInternetGateway {
public:
    explicit KeskInternetGateway(EvDebug* logger);
    ~KeskInternetGateway();
    KeskInternetGateway(const KeskInternetGateway&) = delete;
    KeskInternetGateway& operator=(const KeskInternetGateway&) = delete;

    int initialize(ProtocolType protocol, JobType jobType);
    // A user and password the URL carries are its credentials where none are set apart from it;
    // the URL is kept, and shown in logs and errors, without them.
    void setURL(const std::string& url);
    void setURLUserName(const std::string& user) { m_user = user; }
    void setURLPassword(const std::string& password) { m_password = password; }
    void setServerHandler(const std::string& handler) { m_handler = handler; }
    void setOBID(const std::string& orbinId) { m_orbinId = orbinId; }
    // Secured HTTP: an "http://" URL is reached as "https://", and the peer is verified.
    void setSecured(bool secured) { m_secured = secured; }
    // FTP active mode on the addresses given (empty: the control connection's own).
    int setActiveMode(std::string address, std::string ports);
    int disableActiveMode();

    // FTP: logs in and leaves the connection open. HTTP: checks the URL; nothing is sent.
    // REQUIRES: initialize succeeded.
    int connect();
    // REQUIRES: connect succeeded.
    int uploadFile(const std::string& localPath, const std::string& target, std::vector<KeskCURL::commandInfo> commands);
    int disConnet();

    void getLastCurlErrorCodeAndErrorMsg(int& code, std::string& text) const;
    std::string getErrorMsg() const { return m_errorText; }

private:
    int Fail(int code, const std::string& text);
    std::string RemoteUrl(const std::string& localPath, const std::string& target) const;

    EvDebug* m_logger;
    void* m_curl = nullptr;  // CURL*; libcurl's header stays out of ours
    ProtocolType m_protocol = PROTOCOL_HTTP;
    bool m_connected = false;
    std::string m_url;
    std::string m_user;
    std::string m_password;
    std::string m_urlUser;  // the credentials the URL carried
    std::string m_urlPassword;
    std::string m_handler;
    std::string m_orbinId;
    bool m_secured = false;
    bool m_activeMode = false;
    std::string m_activeAddress;
    int m_errorCode = 0;
    std::string m_errorText;
};

}  // namespace LIBCURL
