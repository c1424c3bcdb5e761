// Feeds arbitrary bytes to the readers of a restore vector: the vector file's record reader, the
// header (with the validity check that trusts it), and the hard-link path cache read at offsets
// that records carry. Each must hand out whole records or stop with an error, never crash, never
// read past a failure, never leave the vector's directory through a name it read.
//
// The first input byte picks helpers that get past checks a mutation cannot forge: bit 0 puts a
// valid vector-file header in front of the rest, bit 1 recomputes the CRC of every record frame
// whose lengths fit the input, bit 2 puts a valid object-file header in front of the hard-link
// cache.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzBytes.h"
#include "base/KeskCRC32.h"
#include "base/KeskPath.h"
#include "core/RestoreRecord.h"
#include "core/RestoreVector.h"
#include "messages/KeskMessageBaseFileHandler.h"

namespace {

using I2::RestoreVectorFile;

using FuzzBytes::Check;
using FuzzBytes::GetU32;
using FuzzBytes::PutU32;
using FuzzBytes::WorkDir;
using FuzzBytes::WriteFile;

void FixCrcs(std::string& file) {
    size_t at = RestoreVectorFile::kFileHeaderSize;
    while (at + RestoreVectorFile::kRecordHeaderSize <= file.size()) {
        const uint64_t body = uint64_t{GetU32(file, at)} + GetU32(file, at + 4);
        const size_t start = at + RestoreVectorFile::kRecordHeaderSize;
        if (body > file.size() - start) break;
        KeskCRC32 crc;
        crc.UpdateCRC32(file.data() + start, static_cast<size_t>(body));
        PutU32(file, at + 8, crc.GetCRC32());
        at = start + static_cast<size_t>(body);
    }
}

// The record reader: once it refused a record, it refuses every later read too.
void FuzzVectorFile(const std::string& file) {
    const std::string name = std::string(I2::REST_VEC_FILE_NAME) + "_1";
    WriteFile(KeskPath::Append(WorkDir(), name), file);
    RestoreVectorFile reader(WorkDir(), name);
    if (reader.InitializeRestoreVectorFile(false, nullptr).IsError()) return;
    for (int guard = 0; guard < 100000; ++guard) {
        I2::RestoreRecord record;
        databrowse::BrowseDataList list;
        bool hasList = false;
        bool end = false;
        KeskError err = reader.ReadRecord(record, list, hasList, end);
        if (err.IsError()) {
            Check(!end);
            Check(reader.ReadRecord(record, list, hasList, end).IsError());
            return;
        }
        if (end) return;
        Check(hasList || list.get(databrowse::BrowseDataList::kItems).empty());
    }
}

// The header and the validity check: a header that reads back names only files in its directory.
void FuzzHeader(const std::string& text) {
    WriteFile(KeskPath::Append(WorkDir(), I2::REST_VEC_HEADER_NAME), text);
    Indexing::RestoreVectorInfo info;
    if (I2::RestoreVector(WorkDir()).ReadHeaderFile(info).IsSuccess()) {
        for (auto size : info.get(Indexing::RestoreVectorInfo::kVectorSizes)) {
            Check(size.get(Indexing::RestoreVectorSize::kVectorFileName).find('/') == std::string::npos);
        }
    }
    bool valid = false;
    Check(I2::Utils::IsRstVectorValid(WorkDir(), valid, "").IsSuccess());
}

// The hard-link cache read at offsets from the input: every bit-1 member adds one item, or the
// grouping fails.
void FuzzHardLinkCache(const std::string& cache, const uint8_t* offsets, size_t count) {
    KeskMessageBaseFileHandler reader;
    reader.OpenMemory(cache.data(), cache.size());
    std::vector<I2::RestoreRecord> group;
    size_t links = 0;
    for (size_t i = 0; i + 2 <= count && group.size() < 8; i += 2) {
        I2::RestoreRecord member;
        const bool isLink = (offsets[i] & 1) != 0;
        member.SetFlags(isLink ? I2::RestoreRecordFlags::kHardLink : 0);
        member.SetExtdPropFileOff(static_cast<long>(offsets[i] >> 1) * 256 + offsets[i + 1]);
        member.SetAppSize(i);
        links += isLink ? 1 : 0;
        group.push_back(member);
    }
    databrowse::BrowseDataList list;
    I2::RestoreRecord chosen;
    if (I2::GroupHardLinksForSynthfull(list, reader, group, chosen).IsSuccess()) {
        Check(list.get(databrowse::BrowseDataList::kItems).size() == links);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string file;
    if (mode & 1) file.assign("KRVF\x01\x00\x00\x00", RestoreVectorFile::kFileHeaderSize);
    file += rest;
    if (mode & 2) FixCrcs(file);
    FuzzVectorFile(file);

    FuzzHeader(rest);

    std::string cache;
    if (mode & 4) cache.assign("KMOF\x01\x00\x00\x00", KeskMessageBaseFileHandler::kFileHeaderSize);
    cache += rest;
    FuzzHardLinkCache(cache, data + 1, size > 17 ? 16 : size - 1);
    return 0;
}
