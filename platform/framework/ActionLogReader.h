// ActionLogReader reads one action-log file (see ActionLogFormat.h) the way playback does:
// Open validates the file and reads its header, then ReadNext yields the command batches one by
// one until the end-of-log object. Objects of other classes between them are skipped.
//
// Errors:
//   - the path is not a regular file (22) or is larger than InputLimits::kMaxActionLogBytes (27);
//   - the file fails the action-log validator: the validator's error;
//   - no first object, a first object that is not the header, or a header without stream
//     information: 22 "XML file read error for path [%s]";
//   - the objects run out, or an object cannot be read, before the end-of-log object:
//     1001 "xml returned err code %d" (the object reader's status).
// A failure is final: every later ReadNext answers the same error and reads nothing, so
// nothing after the damage is ever handed out. After the end-of-log object nothing more is
// read and ReadNext keeps answering End.
//
// Ownership: the reader owns its file handler and the header's stream information. One thread
// at a time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/KeskError.h"
#include "messages/KeskMessageBase.h"
#include "messages/KeskMessageBaseFileHandler.h"

namespace I2 {

// Everything a log holds, as ReadActionLog collects it.
struct ActionLogContents {
    KeskMessageBase streamInfo;                          // the header's Indexing::StreamInfo
    std::vector<std::vector<KeskMessageBase>> batches;   // each batch's Indexing::IdxCommand list
    bool reachedEnd = false;                             // the end-of-log object was read
};

class ActionLogReader {
public:
    enum class Next { Batch, End };

    ActionLogReader() = default;
    ActionLogReader(const ActionLogReader&) = delete;
    ActionLogReader& operator=(const ActionLogReader&) = delete;

    // Validates the file at path and reads its header object.
    KeskError Open(const std::string& path);
    // The same over size bytes at data (which must outlive the reader); name stands for the
    // path in errors.
    KeskError OpenMemory(const void* data, size_t size, const std::string& name);
    // REQUIRES: Open succeeded. The stream information of the header.
    const KeskMessageBase& GetStreamInfo() const { return m_streamInfo; }

    // Reads on to the next batch (what = Batch, commands = its commands in order, possibly
    // none) or to the end-of-log object (what = End, commands empty).
    KeskError ReadNext(Next& what, std::vector<KeskMessageBase>& commands);

    // The header step on its own: reads the first object of reader and takes its stream
    // information into streamInfo. path is only named in the error.
    static KeskError ReadHeader(KeskMessageBaseFileHandler& reader, const std::string& path, KeskMessageBase& streamInfo);

private:
    void Reset(const std::string& path);
    // Reads the header once m_file is open.
    KeskError Start();

    KeskMessageBaseFileHandler m_file;
    std::string m_path;
    KeskMessageBase m_streamInfo;
    bool m_open = false;
    bool m_atEnd = false;
    KeskError m_failure;  // once set, the answer to every further ReadNext
};

// Reads a whole log into contents. On a failure, contents holds what was read before the damage.
KeskError ReadActionLog(const std::string& path, ActionLogContents& contents);

}  // namespace I2
