// KeskMessageBaseFileHandler reads and writes object files: a sequence of messages in their
// binary form, as action logs, deferred-command logs, stub files and the hard-link path cache
// hold them. Layout:
//
//   file header  8 bytes: "KMOF", u16 version (1), u16 reserved (0)
//   per object  12 bytes: u32 class hash, u32 payload length, u32 CRC-32 of the payload,
//               then the payload (KeskMessageBase::SerializeBinary)
//
// All integers little-endian. Byte offsets are stable: the bytes AddObjectToFile reports for
// the first object of a file include the file header, so the running sum of reported bytes
// (starting at 0) is the offset of the next object, and Seek to such an offset (0 included)
// followed by GetObjectFromFile reads that object back.
//
// Reading trusts nothing: the header, every length (checked against the bytes that remain
// before anything is allocated), the CRC, the class (it must be registered) and the payload
// are checked; a refused object yields an error status and no object.
//
// Ownership: the handler owns its file descriptor (or borrows the memory given to OpenMemory,
// which must outlive the reads). Threads: one thread at a time. Writes go straight to the file
// (no buffering in the process), so another open of the path reads an object as soon as
// AddObjectToFile returned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/KeskError.h"

class KeskFile;
class KeskMessageBase;

class KeskMessageBaseFileHandler {
public:
    // Results of GetObjectFromFile and AddObjectToFile.
    static constexpr int kObjectRead = 0;  // an object was read (or written)
    static constexpr int kEndOfFile = 2;   // no further object: the file ends at an object boundary
    static constexpr int kIoError = 5;     // the file could not be read or written
    static constexpr int kBadData = 22;    // bad file header, length, CRC, class or payload
    static constexpr int kTruncated = 61;  // the file ends inside an object
    static constexpr int kNotOpen = 9;     // no file open, or not open in a fitting mode

    static constexpr uint32_t kFileHeaderSize = 8;
    static constexpr uint32_t kObjectHeaderSize = 12;
    // Objects larger than this are refused on both sides.
    static constexpr uint32_t kMaxPayloadSize = 256u * 1024 * 1024;

    KeskMessageBaseFileHandler() = default;
    ~KeskMessageBaseFileHandler();
    KeskMessageBaseFileHandler(const KeskMessageBaseFileHandler&) = delete;
    KeskMessageBaseFileHandler& operator=(const KeskMessageBaseFileHandler&) = delete;

    // mode: "rb" read; "wb" create or truncate, then write; "ab" create or append (a new or empty
    // file gets its header with the first object). A file already open is closed first.
    KeskError Open(const std::string& path, const char* mode);
    // Reads from size bytes at data, as "rb" would read a file of those bytes.
    void OpenMemory(const void* data, size_t size);
    // Reads from file, opened for reading and checked by the caller, from its start; the handler
    // takes the file's descriptor (file is closed afterwards) and reports errors under path.
    void OpenForReading(KeskFile& file);
    // Closes the file; harmless when none is open.
    void Close();
    bool IsOpen() const { return m_fd >= 0 || m_memory != nullptr; }

    // Reads the next object. kObjectRead: obj is a new message of the object's registered
    // class, owned by the caller. Any other result leaves obj null; the detail of an error is in
    // GetLastError() and has been logged.
    int GetObjectFromFile(KeskMessageBase*& obj);
    // The same into into, which takes the object's class. When into is already of that class, the
    // object is decoded into the storage its fields and sub-objects hold, so that a reader of many
    // objects of a few classes allocates next to nothing. Any other result than kObjectRead leaves
    // into holding a part of the object or none of it: it may only be read into again or dropped.
    int GetObjectFromFile(KeskMessageBase& into);
    // Appends msg as one object; bytes receives the number of bytes written (the file header
    // included for the first object of a file). REQUIRES: opened "wb" or "ab".
    int AddObjectToFile(const KeskMessageBase& msg, uint32_t& bytes);
    // The same for an object already in its binary form: payload is the binary form of a message
    // of class classHash (KeskBinaryWriter's). The file gets the bytes AddObjectToFile writes for
    // that message.
    int AddObjectToFile(uint32_t classHash, std::string_view payload, uint32_t& bytes);

    // Positions the next read at a byte offset (0 = the first object). Read mode only.
    KeskError Seek(uint64_t offset);
    // The offset of the next object to read or write.
    uint64_t Tell() const { return m_position; }

    // The error behind the last non-zero result (success when there was none).
    const KeskError& GetLastError() const { return m_lastError; }
    const std::string& GetPath() const { return m_path; }

    // Whether the first bytes of a file are an object-file header of a version this code reads.
    static bool IsObjectFileHeader(const void* data, size_t size);

private:
    // Reads exactly size bytes at offset; returns the number read (less only at the end).
    KeskError ReadAt(uint64_t offset, void* out, size_t size, size_t& got) const;
    uint64_t TotalSize() const;
    int Fail(int status, KeskError err);
    int CheckFileHeader();
    // The next object's frame and its checked payload (length, class, CRC); the position stays.
    int ReadObjectPayload(uint32_t& classHash, std::string& payload);
    // Decodes payload into message and moves past the object.
    int DecodeObjectPayload(uint32_t classHash, const std::string& payload, KeskMessageBase& message);

    // The payload buffer of GetObjectFromFile(into) and AddObjectToFile(msg), kept between objects
    // up to this size.
    static constexpr size_t kKeptPayloadBytes = 1024 * 1024;
    // Frees the payload buffer when it grew beyond kKeptPayloadBytes.
    void ReleaseLargePayload();

    int m_fd = -1;
    const unsigned char* m_memory = nullptr;
    size_t m_memorySize = 0;
    bool m_forWriting = false;
    bool m_headerChecked = false;  // reading: the file header was read and found good
    uint64_t m_position = 0;
    std::string m_path;
    KeskError m_lastError;
    std::string m_payload;
};
