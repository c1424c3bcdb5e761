/*
 * Builds failures and carries them up the call chain. Make creates the status word and a detail
 * record with the first location; each Push on the way up appends another, and AsString prints
 * them in that order, innermost first. Copies share the detail, so a location pushed through one
 * copy shows in the others.
 */
#include "KeskError.h"

#include "base/FXString.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const std::vector<FXCodeLocation>& NoLocations() {
    // Static, so that the reference GetLocations returns for a value without detail stays valid.
    static const std::vector<FXCodeLocation> none;
    return none;
}

}  // namespace

int KeskError::GetErrNo() const { return m_detail ? m_detail->errNo : 0; }

std::string KeskError::GetText() const { return m_detail ? m_detail->text : std::string(); }

const std::vector<FXCodeLocation>& KeskError::GetLocations() const {
    return m_detail ? m_detail->locations : NoLocations();
}

std::string KeskError::AsString() const {
    if (IsSuccess()) return "Success";
    std::string out = "Error [" + std::to_string(GetErrNo()) + "]: " + GetText();
    for (const FXCodeLocation& location : GetLocations()) {
        out += " <- " + location.signature + " (" + location.file + ":" + std::to_string(location.line) + ")";
    }
    return out;
}

KeskError& KeskError::Push(const FXCodeLocation& location) {
    if (IsSuccess()) return *this;
    // A failure made from a bare status word gets its detail here; its error number stays 0 and
    // its text empty, and copies taken earlier do not see it.
    if (!m_detail) m_detail = std::make_shared<Detail>();
    m_detail->locations.push_back(location);
    return *this;
}

KeskError KeskError::Make(const FXCodeLocation& location, int errNo, std::string text) {
    // Error number 22 gives status 0x80000016, negative as a 32-bit integer and so a failure.
    KeskError err(MakeFailureStatus(errNo));
    err.m_detail = std::make_shared<Detail>();
    err.m_detail->errNo = errNo;
    err.m_detail->text = std::move(text);
    err.m_detail->locations.push_back(location);
    return err;
}

namespace FXErrorUtil {

KeskError ErrorErrNo(const FXCodeLocation& location, int errNo, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FXString::FormatV(format, args);
    va_end(args);
    return KeskError::Make(location, errNo, std::move(text));
}

KeskError ErrorSystem(const FXCodeLocation& location, int systemErrNo, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FXString::FormatV(format, args);
    va_end(args);
    // The caller's text comes first, as in "Unable to stat [/a]: No such file or directory".
    if (!text.empty()) text += ": ";
    text += std::strerror(systemErrNo);
    return KeskError::Make(location, systemErrNo, std::move(text));
}

int GetErrNo(const KeskError& err) { return err.GetErrNo(); }

KeskError Push(KeskError err, const FXCodeLocation& location) {
    err.Push(location);
    return err;
}

}  // namespace FXErrorUtil
