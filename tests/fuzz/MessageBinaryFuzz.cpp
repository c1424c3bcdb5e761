// Feeds arbitrary bytes to the message readers: the binary form (as action logs carry it) and the
// XML form (as requests and property files carry it). Either reader must accept a whole message or
// refuse with an error and leave the target untouched; an accepted message must write back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "messages/KeskMessageBase.h"
#include "messages/MessageClasses.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void FuzzBinary(const char* data, size_t size) {
    KeskMessageBase any;
    if (any.UnserializeBinary(data, size) == 0) {
        // The binary form is canonical: what was accepted writes back byte for byte.
        std::string again;
        Check(any.SerializeBinary(again) == 0);
        Check(again == std::string(data, size));
        std::string text;
        Check(any.serialize(text, false) == 0);
        KeskMessageBase fromText;
        Check(fromText.unserialize(text) == 0);
        Check(fromText == any);
    } else {
        Check(any.getTagID() == 0 && any.empty());
    }

    Indexing::DbProps typed;
    typed.setint64(21, 30, 12, Indexing::DbProps::kClassHash, 0xcbaaac);
    const Indexing::DbProps before = typed;
    if (typed.UnserializeBinary(data, size) != 0) {
        Check(typed == before);
    }
}

void FuzzXml(const char* data, size_t size) {
    const std::string text(data, size);
    KeskMessageBase any;
    if (any.unserialize(text) == 0) {
        std::string written;
        Check(any.serialize(written, false) == 0);
        KeskMessageBase again;
        Check(again.unserialize(written) == 0);
        Check(again == any);
    } else {
        Check(any.getTagID() == 0 && any.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    FuzzBinary(bytes, size);
    FuzzXml(bytes, size);
    return 0;
}
