/*
 * Appends messages, or payloads already in binary form, as objects to one file. Each write ends in
 * Account, which records where the object starts and how far the file has grown. The fluent calls
 * wrap the step-by-step ones through Keep, whose stored first error makes later writes do nothing,
 * while end and finish still close the file. The static damage functions work on a path alone and
 * use no writer state.
 */
#include "framework/ActionLogWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "framework/ActionLogFormat.h"
#include "messages/KeskBinaryWriter.h"

namespace I2 {

using namespace ActionLogFormat;

ActionLogWriter::ActionLogWriter(const std::string& path) { Keep(Open(path)); }

KeskError ActionLogWriter::Open(const std::string& path) {
    m_path = path;
    // Account takes an empty m_offsets as the sign that the next object is the first one, with the
    // file header before it, so the offsets must restart together with the file.
    m_offsets.clear();
    m_size = 0;
    KeskError err = m_file.Open(path, "wb");
    if (err.IsError()) return err.Push(IDX_HERE);
    return {};
}

KeskError ActionLogWriter::WriteObject(const KeskMessageBase& object) {
    uint32_t bytes = 0;
    const int status = m_file.AddObjectToFile(object, bytes);
    return Account(status, bytes);
}

KeskError ActionLogWriter::WriteObject(uint32_t classHash, std::string_view payload) {
    uint32_t bytes = 0;
    const int status = m_file.AddObjectToFile(classHash, payload, bytes);
    return Account(status, bytes);
}

KeskError ActionLogWriter::Account(int status, uint32_t bytes) {
    // The handler's own error is preferred; 1001 is made when it has none, so a nonzero status
    // cannot come back as success. A failed write leaves the offsets and the size as they were.
    if (status != 0) {
        KeskError err = m_file.GetLastError();
        return err.IsError() ? err.Push(IDX_HERE)
                             : FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to write object to [%s], status [%d]",
                                                       m_path.c_str(), status);
    }
    // The first object's bytes include the file header; its object starts after it.
    m_offsets.push_back(m_offsets.empty() ? m_size + KeskMessageBaseFileHandler::kFileHeaderSize : m_size);
    // With a file header of H bytes and a first object of 100, bytes is H + 100: the first offset
    // is H, and the second object starts at m_size, H + 100.
    m_size += bytes;
    return {};
}

KeskError ActionLogWriter::WriteHeader(const KeskMessageBase& streamInfo) {
    Indexing::ActionLogHeader header;
    header.setObjectAccessor(kHeaderStreamInfo.number, kHeaderStreamInfo.index, streamInfo, kHeaderClassHash,
                             kHeaderStreamInfo.hash);
    KeskError err = WriteObject(header);
    return err.IsError() ? err.Push(IDX_HERE) : err;
}

KeskError ActionLogWriter::WriteBatch(const std::vector<KeskMessageBase>& commands) {
    // The explicit copy selects the moving overload and leaves the caller's messages intact.
    return WriteBatch(std::vector<KeskMessageBase>(commands));
}

KeskError ActionLogWriter::WriteBatch(std::vector<KeskMessageBase>&& commands) {
    Indexing::ActionLogBatch batch;
    KeskMessageList& list = batch.edit(kBatchCommands).list();
    for (KeskMessageBase& command : commands) list.add(std::move(command));
    // The vector still holds its moved-from messages here. Clearing before the write leaves it
    // empty even when the write fails.
    commands.clear();
    KeskError err = WriteObject(batch);
    return err.IsError() ? err.Push(IDX_HERE) : err;
}

KeskError ActionLogWriter::WriteBatch(const KeskBinaryElements<Indexing::IdxCommand>& commands) {
    m_payload.clear();
    KeskBinaryWriter<Indexing::ActionLogBatch>(m_payload).set(kBatchCommands, commands);
    // WriteObject gets a view of m_payload, so the bytes must be written before the next batch
    // refills the string.
    KeskError err = WriteObject(kBatchClassHash, m_payload);
    return err.IsError() ? err.Push(IDX_HERE) : err;
}

KeskError ActionLogWriter::WriteEnd() {
    KeskError err = WriteObject(KeskMessageBase(kEndClassHash));
    return err.IsError() ? err.Push(IDX_HERE) : err;
}

KeskError ActionLogWriter::CloseLog(bool& closed) {
    closed = m_file.IsOpen();
    m_file.Close();
    return {};
}

ActionLogWriter& ActionLogWriter::Keep(const KeskError& err) {
    if (err.IsError() && m_status.IsSuccess()) m_status = err;
    return *this;
}

ActionLogWriter& ActionLogWriter::header(const KeskMessageBase& streamInfo) {
    return m_status.IsError() ? *this : Keep(WriteHeader(streamInfo));
}

ActionLogWriter& ActionLogWriter::batch(const std::vector<KeskMessageBase>& commands) {
    return m_status.IsError() ? *this : Keep(WriteBatch(commands));
}

ActionLogWriter& ActionLogWriter::object(const KeskMessageBase& any) {
    return m_status.IsError() ? *this : Keep(WriteObject(any));
}

ActionLogWriter& ActionLogWriter::headerWithoutStreamInfo() {
    return m_status.IsError() ? *this : Keep(WriteObject(KeskMessageBase(kHeaderClassHash)));
}

ActionLogWriter& ActionLogWriter::end() {
    // After an earlier failure the end object is left out, so a log with a missing piece does not
    // get the mark of a complete one.
    if (m_status.IsSuccess()) Keep(WriteEnd());
    return finish();
}

ActionLogWriter& ActionLogWriter::finish() {
    bool closed = false;
    return Keep(CloseLog(closed));
}

KeskError ActionLogWriter::TruncateFile(const std::string& path, uint64_t bytesToDrop) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Failed to stat [%s]", path.c_str());
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // Clamped because the unsigned subtraction would wrap: of 100 bytes, dropping 30 keeps 70, and
    // dropping 100 or 150 keeps 0.
    uint64_t keep = bytesToDrop >= size ? 0 : size - bytesToDrop;
    if (::truncate(path.c_str(), static_cast<off_t>(keep)) != 0)
        return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Failed to truncate [%s]", path.c_str());
    return {};
}

KeskError ActionLogWriter::FlipByte(const std::string& path, uint64_t offset) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Failed to open [%s]", path.c_str());
    unsigned char byte = 0;
    KeskError result;
    // pread returns 0 at or past the end of the file, so an offset outside it ends as error 22 and
    // the file does not grow.
    if (::pread(fd, &byte, 1, static_cast<off_t>(offset)) != 1) {
        result = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No byte at offset [%llu] of [%s]",
                                         static_cast<unsigned long long>(offset), path.c_str());
    } else {
        // 0x0F becomes 0xF0, and a second flip at the same offset restores it. The cast is needed
        // because ~ works on an int.
        byte = static_cast<unsigned char>(~byte);
        if (::pwrite(fd, &byte, 1, static_cast<off_t>(offset)) != 1)
            result = FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Failed to write [%s]", path.c_str());
    }
    ::close(fd);
    return result;
}

}  // namespace I2
