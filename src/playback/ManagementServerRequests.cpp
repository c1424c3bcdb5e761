/*
 * Builds the management-server requests of a job's commit, sends them and turns a refusal into an
 * error. Both requests pass through one helper that judges the answer, and Instance picks the
 * object that serves them. Two free functions turn GUID bytes into text and that text into the
 * form ResetLastBackupTime takes.
 */
#include "playback/ManagementServerRequests.h"

#include <atomic>
#include <cctype>

#include "base/IdxUtils.h"
#include "idxclient/VelmarCallHelper.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

// Borrowed, never deleted here; null selects the default.
std::atomic<ManagementServerRequests*> g_installed{nullptr};

// Sends request and checks the management server's answer; what names the request in errors.
KeskError SendRequest(const KeskMessageBase& request, const char* what) {
    App::GenericEntityResponse answer;
    KeskError err = Utils::VelmarCallHelper::Instance(false)->request(request, answer);
    if (err.IsError()) return err.Push(IDX_HERE);
    // An answer that carries no error code is treated as a refusal too, so only an explicit 0
    // passes.
    if (!answer.has(App::GenericEntityResponse::kErrorCode) || answer.get(App::GenericEntityResponse::kErrorCode) != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Received error response while sending '%s' request.", what);
    }
    return KeskError();
}

}  // namespace

KeskError ManagementServerRequests::SetValidateLargeFilesProperty(const std::string& appGuid, uint64_t jobId) {
    App::SetValidateLargeFilesPropReq request;
    request.set(App::SetValidateLargeFilesPropReq::kAppGuid, appGuid);
    request.set(App::SetValidateLargeFilesPropReq::kJob, static_cast<int64_t>(jobId));
    KeskError err = SendRequest(request, "validate large files");
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError ManagementServerRequests::ResetLastBackupTime(const std::string& vqGuid) {
    App::ResetLastBackupTimeReq request;
    request.set(App::ResetLastBackupTimeReq::kAppGuid, vqGuid);
    KeskError err = SendRequest(request, "reset last backup time");
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

ManagementServerRequests* ManagementServerRequests::Instance() {
    // Built once, on the first call, even when other requests are installed, so there is always
    // one to fall back on.
    static ManagementServerRequests defaultRequests;
    ManagementServerRequests* installed = g_installed.load();
    return installed != nullptr ? installed : &defaultRequests;
}

void ManagementServerRequests::Install(ManagementServerRequests* requests) { g_installed.store(requests); }

std::string getGuidAsStr(const std::string& guidBytes) {
    if (guidBytes.size() != 16) return std::string();
    // Room for two digits for each of the 16 bytes and the closing zero.
    char text[33] = {};
    Utils::md5_bytes_to_str(reinterpret_cast<const unsigned char*>(guidBytes.data()), text);
    return std::string(text);
}

// Text that is already grouped has 36 characters and so comes back as it is, its case included.
std::string ConvertIndexingToVQGuid(const std::string& guidText) {
    if (guidText.size() != 32) return guidText;
    std::string vq;
    for (size_t i = 0; i < guidText.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(guidText[i]);
        // One bad character gives up the part built so far and returns the input whole.
        if (std::isxdigit(c) == 0) return guidText;
        // The dash goes in before the digit at these positions, so
        // 0123456789abcdef0123456789abcdef becomes 01234567-89AB-CDEF-0123-456789ABCDEF.
        if (i == 8 || i == 12 || i == 16 || i == 20) vq.push_back('-');
        vq.push_back(static_cast<char>(std::toupper(c)));
    }
    return vq;
}

}  // namespace I2
