// A restore vector is a directory holding restore records in archive-file order: one vector file
// of records (REST_VEC_FILE_NAME + "_1"), the header file (REST_VEC_HEADER_NAME, the XML form of
// one Indexing::RestoreVectorInfo) that sums it up per archive file, and for synthetic fulls the
// hard-link path cache. The header is written last: a vector is complete exactly when its header
// reads back and every vector file it names has the size it records.
//
// Vector file layout (all integers little-endian, the record in host byte order):
//   file header    8 bytes: "KRVF", u16 version (1), u16 reserved (0)
//   per record    12 bytes: u32 record size (128), u32 hard-link list length (0: none),
//                 u32 CRC-32 of the record and list bytes; then the 128-byte RestoreRecord, then
//                 the list (databrowse::BrowseDataList, binary form)
// Reading trusts nothing: sizes are checked against what remains before anything is allocated,
// the CRC and the list's class are checked, and a refused record ends the reading with 22 (61
// when the file ends inside a record).
//
// The host reads a synthetic full's vector back through these two classes, which the library
// exports.
//
// Ownership: each object owns the file it opened and closes it when destroyed. Threads: one
// thread at a time per object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/KeskError.h"
#include "base/KeskFile.h"
#include "core/IdxExport.h"
#include "messages/MessageClasses.h"

class KeskMessageBaseFileHandler;

namespace I2 {

class BrowseResponseHandler;
class RestoreRecord;

extern const char* const REST_VEC_FILE_NAME;
extern const char* const REST_VEC_HEADER_NAME;

class IDX_EXPORT RestoreVector {
public:
    explicit RestoreVector(const std::string& dir);

    // Writing: the directory must exist; a header left by an earlier writing is removed first,
    // so the vector reads as incomplete until WriteHeaderFile. Reading: the directory must exist.
    KeskError InitializeRestoreVector(bool forWriting);
    // Writes the header atomically (a reader sees none or all of it).
    KeskError WriteHeaderFile(const Indexing::RestoreVectorInfo& info);
    // Reads the header; 2 (from the open) when there is none, 22 when it does not read back or
    // names a vector file by anything but a plain file name.
    KeskError ReadHeaderFile(Indexing::RestoreVectorInfo& info) const;
    KeskError Close();

    const std::string& GetDir() const { return m_dir; }
    std::string GetHeaderPath() const;

    // Largest header read back (a vector of some hundred thousand archive files).
    static constexpr uint64_t kMaxHeaderBytes = 64ull * 1024 * 1024;

private:
    std::string m_dir;
};

class IDX_EXPORT RestoreVectorFile {
public:
    static constexpr uint32_t kFileHeaderSize = 8;
    static constexpr uint32_t kRecordHeaderSize = 12;
    static constexpr uint32_t kRecordSize = 128;
    // Hard-link lists larger than this are refused on both sides.
    static constexpr uint32_t kMaxListSize = 64u * 1024 * 1024;

    RestoreVectorFile(const std::string& dir, const std::string& name);
    ~RestoreVectorFile();
    RestoreVectorFile(const RestoreVectorFile&) = delete;
    RestoreVectorFile& operator=(const RestoreVectorFile&) = delete;

    // Writing creates (or empties) the file and writes its header; reading opens it and checks
    // the header (22 when it is not a vector file). The second argument is not used.
    KeskError InitializeRestoreVectorFile(bool forWriting, void* unused);
    // Appends one record with its hard-link list (null: none). REQUIRES: opened for writing.
    KeskError AddRecord(const RestoreRecord& record, const databrowse::BrowseDataList* list);
    // The bytes written so far (writing) or the file's size (reading).
    KeskError GetSize(uint64_t& size);
    // Reads the next record; end is true (and nothing else set) after the last one. hasList says
    // whether the record carries a hard-link list. REQUIRES: opened for reading.
    KeskError ReadRecord(RestoreRecord& record, databrowse::BrowseDataList& list, bool& hasList, bool& end);
    // Writes out what is buffered and closes; harmless when nothing is open.
    KeskError Close();

    // Failure injection: the count-th AddRecord from now on this thread fails with 5 (0: none).
    static void FailAddRecordForTests(int count);

private:
    KeskError Flush();

    std::string m_path;
    KeskFile m_file;
    bool m_forWriting = false;
    std::string m_buffer;  // writing: bytes not yet written to the file
    uint64_t m_size = 0;   // writing: bytes added; reading: the file's size
    uint64_t m_position = 0;
    bool m_failed = false;  // reading: a refused record ends the reading
};

// The hard links of one run of equal records, from the hard-link path cache read by reader:
// every member with flag bit 1 has its path object at the byte offset its extended-property file
// offset holds; each is appended to list's items, in the group's order. chosen becomes the last
// member without bit 1 (it keeps its value when every member has bit 1). A failed seek ends the
// grouping with its error; an object that does not read, or is no databrowse::BrowseData, fails
// with 22 "Failed to read xml from file from offset [%llu] readCode [%d]".
KeskError GroupHardLinksForSynthfull(databrowse::BrowseDataList& list, KeskMessageBaseFileHandler& reader,
                                     const std::vector<RestoreRecord>& group, RestoreRecord& chosen);

namespace Utils {
// valid: the vector in dir is complete (its header reads back and every vector file it names has
// the size the header records). Errors only for an empty dir (22); the text is not used.
KeskError IsRstVectorValid(const std::string& dir, bool& valid, const std::string& text);
}  // namespace Utils

// Answers a synthetic-full stream request from the vector in dir: its header, as read back, goes
// to the handler, then the end of the answer. An incomplete vector answers its error (2) and
// nothing is sent.
KeskError ProcessSynthFullStreamRequest(databrowse::BrowseRequest& request, const std::string& dir,
                                        BrowseResponseHandler* handler);

}  // namespace I2
