/*
 * Turns messages into framed objects in a file and back, each guarded by a length and a CRC.
 * Reading runs in two steps: ReadObjectPayload checks the frame and fetches the bytes, then
 * DecodeObjectPayload fills a message from them; the source is a descriptor or a block of memory,
 * which ReadAt and TotalSize hide from the rest. Writing goes through one AddObjectToFile overload
 * that builds the frame and hands it to WriteAll. m_position is the shared state: it moves past an
 * object only once that object was fully decoded or written. Errors pass through Fail, which
 * stores and logs them, whereas Open and Seek return theirs directly.
 */
#include "messages/KeskMessageBaseFileHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/KeskFile.h"
#include "base/EvDebug.h"
#include "base/KeskCRC32.h"
#include "messages/KeskMessageBase.h"
#include "messages/KeskMessageCodec.h"
#include "messages/MessageRegistry.h"

namespace {

const unsigned char kMagic[4] = {'K', 'M', 'O', 'F'};
constexpr uint16_t kVersion = 1;

// Shifting out one byte at a time gives little-endian output on any host: 0x01020304 is stored as
// 04 03 02 01.
void PutU32(unsigned char* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t GetU32(const unsigned char* in) {
    // Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or
    // more shifted by 24 would run into the sign bit.
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

// The result is the same eight bytes every time, 'K' 'M' 'O' 'F' 01 00 00 00, so a reader can
// check a header by comparing it whole.
void MakeFileHeader(unsigned char out[KeskMessageBaseFileHandler::kFileHeaderSize]) {
    std::memcpy(out, kMagic, 4);
    out[4] = static_cast<unsigned char>(kVersion & 0xFF);
    out[5] = static_cast<unsigned char>(kVersion >> 8);
    out[6] = 0;
    out[7] = 0;
}

uint32_t Crc32(const std::string& bytes) {
    KeskCRC32 crc;
    crc.UpdateCRC32(bytes.data(), bytes.size());
    return crc.GetCRC32();
}

EvDebug& Log() {
    static EvDebug* log = new EvDebug();  // never destroyed: usable during static destruction
    return *log;
}

// Writes every byte of parts, going on after a write that took only some of them.
KeskError WriteAll(int fd, iovec* parts, int count, const std::string& path) {
    // Uses up the caller's iovec array: finished parts are skipped and a half-written one is moved
    // forward. With parts of 20 and 100 bytes and a write of 50, the first part is dropped, left
    // becomes 30, and the second continues at byte 30 with 70 to go.
    while (count > 0) {
        ssize_t written = ::writev(fd, parts, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Failed to write object file [%s]", path.c_str());
        }
        auto left = static_cast<size_t>(written);
        // The comparison includes equality so that a part of length 0, such as an empty payload,
        // is skipped too and the loop can end.
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return {};
}

}  // namespace

KeskMessageBaseFileHandler::~KeskMessageBaseFileHandler() { Close(); }

KeskError KeskMessageBaseFileHandler::Open(const std::string& path, const char* mode) {
    // Whatever was open is closed before the mode is looked at, so a failed Open leaves the
    // handler closed.
    Close();
    // A null mode becomes an empty string and is refused below like any other unknown mode.
    std::string m = mode ? mode : "";
    int flags;
    if (m == "rb" || m == "r") {
        flags = O_RDONLY;
    } else if (m == "wb" || m == "w") {
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    } else if (m == "ab" || m == "a") {
        flags = O_WRONLY | O_CREAT | O_APPEND;
    } else {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid open mode [%s] for object file [%s]", m.c_str(), path.c_str());
    }
    // A reader opens without blocking and takes only a regular file: a FIFO would wait for a
    // writer for ever, and a device has no size to check lengths against.
    const bool reading = flags == O_RDONLY;
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | (reading ? O_NONBLOCK : 0), 0640);
    if (fd < 0) return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Failed to open object file [%s]", path.c_str());
    if (reading) {
        struct stat info {};
        // O_NONBLOCK was wanted only for the open itself; F_SETFL with no status flags switches it
        // off again for the reads.
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::fcntl(fd, F_SETFL, O_RDONLY) != 0) {
            ::close(fd);
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Object file [%s] is not a regular file", path.c_str());
        }
    }
    m_fd = fd;
    m_path = path;
    m_forWriting = (flags != O_RDONLY);
    // TotalSize asks m_fd, so this must follow its assignment. In append mode Tell then starts at
    // the end of the existing bytes, where the next object goes.
    m_position = m_forWriting ? TotalSize() : 0;
    return {};
}

void KeskMessageBaseFileHandler::OpenForReading(KeskFile& file) {
    Close();
    m_path = file.GetPath();
    m_fd = file.ReleaseDescriptor();
    m_forWriting = false;
    m_position = 0;
}

void KeskMessageBaseFileHandler::OpenMemory(const void* data, size_t size) {
    Close();
    static const unsigned char kEmpty = 0;
    m_memory = data ? static_cast<const unsigned char*>(data) : &kEmpty;
    m_memorySize = data ? size : 0;
    m_path = "<memory>";
}

void KeskMessageBaseFileHandler::Close() {
    if (m_fd >= 0) ::close(m_fd);
    // Resetting the descriptor makes a second Close, or the destructor after a Close, do nothing
    // to it. m_path is kept, so later errors can still name the last file.
    m_fd = -1;
    m_memory = nullptr;
    m_memorySize = 0;
    m_forWriting = false;
    m_headerChecked = false;
    m_position = 0;
    m_lastError = KeskError();
}

// The size is asked for afresh on each call, so a reader sees objects appended to the file since
// it was opened.
uint64_t KeskMessageBaseFileHandler::TotalSize() const {
    if (m_memory) return m_memorySize;
    struct stat st;
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// Reaching the end is not an error: the call succeeds with got smaller than size, and callers tell
// a clean end (got is 0) from a cut-off one.
KeskError KeskMessageBaseFileHandler::ReadAt(uint64_t offset, void* out, size_t size, size_t& got) const {
    got = 0;
    if (m_memory) {
        // This test also keeps the subtraction below from wrapping around for an offset beyond the
        // end.
        if (offset >= m_memorySize) return {};
        got = static_cast<size_t>(std::min<uint64_t>(size, m_memorySize - offset));
        std::memcpy(out, m_memory + offset, got);
        return {};
    }
    auto* bytes = static_cast<unsigned char*>(out);
    while (got < size) {
        // pread takes its own offset and leaves the descriptor's alone, so m_position is the only
        // read position to keep right.
        ssize_t n = ::pread(m_fd, bytes + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Failed to read object file [%s]", m_path.c_str());
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return {};
}

// The logged offset is where the failing object starts, since m_position has not moved yet.
// kEndOfFile does not come through here, so a normal end is neither logged nor stored as an error.
int KeskMessageBaseFileHandler::Fail(int status, KeskError err) {
    m_lastError = err;
    Log().DebugLvl(0, "", "Object file [%s] at offset [%llu]: %s", m_path.c_str(),
                   static_cast<unsigned long long>(m_position), err.GetText().c_str());
    return status;
}

bool KeskMessageBaseFileHandler::IsObjectFileHeader(const void* data, size_t size) {
    if (data == nullptr || size < kFileHeaderSize) return false;
    unsigned char expected[kFileHeaderSize];
    MakeFileHeader(expected);
    // All eight bytes must match, so another version or a non-zero reserved field is refused as
    // well.
    return std::memcmp(data, expected, kFileHeaderSize) == 0;
}

int KeskMessageBaseFileHandler::CheckFileHeader() {
    unsigned char header[kFileHeaderSize];
    size_t got = 0;
    KeskError err = ReadAt(0, header, sizeof header, got);
    if (err.IsError()) return Fail(kIoError, err);
    // m_headerChecked stays false here, so a later read checks the header again once the file has
    // gained content.
    if (got == 0) return kEndOfFile;  // an empty file holds no objects
    if (got < sizeof header)
        return Fail(kTruncated, FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Object file [%s] ends inside its header", m_path.c_str()));
    if (!IsObjectFileHeader(header, got))
        return Fail(kBadData, FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Object file [%s] has no valid header", m_path.c_str()));
    m_headerChecked = true;
    // Only a position before the first object is moved: 0 becomes 8, while an offset set by Seek,
    // say 120, stays.
    if (m_position < kFileHeaderSize) m_position = kFileHeaderSize;
    return kObjectRead;
}

int KeskMessageBaseFileHandler::ReadObjectPayload(uint32_t& classHash, std::string& payload) {
    m_lastError = KeskError();
    if (!IsOpen() || m_forWriting)
        return Fail(kNotOpen, FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Object file [%s] is not open for reading", m_path.c_str()));
    // The header is checked by the first read after opening or seeking, not by Open, so a bad
    // header shows up here.
    if (!m_headerChecked) {
        int status = CheckFileHeader();
        if (status != kObjectRead) return status;
    }

    unsigned char frame[kObjectHeaderSize];
    size_t got = 0;
    KeskError err = ReadAt(m_position, frame, sizeof frame, got);
    if (err.IsError()) return Fail(kIoError, err);
    if (got == 0) return kEndOfFile;
    if (got < sizeof frame)
        return Fail(kTruncated, FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Object file ends inside an object header"));

    classHash = GetU32(frame);
    const uint32_t length = GetU32(frame + 4);
    const uint32_t expectedCrc = GetU32(frame + 8);
    // The length is checked against what the file still holds before anything is allocated.
    const uint64_t remaining = TotalSize() - std::min<uint64_t>(TotalSize(), m_position + kObjectHeaderSize);
    if (length > kMaxPayloadSize)
        return Fail(kBadData, FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Object length [%u] is beyond the limit", length));
    if (length > remaining)
        return Fail(kTruncated, FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Object of [%u] bytes but only [%llu] bytes remain",
                                                        length, static_cast<unsigned long long>(remaining)));
    // An unregistered class is refused before its payload is allocated or read.
    if (MessageRegistry::Instance().FindByHash(classHash) == nullptr)
        return Fail(kBadData, FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Object of unknown class [0x%08x]", classHash));

    payload.resize(length);
    err = ReadAt(m_position + kObjectHeaderSize, payload.data(), length, got);
    if (err.IsError()) return Fail(kIoError, err);
    // The length fitted the size seen above, but the file can shrink before the read gets there.
    if (got < length) return Fail(kTruncated, FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Object file ends inside an object"));
    // The CRC covers the payload alone; the class hash and length are guarded by the checks above.
    if (Crc32(payload) != expectedCrc)
        return Fail(kBadData, FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "CRC mismatch in object of class [0x%08x]", classHash));
    return kObjectRead;
}

int KeskMessageBaseFileHandler::DecodeObjectPayload(uint32_t classHash, const std::string& payload,
                                                    KeskMessageBase& message) {
    // The payload must hold the class its frame names.
    KeskError err = KeskMessageCodec::ReadBinary(payload.data(), payload.size(), classHash, 1, 0, message);
    if (err.IsError()) return Fail(kBadData, err.Push(IDX_HERE));
    // After a failed decode the position still points at the same object, so another read meets it
    // again unless Seek moves on. A 100-byte payload at 8 moves it to 120.
    m_position += kObjectHeaderSize + payload.size();
    return kObjectRead;
}

int KeskMessageBaseFileHandler::GetObjectFromFile(KeskMessageBase*& obj) {
    obj = nullptr;
    uint32_t classHash = 0;
    std::string payload;
    int status = ReadObjectPayload(classHash, payload);
    if (status != kObjectRead) return status;
    // ReadObjectPayload has already refused unregistered hashes, so Create is reached only for a
    // registered class. The unique_ptr frees the message if decoding fails, and obj stays null.
    std::unique_ptr<KeskMessageBase> message = MessageRegistry::Instance().Create(classHash);
    status = DecodeObjectPayload(classHash, payload, *message);
    if (status != kObjectRead) return status;
    obj = message.release();
    return kObjectRead;
}

int KeskMessageBaseFileHandler::GetObjectFromFile(KeskMessageBase& into) {
    uint32_t classHash = 0;
    int status = ReadObjectPayload(classHash, m_payload);
    if (status == kObjectRead) status = DecodeObjectPayload(classHash, m_payload, into);
    // Runs after failures too, so one large refused object does not leave its buffer behind.
    ReleaseLargePayload();
    return status;
}

int KeskMessageBaseFileHandler::AddObjectToFile(const KeskMessageBase& msg, uint32_t& bytes) {
    m_payload.clear();
    bytes = 0;
    // The inner call gets m_payload as a view, so the buffer may be released only after that call
    // has returned.
    const int status =
        msg.SerializeBinary(m_payload) != 0
            ? Fail(kBadData, FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Message of class [0x%08x] cannot be written",
                                                     msg.getTagID()))
            : AddObjectToFile(msg.getTagID(), m_payload, bytes);
    ReleaseLargePayload();
    return status;
}

void KeskMessageBaseFileHandler::ReleaseLargePayload() {
    // A large object's bytes are not kept for the next one.
    if (m_payload.capacity() > kKeptPayloadBytes) std::string().swap(m_payload);
}

int KeskMessageBaseFileHandler::AddObjectToFile(uint32_t classHash, std::string_view payload, uint32_t& bytes) {
    bytes = 0;
    m_lastError = KeskError();
    if (m_fd < 0 || !m_forWriting)
        return Fail(kNotOpen, FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Object file [%s] is not open for writing", m_path.c_str()));
    if (payload.size() > kMaxPayloadSize)
        return Fail(kBadData, FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Message of [%zu] bytes is beyond the limit", payload.size()));

    // One write per object: the file header (for a new file), the frame and the payload.
    const bool needsFileHeader = TotalSize() == 0;
    unsigned char head[kFileHeaderSize + kObjectHeaderSize];
    unsigned char* frame = head;
    if (needsFileHeader) {
        MakeFileHeader(frame);
        frame += kFileHeaderSize;
    }
    KeskCRC32 crc;
    crc.UpdateCRC32(payload.data(), payload.size());
    PutU32(frame, classHash);
    PutU32(frame + 4, static_cast<uint32_t>(payload.size()));
    PutU32(frame + 8, crc.GetCRC32());
    // Counts the file header only when it was put in front: 8 + 12 = 20 bytes for a file's first
    // object, 12 for later ones. A 100-byte payload thus reports 120, then 112.
    const size_t headSize = static_cast<size_t>(frame + kObjectHeaderSize - head);

    // iovec has no const pointer, hence the cast; writev only reads from the buffer.
    iovec parts[2] = {{head, headSize}, {const_cast<char*>(payload.data()), payload.size()}};
    KeskError err = WriteAll(m_fd, parts, 2, m_path);
    if (err.IsError()) return Fail(kIoError, err);
    m_position += headSize + payload.size();
    // Fits 32 bits, because the payload limit of 256 MiB was enforced above. On failure bytes
    // stays 0.
    bytes = static_cast<uint32_t>(headSize + payload.size());
    return kObjectRead;
}

// The offset is not compared with the file size or with object boundaries; one beyond the end
// makes the next read return kEndOfFile, provided the file header is good.
KeskError KeskMessageBaseFileHandler::Seek(uint64_t offset) {
    if (!IsOpen() || m_forWriting)
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Object file [%s] is not open for reading", m_path.c_str());
    if (offset > 0 && offset < kFileHeaderSize)
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Offset [%llu] lies inside the header of object file [%s]",
                                       static_cast<unsigned long long>(offset), m_path.c_str());
    // Offset 0 names the first object; the file header is checked by the next read.
    m_position = offset;
    // Forces CheckFileHeader to run again, which is what moves offset 0 on to 8; without it the
    // next read would take the file header for an object's frame.
    m_headerChecked = false;
    return {};
}
