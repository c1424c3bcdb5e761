// KeskError is the result of every operation that can fail: a 32-bit status word whose sign bit
// marks a failure (zero is success), and a detail record shared by all copies of the value: the
// error number, the text, and the code locations the error passed on its way up. A failure is
// made with FXErrorUtil::ErrorErrNo where it arises; each caller that passes it on adds its own
// location with Push. Values are cheap to copy; they are not synchronised, so a value is used
// by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Where an error was made or passed: source file, the function's full signature, line.
struct FXCodeLocation {
    FXCodeLocation(const char* file, const char* signature, int line)
        : file(file ? file : ""), signature(signature ? signature : ""), line(line) {}
    std::string file;
    std::string signature;
    int line;
};

// The location of the statement that names it.
#define IDX_HERE FXCodeLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)

class KeskError {
public:
    // Success.
    KeskError() = default;
    // A bare status word, with no detail; negative values are failures.
    explicit KeskError(int32_t status) : m_status(status) {}

    // The 32-bit status word: 0 success, negative failure.
    int32_t GetErrorCode() const { return m_status; }
    bool IsError() const { return m_status < 0; }
    bool IsSuccess() const { return m_status >= 0; }
    explicit operator bool() const = delete;  // say IsError() or IsSuccess()

    // The error number (1001, 22, ...); 0 for success and for a bare status word.
    int GetErrNo() const;
    // The failure's text; empty for success.
    std::string GetText() const;
    // One line for logs: "Error [n]: text" followed by the locations, or "Success".
    std::string AsString() const;
    const std::vector<FXCodeLocation>& GetLocations() const;

    // Appends a location to the shared detail; every copy sees it. A success stays untouched.
    KeskError& Push(const FXCodeLocation& location);

    // Makes a failure with the given number and text at a location.
    static KeskError Make(const FXCodeLocation& location, int errNo, std::string text);

private:
    struct Detail {
        int errNo = 0;
        std::string text;
        std::vector<FXCodeLocation> locations;
    };

    int32_t m_status = 0;
    std::shared_ptr<Detail> m_detail;
};

namespace FXErrorUtil {

// A failure with error number errNo and a printf-formatted text, made at location.
KeskError ErrorErrNo(const FXCodeLocation& location, int errNo, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A failure from a system error number (errno); its text is strerror's.
KeskError ErrorSystem(const FXCodeLocation& location, int systemErrNo, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The error number of err; 0 for a success.
int GetErrNo(const KeskError& err);

// Appends location to err and returns it, for "return FXErrorUtil::Push(err, IDX_HERE);".
KeskError Push(KeskError err, const FXCodeLocation& location);

}  // namespace FXErrorUtil

// The status word every failure made by ErrorErrNo carries: sign bit set, the number below it.
inline int32_t MakeFailureStatus(int errNo) {
    return static_cast<int32_t>(0x80000000u | (static_cast<uint32_t>(errNo) & 0x7FFFFFFFu));
}
