/*
 * Decides whether a file is an action log by reading its first bytes and giving them to the
 * object-file header test. The path form opens the file and hands it to the open-file form, which
 * does the reading. A wrong header shows both in isLog and as error 22.
 */
#include "framework/ActionLogValidator.h"

#include "base/EvDebug.h"
#include "base/KeskFile.h"
#include "messages/KeskMessageBaseFileHandler.h"

namespace I2 {

namespace {

KeskError CheckHeader(const std::string& path, const unsigned char* header, size_t size, bool& isLog) {
    isLog = KeskMessageBaseFileHandler::IsObjectFileHeader(header, size);
    if (!isLog) {
        EvDebug log;
        log.DebugLvl(0, "", "File [%s] is not an action log", path.c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "File [%s] is not an action log", path.c_str());
    }
    return {};
}

}  // namespace

KeskError ActionLogValidator::IsActionLogFile(const std::string& path, bool& isLog) {
    isLog = false;
    KeskFile file;
    KeskError err = file.Open(path, "rb");
    if (err.IsError()) return err.Push(IDX_HERE);
    err = IsActionLogFile(file, isLog);
    return err.IsError() ? err.Push(IDX_HERE) : err;
}

KeskError ActionLogValidator::IsActionLogFile(KeskFile& file, bool& isLog) {
    isLog = false;
    unsigned char header[KeskMessageBaseFileHandler::kFileHeaderSize];
    size_t got = 0;
    KeskError err = file.Seek(0);
    // got goes on to the header test in place of the array's size, because header is uninitialised
    // past the bytes read.
    if (err.IsSuccess()) err = file.Read(header, sizeof header, got);
    // Rewinding comes before the header check, so a file refused as no action log is back at its
    // start too.
    if (err.IsSuccess()) err = file.Seek(0);
    if (err.IsError()) return err.Push(IDX_HERE);
    return CheckHeader(file.GetPath(), header, got, isLog);
}

}  // namespace I2
