// KeskMessageCodec turns a KeskMessageBase into its two wire forms and back: readable XML
// (KeskMessageXml.cpp) and the compact tagged binary form (KeskMessageBinary.cpp). Internal to the
// message library: callers use the message's serialize/unserialize and SerializeBinary/
// UnserializeBinary. Stateless; the public readers build into a fresh message that the caller
// swaps in only on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/KeskError.h"
#include "messages/KeskMessageBase.h"

namespace pugi {
class xml_node;
}

class KeskMessageCodec {
public:
    // ---- XML ----
    // Writes the set fields of message under element. Fails for a field the registry does not know.
    static KeskError WriteXmlFields(const KeskMessageBase& message, pugi::xml_node& element);
    // Fills message (of the element's class, with no fields yet) from element's children.
    static KeskError ReadXmlFields(const pugi::xml_node& element, KeskMessageBase& message,
                                   int depth);

    // ---- binary ----
    static void WriteBinary(const KeskMessageBase& message, std::string& out);
    // WriteBinary's form of message without the bytes of its set field number, when hole is not
    // null: the field still counts among the set ones, and *hole is where its bytes belong
    // (WriteBinaryField's). With hole null, WriteBinary itself.
    static void WriteBinaryLeavingOut(const KeskMessageBase& message, uint32_t number, std::string& out, size_t* hole);
    // Appends the bytes of message's set field number, as WriteBinary writes them among the
    // others; false, and nothing appended, when it is not set.
    static bool WriteBinaryField(const KeskMessageBase& message, uint32_t number, std::string& out);
    // Reads one whole message from [data, data + size). expectedClass 0 accepts any class.
    // A message already of the class read is decoded into the storage its fields and sub-objects
    // hold (a reader that decodes object after object into one message allocates next to
    // nothing); on a failure it holds a part of the input, and only a message that is thrown away
    // or decoded into again may be given.
    static KeskError ReadBinary(const char* data, size_t size, uint32_t expectedClass, int depth,
                                size_t baseOffset, KeskMessageBase& message);

    // The int that the message's int-returning operations give for err: 0 for success, else its
    // error number (never 0).
    static int ResultOf(const KeskError& err, KeskError* detail);

    // Whether text can stand as XML character data unchanged: valid UTF-8, no control characters
    // other than tab and newline (carriage returns would not survive line-end normalisation).
    static bool IsPlainXmlText(const std::string& text);
    static std::string ToHex(const std::string& bytes);
    static bool FromHex(const char* text, std::string& bytes);

private:
    // Appends the bytes of field, stored at index, as WriteBinary writes them among the others.
    static void WriteField(uint32_t index, const KeskMessageBase::Field& field, std::string& out);
    static KeskMessageBase::Field& NewField(KeskMessageBase& message, const KeskFieldInfo& info);
    // The binary reader's steps for decoding into a message's storage (see ReadBinary): the
    // message takes the class with every slot unset but kept as room; a field read is stored in
    // its slot's room when that holds the field's kind. Room a decode leaves unused stays for the
    // caller's setters and the next decode (see KeskMessageBase::Field).
    static void PrepareForReuse(KeskMessageBase& message, const KeskClassInfo& classInfo);
    static KeskMessageBase::Field& ReuseField(KeskMessageBase& message, const KeskFieldInfo& info);
};
