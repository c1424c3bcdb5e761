/*
 * Uploads single files over FTP or HTTP through libcurl, whose functions are looked up at run
 * time. initialize makes the curl handle and fixes the protocol, setURL supplies the address,
 * connect checks it and sets the connected flag, and uploadFile refuses to run without both handle
 * and flag. The FTP log-in and the uploads share that one handle, so each resets it and sets its
 * own options again. Failures go through Fail, which keeps a code and a text for
 * getLastCurlErrorCodeAndErrorMsg.
 */
#include "transfer/KeskInternetGateway.h"

#include <curl/curl.h>

#include <cstdio>
#include <string>
#include <utility>

#include "base/EvDebug.h"
#include "base/LoadedLibrary.h"
#include "base/FXString.h"
#include "base/KeskPath.h"
#include "transfer/UrlCredentials.h"

namespace LIBCURL {

namespace {

// The numeric options are of type long because curl_easy_setopt is variadic and reads them as
// long; an int would not be converted.
constexpr long kConnectTimeoutSeconds = 30;
// A transfer slower than this many bytes a second for kStallSeconds is given up.
constexpr long kStallBytesPerSecond = 1;
constexpr long kStallSeconds = 120;
// Hosts reached directly even when the environment names a proxy.
constexpr const char* kLoopback = "localhost,127.0.0.1,::1";

// The calls of libcurl, resolved when the first gateway is initialized (see LoadedLibrary).
struct CurlCalls {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    bool complete = false;
    std::string error;  // why complete is false
};

// REQUIRES before calling through it: complete (initialize checks it; every later call works on a
// handle that initialize made).
const CurlCalls& Curl() {
    // A local static is initialized once, even when several threads arrive together, so
    // curl_global_init runs at most once from here. A failed load is kept as well: later gateways
    // get the same error without another try.
    static const CurlCalls calls = [] {
        CurlCalls found;
        I2::Utils::LoadedLibrary library(IDX_LIBCURL_SONAME);
        found.complete = library.Resolve("curl_global_init", found.global_init) &&
                         library.Resolve("curl_easy_init", found.easy_init) &&
                         library.Resolve("curl_easy_cleanup", found.easy_cleanup) &&
                         library.Resolve("curl_easy_reset", found.easy_reset) &&
                         library.Resolve("curl_easy_setopt", found.easy_setopt) &&
                         library.Resolve("curl_easy_perform", found.easy_perform) &&
                         library.Resolve("curl_easy_getinfo", found.easy_getinfo) &&
                         library.Resolve("curl_easy_strerror", found.easy_strerror) &&
                         library.Resolve("curl_slist_append", found.slist_append) &&
                         library.Resolve("curl_slist_free_all", found.slist_free_all);
        if (!found.complete) found.error = library.Error();
        if (found.complete) (void)found.global_init(CURL_GLOBAL_DEFAULT);
        return found;
    }();
    return calls;
}

std::string LeafOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string WithoutTrailingSlash(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Returning the full size tells libcurl that the data was taken; a smaller number would abort the
// transfer. Without a callback libcurl would write the body to standard output.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

KeskInternetGateway::KeskInternetGateway(EvDebug* logger) : m_logger(logger) {}

KeskInternetGateway::~KeskInternetGateway() {
    if (m_curl != nullptr) Curl().easy_cleanup(static_cast<CURL*>(m_curl));
}

void KeskInternetGateway::setURL(const std::string& url) {
    UrlCredentials split = SplitUrlCredentials(url);
    m_url = std::move(split.url);
    m_urlUser = std::move(split.user);
    m_urlPassword = std::move(split.password);
}

// Returns -1 so that a method can fail in one statement. The code is a CURLcode, except for an
// HTTP upload refused by its status, where it is that status, such as 404. A later success does
// not clear it, so it has meaning only right after a -1.
int KeskInternetGateway::Fail(int code, const std::string& text) {
    m_errorCode = code;
    m_errorText = text;
    return -1;
}

void KeskInternetGateway::getLastCurlErrorCodeAndErrorMsg(int& code, std::string& text) const {
    code = m_errorCode;
    text = m_errorText;
}

int KeskInternetGateway::initialize(ProtocolType protocol, JobType jobType) {
    if (protocol != PROTOCOL_FTP && protocol != PROTOCOL_HTTP) {
        return Fail(CURLE_UNSUPPORTED_PROTOCOL, FXString::Format("Unknown protocol [%d]", static_cast<int>(protocol)));
    }
    if (jobType != JOB_UPLOAD) {
        return Fail(CURLE_UNSUPPORTED_PROTOCOL, FXString::Format("Unsupported job type [%d]", static_cast<int>(jobType)));
    }
    if (!Curl().complete) return Fail(CURLE_FAILED_INIT, "Failed to load libcurl: " + Curl().error);
    // The new handle is made before the old one is freed, so when this fails the gateway keeps its
    // earlier handle and protocol.
    CURL* curl = Curl().easy_init();
    if (curl == nullptr) return Fail(CURLE_FAILED_INIT, "Failed to make a curl handle");
    if (m_curl != nullptr) Curl().easy_cleanup(static_cast<CURL*>(m_curl));
    m_curl = curl;
    m_protocol = protocol;
    return 0;
}

int KeskInternetGateway::setActiveMode(std::string address, std::string /*ports*/) {
    if (m_protocol != PROTOCOL_FTP) return Fail(CURLE_UNSUPPORTED_PROTOCOL, "Active mode is an FTP setting");
    m_activeMode = true;
    // libcurl takes "-" as the machine's default address. The setting reaches the handle at the
    // next connect or uploadFile.
    m_activeAddress = address.empty() ? "-" : address;
    return 0;
}

int KeskInternetGateway::disableActiveMode() {
    if (m_protocol != PROTOCOL_FTP) return Fail(CURLE_UNSUPPORTED_PROTOCOL, "Passive mode is an FTP setting");
    // With the flag off, CURLOPT_FTPPORT gets a null pointer, which is libcurl's way to choose
    // passive mode.
    m_activeMode = false;
    m_activeAddress.clear();
    return 0;
}

std::string KeskInternetGateway::RemoteUrl(const std::string& localPath, const std::string& target) const {
    std::string base = WithoutTrailingSlash(m_url);
    // Escaped, a name's characters stay in the name: none starts a query or a fragment.
    const std::string leaf = KeskPath::AsUriPath(LeafOf(localPath));
    if (m_protocol == PROTOCOL_HTTP) {
        if (m_secured && base.rfind("http://", 0) == 0) base = "https://" + base.substr(7);
        return WithoutTrailingSlash(base + m_handler) + "/" + leaf;
    }
    std::string folder = target;
    while (!folder.empty() && folder.front() == '/') folder.erase(0, 1);
    folder = KeskPath::AsUriPath(WithoutTrailingSlash(folder));
    if (!folder.empty()) folder += "/";
    return base + "/" + folder + leaf;
}

int KeskInternetGateway::connect() {
    CURL* curl = static_cast<CURL*>(m_curl);
    if (curl == nullptr) return Fail(CURLE_FAILED_INIT, "The gateway is not initialized");
    const char* scheme = m_protocol == PROTOCOL_FTP ? "ftp://" : "http";
    if (m_url.rfind(scheme, 0) != 0) {
        return Fail(CURLE_URL_MALFORMAT, FXString::Format("The URL [%s] is no %s URL", m_url.c_str(),
                                                          m_protocol == PROTOCOL_FTP ? "FTP" : "HTTP"));
    }
    // For HTTP nothing is sent here, so an unreachable server shows only in uploadFile.
    if (m_protocol == PROTOCOL_HTTP) {
        m_connected = true;
        return 0;
    }
    // FTP: a log-in and a listing of the start folder tell that the server takes the user and the
    // folder.
    Curl().easy_reset(curl);
    // The slash at the end makes libcurl list a folder instead of fetching a file.
    const std::string root = WithoutTrailingSlash(m_url) + "/";
    Curl().easy_setopt(curl, CURLOPT_URL, root.c_str());
    // User and password fall back to the URL's parts separately: a set m_user can go with the
    // URL's password.
    Curl().easy_setopt(curl, CURLOPT_USERNAME, (m_user.empty() ? m_urlUser : m_user).c_str());
    Curl().easy_setopt(curl, CURLOPT_PASSWORD, (m_password.empty() ? m_urlPassword : m_password).c_str());
    Curl().easy_setopt(curl, CURLOPT_NOPROXY, kLoopback);
    Curl().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    Curl().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(curl, CURLOPT_FTP_USE_EPSV, 1L);
    Curl().easy_setopt(curl, CURLOPT_FTPPORT, m_activeMode ? m_activeAddress.c_str() : nullptr);
    Curl().easy_setopt(curl, CURLOPT_DIRLISTONLY, 1L);
    // A start folder not made yet is made here, as the upload would make it.
    Curl().easy_setopt(curl, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_RETRY));
    Curl().easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardBody);
    const CURLcode rc = Curl().easy_perform(curl);
    if (rc != CURLE_OK) {
        return Fail(rc, FXString::Format("Failed to connect to [%s]: %s", m_url.c_str(), Curl().easy_strerror(rc)));
    }
    m_connected = true;
    return 0;
}

int KeskInternetGateway::uploadFile(const std::string& localPath, const std::string& target,
                                    std::vector<KeskCURL::commandInfo> /*commands*/) {
    CURL* curl = static_cast<CURL*>(m_curl);
    if (curl == nullptr || !m_connected) return Fail(CURLE_FAILED_INIT, "The gateway is not connected");
    std::FILE* file = std::fopen(localPath.c_str(), "rb");
    if (file == nullptr) {
        return Fail(CURLE_READ_ERROR, FXString::Format("Failed to open [%s] for reading", localPath.c_str()));
    }
    // The length is announced to libcurl and later compared with the bytes sent. The position must
    // return to 0, since libcurl reads from where the file stands.
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    const std::string remote = RemoteUrl(localPath, target);
    // Drops the options of connect or of the last upload, such as CURLOPT_DIRLISTONLY, but keeps
    // open connections for reuse.
    Curl().easy_reset(curl);
    Curl().easy_setopt(curl, CURLOPT_URL, remote.c_str());
    Curl().easy_setopt(curl, CURLOPT_USERNAME, (m_user.empty() ? m_urlUser : m_user).c_str());
    Curl().easy_setopt(curl, CURLOPT_PASSWORD, (m_password.empty() ? m_urlPassword : m_password).c_str());
    Curl().easy_setopt(curl, CURLOPT_NOPROXY, kLoopback);
    Curl().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    Curl().easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
    Curl().easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    Curl().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // For HTTP this makes the request a PUT.
    Curl().easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    Curl().easy_setopt(curl, CURLOPT_READDATA, file);
    Curl().easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size < 0 ? 0 : size));
    Curl().easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardBody);
    if (m_protocol == PROTOCOL_FTP) {
        Curl().easy_setopt(curl, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_RETRY));
        Curl().easy_setopt(curl, CURLOPT_FTPPORT, m_activeMode ? m_activeAddress.c_str() : nullptr);
    }
    struct curl_slist* headers = nullptr;
    if (m_protocol == PROTOCOL_HTTP) {
        headers = Curl().slist_append(headers, ("OBID: " + m_orbinId).c_str());
        Curl().easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    const CURLcode rc = Curl().easy_perform(curl);
    std::fclose(file);
    long response = 0;
    // libcurl reports CURLE_OK even for a 404 or 500 unless told otherwise, so the status is
    // fetched here and judged below.
    if (m_protocol == PROTOCOL_HTTP) (void)Curl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response);
    curl_off_t sent = 0;
    (void)Curl().easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &sent);  // unread: 0 sent, the upload fails
    // libcurl holds the list by pointer without a copy: it must live through easy_perform and be
    // detached before it is freed, as the handle outlives it.
    Curl().easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    Curl().slist_free_all(headers);
    if (rc != CURLE_OK) {
        return Fail(rc, FXString::Format("Failed to upload [%s] to [%s]: %s", localPath.c_str(), remote.c_str(),
                                         Curl().easy_strerror(rc)));
    }
    // Only a success answer stored the file: a redirect sends it nowhere, since it is not followed.
    if (m_protocol == PROTOCOL_HTTP && (response < 200 || response >= 300)) {
        return Fail(static_cast<int>(response), FXString::Format("Failed to upload [%s] to [%s]. Response code from server: [%ld]",
                                                                 localPath.c_str(), remote.c_str(), response));
    }
    // A server may answer before it has the body (an HTTP server that answers the headers alone):
    // the file arrived only when every byte was sent before the success answer.
    if (sent != static_cast<curl_off_t>(size < 0 ? 0 : size)) {
        // For example, a 200 that comes after 1200 of 5000 bytes passes both checks above and
        // fails here.
        return Fail(CURLE_SEND_ERROR, FXString::Format("Failed to upload [%s] to [%s]: the server answered after %lld of its %ld bytes",
                                                       localPath.c_str(), remote.c_str(), static_cast<long long>(sent), size));
    }
    if (m_logger != nullptr) m_logger->DebugLvl(3, "", "Uploaded [%s] to [%s]", localPath.c_str(), remote.c_str());
    return 0;
}

int KeskInternetGateway::disConnet() {
    // Only the flag falls. The handle stays until the destructor or another initialize, so connect
    // can be called again directly.
    m_connected = false;
    if (m_logger != nullptr) m_logger->DebugLvl(1, "", "Gateway to [%s] disconnected", m_url.c_str());
    return 0;
}

}  // namespace LIBCURL
