/*
 * Writes, reads back and checks a restore vector: a directory of binary vector files plus one XML
 * header that names them with their sizes. Preparing to write removes the old header, and records
 * then go through a memory buffer into the files, each with a checksum. The new header must come
 * last, since a readable header with matching sizes is what marks the vector complete. Reading
 * walks a file record by record and stops for good at the first damage. The synthetic-full answer
 * hands on the header's contents only after the completeness check.
 */
#include "core/RestoreVector.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "base/IdxFileUtils.h"
#include "base/KeskCRC32.h"
#include "base/KeskPath.h"
#include "core/RestoreRecord.h"
#include "framework/BrowseResponseHandler.h"
#include "messages/KeskMessageBaseFileHandler.h"
#include "messages/MessageRegistry.h"

namespace I2 {

const char* const REST_VEC_FILE_NAME = "RestoreVector";
const char* const REST_VEC_HEADER_NAME = "RestoreVectorHeader.xml";

namespace {

constexpr char kMagic[4] = {'K', 'R', 'V', 'F'};
// FileHeader puts this into each file and opening for reading compares the whole header, so
// raising it makes files of the earlier version refused.
constexpr uint16_t kVersion = 1;
// Writes go out in blocks of about this many bytes.
constexpr size_t kWriteBlock = 1 << 20;

// Counts down over AddRecord calls on this thread, whichever open file they go to: set to 3, two
// calls pass, the third fails with error 5, and the counter rests at 0, which switches it off.
thread_local int t_failAddRecordAt = 0;

void PutU32(std::string& out, uint32_t value) {
    // Lowest byte first, whatever the host's byte order: 300 is stored as the bytes 44, 1, 0, 0.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

uint32_t GetU32(const unsigned char* bytes) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return value;
}

// 4 bytes of magic, 2 of version with the low byte first, and 2 zero bytes make 8; kFileHeaderSize
// has to match, because the reader compares that many bytes with this string.
std::string FileHeader() {
    std::string header(kMagic, sizeof(kMagic));
    header.push_back(static_cast<char>(kVersion & 0xff));
    header.push_back(static_cast<char>(kVersion >> 8));
    header.append(2, '\0');
    return header;
}

}  // namespace

// ---- RestoreVector

RestoreVector::RestoreVector(const std::string& dir) : m_dir(dir) {}

std::string RestoreVector::GetHeaderPath() const { return KeskPath::Append(m_dir, REST_VEC_HEADER_NAME); }

KeskError RestoreVector::InitializeRestoreVector(bool forWriting) {
    if (m_dir.empty()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Restore vector directory is empty");
    if (!KeskPath::IsDirectory(m_dir)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "Restore vector directory [%s] does not exist", m_dir.c_str());
    }
    if (!forWriting) return KeskError();
    // Removing the header first marks the vector incomplete while its files are rewritten; were
    // the old one left, an interrupted rewrite could still pass for complete if the sizes happened
    // to agree.
    KeskError err = Utils::safeRemove(GetHeaderPath());
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError RestoreVector::WriteHeaderFile(const Indexing::RestoreVectorInfo& info) {
    KeskError err;
    if (info.writeXmlToFile(GetHeaderPath(), &err) != 0) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError RestoreVector::ReadHeaderFile(Indexing::RestoreVectorInfo& info) const {
    const std::string path = GetHeaderPath();
    KeskFile file;
    KeskError err = file.OpenInput(path, kMaxHeaderBytes);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Parsed into a local so that info keeps its old contents on each failure below.
    Indexing::RestoreVectorInfo read;
    if (read.readXmlFromFile(&file, &err, kMaxHeaderBytes) != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Restore vector header [%s] does not read back: %s", path.c_str(),
                                       err.GetText().c_str());
    }
    // IsRstVectorValid appends these names to the directory, so a name with a path in it could
    // lead to a file elsewhere.
    for (auto size : read.get(Indexing::RestoreVectorInfo::kVectorSizes)) {
        if (!KeskPath::IsPlainName(size.get(Indexing::RestoreVectorSize::kVectorFileName))) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Restore vector header [%s] names a vector file outside its directory",
                                           path.c_str());
        }
    }
    info = std::move(read);
    return KeskError();
}

KeskError RestoreVector::Close() { return KeskError(); }

// ---- RestoreVectorFile

RestoreVectorFile::RestoreVectorFile(const std::string& dir, const std::string& name)
    : m_path(KeskPath::Append(dir, name)) {}

RestoreVectorFile::~RestoreVectorFile() {
    (void)Close();  // an unfinished vector has no header, so what is lost here is never read
}

void RestoreVectorFile::FailAddRecordForTests(int count) { t_failAddRecordAt = count; }

