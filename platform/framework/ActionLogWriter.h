// ActionLogWriter writes one action-log file as a backup agent does: the header with the stream
// information, command batches, and the end-of-log object (see ActionLogFormat.h). Each object
// reaches the file when its call returns.
//
// Two ways to use it:
//   - step by step: Open, WriteHeader, WriteBatch..., WriteEnd, each returning its KeskError;
//   - fluent, for fixtures: ActionLogWriter(path).header(stream).batch({...}).end(), where the
//     first failure is kept in status() and later calls do nothing.
// Faults for tests: headerWithoutStreamInfo, object (any object anywhere, e.g. a batch before
// the header or foreign objects between batches), finish (close without the end object), and the
// file-level damages TruncateFile and FlipByte, placed with the object offsets the writer keeps.
//
// Ownership: the writer owns its file. One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/KeskError.h"
#include "messages/KeskMessageBase.h"
#include "messages/KeskMessageBaseFileHandler.h"

template <class Element>
class KeskBinaryElements;
namespace Indexing {
class IdxCommand;
}

namespace I2 {

class ActionLogWriter {
public:
    ActionLogWriter() = default;
    // Opens path for writing (the fluent form); a failure is kept in status().
    explicit ActionLogWriter(const std::string& path);
    ActionLogWriter(const ActionLogWriter&) = delete;
    ActionLogWriter& operator=(const ActionLogWriter&) = delete;

    // Creates or truncates the file.
    KeskError Open(const std::string& path);
    // REQUIRES: streamInfo is an Indexing::StreamInfo.
    KeskError WriteHeader(const KeskMessageBase& streamInfo);
    // One batch holding the commands in order (none is allowed). REQUIRES: Indexing::IdxCommand.
    KeskError WriteBatch(const std::vector<KeskMessageBase>& commands);
    // The same, taking the commands rather than copying them: a writer of many items hands each
    // batch over once. commands is left empty.
    KeskError WriteBatch(std::vector<KeskMessageBase>&& commands);
    // One batch of commands gathered in their binary form (ActionLogCommands::AppendAddItem, or a
    // command message's own form): the file gets the bytes WriteBatch of those commands writes.
    KeskError WriteBatch(const KeskBinaryElements<Indexing::IdxCommand>& commands);
    KeskError WriteEnd();
    // Any object as it is.
    KeskError WriteObject(const KeskMessageBase& object);
    // An object already in its binary form: payload is the form of a message of class classHash.
    KeskError WriteObject(uint32_t classHash, std::string_view payload);
    // Closes the file; closed tells whether a file was open. Harmless when none is.
    KeskError CloseLog(bool& closed);

    // ---- fluent form ----
    ActionLogWriter& header(const KeskMessageBase& streamInfo);
    ActionLogWriter& batch(const std::vector<KeskMessageBase>& commands);
    ActionLogWriter& object(const KeskMessageBase& any);
    // A header object without its stream information.
    ActionLogWriter& headerWithoutStreamInfo();
    // Writes the end object and closes the file.
    ActionLogWriter& end();
    // Closes the file without the end object.
    ActionLogWriter& finish();
    // The first failure of the fluent calls (success when none).
    const KeskError& status() const { return m_status; }

    // Byte offset of each object written, in order, and the file size so far.
    const std::vector<uint64_t>& GetObjectOffsets() const { return m_offsets; }
    uint64_t GetSize() const { return m_size; }
    const std::string& GetPath() const { return m_path; }

    // ---- file damage for tests ----
    // Drops the last bytes of the file at path.
    static KeskError TruncateFile(const std::string& path, uint64_t bytesToDrop);
    // Inverts every bit of the byte at offset.
    static KeskError FlipByte(const std::string& path, uint64_t offset);

private:
    ActionLogWriter& Keep(const KeskError& err);
    // Keeps the offset and size of an object of bytes written, or makes the error of a failed write.
    KeskError Account(int status, uint32_t bytes);

    KeskMessageBaseFileHandler m_file;
    std::string m_path;
    std::vector<uint64_t> m_offsets;
    uint64_t m_size = 0;
    KeskError m_status;
    std::string m_payload;  // a batch gathered in binary form, framed; kept for the next batch
};

}  // namespace I2
