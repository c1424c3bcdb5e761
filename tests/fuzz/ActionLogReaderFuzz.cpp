// Feeds arbitrary bytes to the action-log reader and the object-file reader under it. Either
// must hand out whole objects or stop with an error status, never crash, never read past a
// failure and never allocate more than the input could hold.
//
// The first input byte picks helpers that let the fuzzer get past the checks it cannot forge
// by mutation alone: bit 0 puts a valid file header in front of the rest, bit 1 recomputes the
// CRC of every frame whose length fits the input, so the decoding behind the CRC is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FuzzBytes.h"
#include "base/KeskCRC32.h"
#include "framework/ActionLogReader.h"
#include "messages/KeskMessageBase.h"
#include "messages/KeskMessageBaseFileHandler.h"

namespace {

using Handler = KeskMessageBaseFileHandler;

using FuzzBytes::Check;
using FuzzBytes::GetU32;
using FuzzBytes::PutU32;

void FixCrcs(std::string& file) {
    size_t at = Handler::kFileHeaderSize;
    while (at + Handler::kObjectHeaderSize <= file.size()) {
        const uint32_t length = GetU32(file, at + 4);
        const size_t payload = at + Handler::kObjectHeaderSize;
        if (length > file.size() - payload) break;
        KeskCRC32 crc;
        crc.UpdateCRC32(file.data() + payload, length);
        PutU32(file, at + 8, crc.GetCRC32());
        at = payload + length;
    }
}

// The raw object reader: every object handed out is of a registered class; after a non-zero
// status the same position answers the same way.
void FuzzObjects(const std::string& file) {
    Handler h;
    h.OpenMemory(file.data(), file.size());
    for (int guard = 0; guard < 100000; ++guard) {
        KeskMessageBase* raw = nullptr;
        const uint64_t before = h.Tell();
        int status = h.GetObjectFromFile(raw);
        std::unique_ptr<KeskMessageBase> object(raw);
        if (status != 0) {
            Check(object == nullptr);
            Check(h.Tell() == before || before == 0);
            KeskMessageBase* again = nullptr;
            Check(h.GetObjectFromFile(again) == status && again == nullptr);
            break;
        }
        Check(object != nullptr && object->getClassInfo() != nullptr);
        Check(h.Tell() > before);
    }
}

// The action-log reader: a failure is final and hands out nothing.
void FuzzActionLog(const std::string& file) {
    I2::ActionLogReader reader;
    if (reader.OpenMemory(file.data(), file.size(), "fuzz").IsError()) return;
    for (int guard = 0; guard < 100000; ++guard) {
        I2::ActionLogReader::Next what;
        std::vector<KeskMessageBase> commands;
        KeskError err = reader.ReadNext(what, commands);
        if (err.IsError()) {
            Check(commands.empty());
            Check(err.GetErrNo() == 1001);
            Check(reader.ReadNext(what, commands).GetErrNo() == 1001 && commands.empty());
            return;
        }
        if (what == I2::ActionLogReader::Next::End) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    std::string file;
    if (mode & 1) {
        file.assign("KMOF\x01\x00\x00\x00", Handler::kFileHeaderSize);
    }
    file.append(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((mode & 2) && file.size() >= Handler::kFileHeaderSize) FixCrcs(file);

    FuzzObjects(file);
    FuzzActionLog(file);
    return 0;
}