KeskError RestoreVectorFile::InitializeRestoreVectorFile(bool forWriting, void* /*unused*/) {
    if (m_file.IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 17, "Vector file [%s] is already open", m_path.c_str());
    m_forWriting = forWriting;
    m_failed = false;
    m_buffer.clear();
    if (forWriting) {
        KeskError err = m_file.Open(m_path, "wb");
        if (err.IsError()) return err.Push(IDX_HERE);
        // The header waits in the buffer for the first Flush, yet m_size counts it at once: the
        // size covers buffered bytes too.
        m_buffer = FileHeader();
        m_size = m_buffer.size();
        m_position = m_size;
        return KeskError();
    }
    KeskError err = m_file.OpenInput(m_path, UINT64_MAX);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = m_file.GetSize(m_size);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::string header(kFileHeaderSize, '\0');
    if (m_size < kFileHeaderSize || m_file.ReadFully(header.data(), header.size()).IsError() || header != FileHeader()) {
        (void)m_file.Close();  // the refusal is the error to report
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "[%s] is not a restore vector file", m_path.c_str());
    }
    m_position = kFileHeaderSize;
    return KeskError();
}

KeskError RestoreVectorFile::AddRecord(const RestoreRecord& record, const databrowse::BrowseDataList* list) {
    if (!m_file.IsOpen() || !m_forWriting) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 9, "Vector file [%s] is not open for writing", m_path.c_str());
    }
    if (t_failAddRecordAt > 0 && --t_failAddRecordAt == 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "Injected failure writing to [%s]", m_path.c_str());
    }
    std::string listBytes;
    if (list != nullptr) (void)list->SerializeBinary(listBytes);  // always 0
    if (listBytes.size() > kMaxListSize) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 27, "Hard-link list of [%zu] bytes is too large for [%s]",
                                       listBytes.size(), m_path.c_str());
    }
    // The CRC covers the record and then the list, but not the three 4-byte words before them; a
    // record with a 50-byte list takes 12 + kRecordSize + 50 bytes.
    KeskCRC32 crc;
    crc.UpdateCRC32(&record, kRecordSize);
    crc.UpdateCRC32(listBytes.data(), listBytes.size());
    const size_t before = m_buffer.size();
    PutU32(m_buffer, kRecordSize);
    PutU32(m_buffer, static_cast<uint32_t>(listBytes.size()));
    PutU32(m_buffer, crc.GetCRC32());
    m_buffer.append(reinterpret_cast<const char*>(&record), kRecordSize);
    m_buffer += listBytes;
    m_size += m_buffer.size() - before;
    if (m_buffer.size() < kWriteBlock) return KeskError();
    KeskError err = Flush();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError RestoreVectorFile::Flush() {
    if (m_buffer.empty()) return KeskError();
    KeskError err = m_file.Write(m_buffer);
    // Emptied even when the write failed, so that Close does not write the same block again.
    m_buffer.clear();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError RestoreVectorFile::GetSize(uint64_t& size) {
    if (!m_file.IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 9, "Vector file [%s] is not open", m_path.c_str());
    if (m_forWriting) {
        KeskError err = Flush();
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    size = m_size;
    return KeskError();
}

// Checks a whole record before giving out any of it: record, list and m_position change only at
// the end, so an error leaves the caller's record and list as they were, while end and hasList are
// reset at once.
KeskError RestoreVectorFile::ReadRecord(RestoreRecord& record, databrowse::BrowseDataList& list, bool& hasList,
                                        bool& end) {
    end = false;
    hasList = false;
    if (!m_file.IsOpen() || m_forWriting) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 9, "Vector file [%s] is not open for reading", m_path.c_str());
    }
    // After a refusal the file may stand in the middle of a record, so later calls fail too
    // instead of reading on from there.
    if (m_failed) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Vector file [%s] is damaged", m_path.c_str());
    // Only a stop exactly between two records is a regular end; leftover bytes too few for a
    // record header give error 61.
    if (m_position == m_size) {
        end = true;
        return KeskError();
    }
    auto refuse = [&](int errNo, const char* what) {
        m_failed = true;
        return FXErrorUtil::ErrorErrNo(IDX_HERE, errNo, "Vector file [%s] is damaged at offset [%llu]: %s",
                                       m_path.c_str(), static_cast<unsigned long long>(m_position), what);
    };
    const uint64_t remaining = m_size - m_position;
    unsigned char header[kRecordHeaderSize];
    if (remaining < kRecordHeaderSize) return refuse(61, "the file ends inside a record");
    if (m_file.ReadFully(header, sizeof(header)).IsError()) return refuse(5, "the record header does not read");
    const uint32_t recordSize = GetU32(header);
    const uint32_t listSize = GetU32(header + 4);
    const uint32_t storedCrc = GetU32(header + 8);
    if (recordSize != kRecordSize) return refuse(22, "wrong record size");
    if (listSize > kMaxListSize) return refuse(22, "hard-link list too large");
    // Summed in 64 bits so that a large stored list size cannot wrap. With a list of 50 bytes and
    // 12 + kRecordSize + 49 bytes remaining, the record is refused before its body is allocated.
    if (uint64_t{kRecordHeaderSize} + kRecordSize + listSize > remaining) return refuse(61, "the file ends inside a record");
    std::string body(kRecordSize + listSize, '\0');
    if (m_file.ReadFully(body.data(), body.size()).IsError()) return refuse(5, "the record does not read");
    KeskCRC32 crc;
    // One pass over the joined body gives the same value as the writer's two updates, record then
    // list.
    crc.UpdateCRC32(body.data(), body.size());
    if (crc.GetCRC32() != storedCrc) return refuse(22, "CRC mismatch");
    databrowse::BrowseDataList readList;
    if (listSize > 0 && readList.UnserializeBinary(body.data() + kRecordSize, listSize) != 0) {
        return refuse(22, "the hard-link list does not decode");
    }
    std::memcpy(static_cast<void*>(&record), body.data(), kRecordSize);
    m_position += kRecordHeaderSize + body.size();
    // An absent list and one that serialized to no bytes are stored alike; both come back as
    // hasList false with list emptied.
    hasList = listSize > 0;
    list = std::move(readList);
    return KeskError();
}

KeskError RestoreVectorFile::Close() {
    if (!m_file.IsOpen()) return KeskError();
    KeskError err;
    // A failed flush does not stop the close, so the file is closed either way; the flush error is
    // reported first, as the earlier one.
    if (m_forWriting) err = Flush();
    KeskError closeErr = m_file.Close();
    if (err.IsError()) return err.Push(IDX_HERE);
    if (closeErr.IsError()) return closeErr.Push(IDX_HERE);
    return KeskError();
}

// ---- hard links

KeskError GroupHardLinksForSynthfull(databrowse::BrowseDataList& list, KeskMessageBaseFileHandler& reader,
                                     const std::vector<RestoreRecord>& group, RestoreRecord& chosen) {
    // Members without the hard-link flag have nothing to load: the last of them becomes chosen,
    // which keeps its value when the group has none. Flagged members each add one item to list, in
    // group order; a failure leaves the items added before it.
    for (const RestoreRecord& member : group) {
        if ((member.GetFlags() & RestoreRecordFlags::kHardLink) == 0) {
            chosen = member;
            continue;
        }
        const int64_t offset = member.GetExtdPropFileOff();
        const unsigned long long shownOffset = static_cast<unsigned long long>(offset);
        if (offset < 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to read xml from file from offset [%llu] readCode [%d]",
                                           shownOffset, KeskMessageBaseFileHandler::kBadData);
        }
        KeskError err = reader.Seek(static_cast<uint64_t>(offset));
        if (err.IsError()) return err.Push(IDX_HERE);
        KeskMessageBase* raw = nullptr;
        int readCode = reader.GetObjectFromFile(raw);
        std::unique_ptr<KeskMessageBase> object(raw);
        if (readCode == KeskMessageBaseFileHandler::kObjectRead &&
            object->getClassInfo()->hash != databrowse::BrowseData::kClassHash) {
            // A message that read well but is of another class counts as bad data, since it is
            // viewed as BrowseData below.
            readCode = KeskMessageBaseFileHandler::kBadData;
        }
        if (readCode != KeskMessageBaseFileHandler::kObjectRead) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to read xml from file from offset [%llu] readCode [%d]",
                                           shownOffset, readCode);
        }
        list.edit(databrowse::BrowseDataList::kItems).add(databrowse::BrowseData::CRef(*object));
    }
    return KeskError();
}

// ---- validity and the stream answer

KeskError Utils::IsRstVectorValid(const std::string& dir, bool& valid, const std::string& /*text*/) {
    valid = false;
    if (dir.empty()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Restore vector directory is empty");
    Indexing::RestoreVectorInfo info;
    // An unreadable header is an answer, not an error: valid stays false and the call succeeds.
    if (RestoreVector(dir).ReadHeaderFile(info).IsError()) return KeskError();
    for (auto size : info.get(Indexing::RestoreVectorInfo::kVectorSizes)) {
        struct stat found {};
        const std::string path = KeskPath::Append(dir, size.get(Indexing::RestoreVectorSize::kVectorFileName));
        if (KeskFile::Stat(path, found).IsError()) return KeskError();
        // Sizes must agree exactly; a file cut short or grown since the header was written makes
        // the vector invalid.
        if (static_cast<int64_t>(found.st_size) != size.get(Indexing::RestoreVectorSize::kVectorFileSize)) {
            return KeskError();
        }
    }
    valid = true;
    return KeskError();
}

KeskError ProcessSynthFullStreamRequest(databrowse::BrowseRequest& /*request*/, const std::string& dir,
                                        BrowseResponseHandler* handler) {
    if (handler == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    bool valid = false;
    KeskError err = Utils::IsRstVectorValid(dir, valid, "");
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!valid) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "Restore vector [%s] is not complete", dir.c_str());
    }
    // The check returned only a flag, so the header is read again for its contents.
    Indexing::RestoreVectorInfo info;
    err = RestoreVector(dir).ReadHeaderFile(info);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = handler->HandleSynthFullResult(info);
    if (err.IsError()) return err.Push(IDX_HERE);
    // The stream is the whole answer: nothing after it would end the request.
    err = handler->SendEndResponse();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
