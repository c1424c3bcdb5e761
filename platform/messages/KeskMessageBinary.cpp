// The binary form of messages, used inside action logs:
//
//   message := class hash (4 bytes, little-endian) field count (varint) field*
//   field   := index (varint) kind (1 byte) length (varint) payload[length]
//   payload := Int64: 8 bytes little-endian | Text, Bytes: the octets |
//              Object: message | ListInt64: 8 bytes per element |
//              ListText: (length (varint) octets)* | ListObject: (length (varint) message)*
//
// Varints are unsigned LEB128 of at most 10 bytes, in their shortest form. Fields come in index order, each at most once.
// The field count makes a message cut short at a field boundary detectable, and every message
// must end exactly where its bytes end.
// A reader trusts nothing: every length is checked against the bytes that remain, every field
// against the class's registry entry.
#include <cstring>

#include "messages/KeskBinaryForm.h"
#include "messages/KeskMessageCodec.h"
#include "messages/MessageRegistry.h"

namespace {

using namespace KeskBinaryForm;

constexpr int kInvalidInput = 22;
constexpr size_t kSmallestField = 3;  // index, kind, length: one byte each at least

uint64_t GetFixed(const char* data, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) {
        value |= static_cast<uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
    }
    return value;
}

// A bounded read cursor over one message's bytes; offsets in errors count from the outermost
// message's first byte. The steps a decode takes for every field (Varint, Length, Byte) answer
// whether they read, and keep what failed for Failure: a decode steps several times per field,
// and building and dropping an error value at each step cost it a tenth of its work.
class Reader {
public:
    Reader(const char* data, size_t size, size_t baseOffset)
        : m_data(data), m_size(size), m_baseOffset(baseOffset) {}

    bool AtEnd() const { return m_position == m_size; }
    size_t Remaining() const { return m_size - m_position; }
    size_t Offset() const { return m_baseOffset + m_position; }
    const char* Here() const { return m_data + m_position; }

    KeskError Fail(const char* what) const {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, kInvalidInput,
                                       "Bad binary message at byte %zu: %s", Offset(), what);
    }
    // What the step that answered false failed at, as Fail says it there.
    KeskError Failure() const {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, kInvalidInput,
                                       "Bad binary message at byte %zu: %s", m_failedAt, m_failure);
    }

    bool Varint(uint64_t& value, const char* what) {
        // Nearly every varint (a field's index, most lengths, counts) is one byte below 0x80, in
        // its shortest form by being one byte.
        if (!AtEnd() && (static_cast<unsigned char>(m_data[m_position]) & 0x80) == 0) {
            value = static_cast<unsigned char>(m_data[m_position++]);
            return true;
        }
        value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (AtEnd()) {
                return Failed(what);
            }
            auto byte = static_cast<unsigned char>(m_data[m_position++]);
            if (shift == 63 && byte > 1) {
                return Failed("varint overflows 64 bits");
            }
            if (shift > 0 && byte == 0) {
                // Only the shortest form is accepted, so that one message has one binary form.
                return Failed("varint not in its shortest form");
            }
            value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) {
                return true;
            }
        }
        return Failed("varint longer than 10 bytes");
    }

    // A length that must fit in what remains.
    bool Length(size_t& length, const char* what) {
        uint64_t value = 0;
        if (!Varint(value, what)) {
            return false;
        }
        if (value > Remaining()) {
            return Failed("length runs past the end of the data");
        }
        length = static_cast<size_t>(value);
        return true;
    }

    bool Byte(uint8_t& value, const char* what) {
        if (AtEnd()) {
            return Failed(what);
        }
        value = static_cast<uint8_t>(m_data[m_position++]);
        return true;
    }

    void Skip(size_t count) { m_position += count; }

private:
    bool Failed(const char* what) {
        m_failure = what;
        m_failedAt = Offset();
        return false;
    }

    const char* m_data;
    size_t m_size;
    size_t m_position = 0;
    size_t m_baseOffset;
    const char* m_failure = "";
    size_t m_failedAt = 0;
};

}  // namespace

// ---------------------------------------------------------------- writing

void KeskMessageCodec::WriteField(uint32_t index, const KeskMessageBase::Field& field, std::string& out) {
    // The field's header goes out in one append, assembled here first (with an integer's whole
    // payload): an append costs as much as the few bytes it writes, and a field took four.
    char head[kLongestVarint + 1 + kLongestVarint + kIntegerSize];
    size_t headSize = EncodeFieldStart(index, static_cast<uint8_t>(field.kind), head);
    auto putVarint = [&](uint64_t value) { headSize += EncodeVarint(value, head + headSize); };
    switch (field.kind) {
        case KeskFieldKind::Int64: {
            putVarint(kIntegerSize);
            headSize += EncodeFixed(static_cast<uint64_t>(std::get<int64_t>(field.value)), kIntegerSize, head + headSize);
            out.append(head, headSize);
            break;
        }
        case KeskFieldKind::Text:
        case KeskFieldKind::Bytes: {
            const std::string& text = std::get<std::string>(field.value);
            putVarint(text.size());
            out.append(head, headSize);
            out += text;
            break;
        }
        case KeskFieldKind::ListInt64: {
            const std::vector<int64_t>& values = std::get<std::vector<int64_t>>(field.value);
            putVarint(values.size() * kIntegerSize);
            out.append(head, headSize);
            for (int64_t value : values) {
                PutFixed(out, static_cast<uint64_t>(value), kIntegerSize);
            }
            break;
        }
        case KeskFieldKind::ListText: {
            out.append(head, headSize);
            const size_t start = BeginLengthPrefixed(out);
            for (const std::string& value : std::get<std::vector<std::string>>(field.value)) {
                PutVarint(out, value.size());
                out += value;
            }
            EndLengthPrefixed(out, start);
            break;
        }
        case KeskFieldKind::Object: {
            head[headSize++] = '\0';  // the length's byte, as BeginLengthPrefixed keeps it
            out.append(head, headSize);
            const size_t start = out.size();
            WriteBinary(std::get<KeskMessageList>(field.value)[0], out);
            EndLengthPrefixed(out, start);
            break;
        }
        case KeskFieldKind::ListObject: {
            out.append(head, headSize);
            const size_t start = BeginLengthPrefixed(out);
            for (const KeskMessageBase& item : std::get<KeskMessageList>(field.value)) {
                const size_t elementStart = BeginLengthPrefixed(out);
                WriteBinary(item, out);
                EndLengthPrefixed(out, elementStart);
            }
            EndLengthPrefixed(out, start);
            break;
        }
    }
}

void KeskMessageCodec::WriteBinaryLeavingOut(const KeskMessageBase& message, uint32_t number, std::string& out,
                                             size_t* hole) {
    // The count of set fields comes first but is known only once they are written: it is put in
    // place afterwards, like a nested message's length, so each field is asked once whether it is set.
    const size_t countStart = BeginMessage(out, message.m_classHash);
    size_t setCount = 0;
    size_t holeFromEnd = 0;  // the count may yet move what follows it on
    for (size_t slot = 0; slot < message.m_fields.size(); ++slot) {
        const KeskMessageBase::Field& field = message.m_fields[slot];
        if (!field.IsSet()) {
            continue;
        }
        ++setCount;
        if (hole != nullptr && field.number == number) {
            holeFromEnd = out.size();
            continue;
        }
        WriteField(message.SlotInfo(slot).index, field, out);
    }
    if (hole != nullptr) holeFromEnd = out.size() - holeFromEnd;
    EndVarintBefore(out, countStart, setCount);
    if (hole != nullptr) *hole = out.size() - holeFromEnd;
}

void KeskMessageCodec::WriteBinary(const KeskMessageBase& message, std::string& out) {
    WriteBinaryLeavingOut(message, 0, out, nullptr);
}

bool KeskMessageCodec::WriteBinaryField(const KeskMessageBase& message, uint32_t number, std::string& out) {
    for (size_t slot = 0; slot < message.m_fields.size(); ++slot) {
        const KeskMessageBase::Field& field = message.m_fields[slot];
        // Whether a sub-object is set may take a walk through it: only the field's own slot is asked.
        if (!field.stored || field.number != number) continue;
        if (!field.IsSet()) return false;
        WriteField(message.SlotInfo(slot).index, field, out);
        return true;
    }
    return false;
}

int KeskMessageBase::SerializeBinary(std::string& out) const {
    KeskMessageCodec::WriteBinary(*this, out);
    return 0;
}

bool KeskMessageBase::SerializeBinaryLeavingOut(uint32_t number, std::string& out, size_t& hole) const {
    if (!isSet(number)) return false;
    KeskMessageCodec::WriteBinaryLeavingOut(*this, number, out, &hole);
    return true;
}

bool KeskMessageBase::SerializeBinaryField(uint32_t number, std::string& out) const {
    return KeskMessageCodec::WriteBinaryField(*this, number, out);
}

// ---------------------------------------------------------------- reading

namespace {

KeskError ReadListOfTexts(Reader& payload, std::vector<std::string>& texts) {
    while (!payload.AtEnd()) {
        size_t length = 0;
        if (!payload.Length(length, "truncated text length in a list")) {
            return payload.Failure();
        }
        texts.emplace_back(payload.Here(), length);
        payload.Skip(length);
    }
    return KeskError();
}

}  // namespace

KeskError KeskMessageCodec::ReadBinary(const char* data, size_t size, uint32_t expectedClass,
                                       int depth, size_t baseOffset, KeskMessageBase& message) {
    Reader reader(data, size, baseOffset);
    if (depth > KeskMessageBase::kMaxNestingDepth) {
        return reader.Fail("messages nested too deeply");
    }
    if (size < kClassHashSize) {
        return reader.Fail("truncated class hash");
    }
    auto classHash = static_cast<uint32_t>(GetFixed(data, kClassHashSize));
    // A message decoded into again is mostly of the class it held: its class description serves
    // without a registry look-up.
    const KeskClassInfo* classInfo = message.m_classInfo != nullptr && message.m_classHash == classHash
                                         ? message.m_classInfo
                                         : MessageRegistry::Instance().FindByHash(classHash);
    if (classInfo == nullptr) {
        return reader.Fail("unknown message class");
    }
    if (expectedClass != 0 && classHash != expectedClass) {
        return reader.Fail("message of another class than expected");
    }
    // The class is known already: the message takes it without a second registry look-up.
    PrepareForReuse(message, *classInfo);
    reader.Skip(kClassHashSize);
    uint64_t fieldCount = 0;
    if (!reader.Varint(fieldCount, "truncated field count")) {
        return reader.Failure();
    }
    if (fieldCount > reader.Remaining() / kSmallestField) {
        return reader.Fail("more fields announced than the data can hold");
    }

    int64_t previousIndex = -1;
    for (uint64_t fieldNumber = 0; fieldNumber < fieldCount; ++fieldNumber) {
        uint64_t index = 0;
        uint8_t kindByte = 0;
        size_t length = 0;
        if (!reader.Varint(index, "truncated field index") || !reader.Byte(kindByte, "truncated field kind") ||
            !reader.Length(length, "truncated field length")) {
            return reader.Failure();
        }
        if (index > UINT32_MAX || static_cast<int64_t>(index) <= previousIndex) {
            return reader.Fail("field index out of order or repeated");
        }
        previousIndex = static_cast<int64_t>(index);
        const KeskFieldInfo* info = classInfo->FieldByIndex(static_cast<uint32_t>(index));
        if (info == nullptr) {
            return reader.Fail("no such field in the class");
        }
        if (static_cast<uint8_t>(info->kind) != kindByte) {
            return reader.Fail("field of the wrong kind");
        }
        Reader payload(reader.Here(), length, reader.Offset());
        size_t payloadOffset = reader.Offset();
        reader.Skip(length);

        KeskMessageBase::Field& field = ReuseField(message, *info);
        KeskError err;
        switch (info->kind) {
            case KeskFieldKind::Int64:
                if (length != kIntegerSize) {
                    return payload.Fail("integer field not 8 bytes long");
                }
                field.value = static_cast<int64_t>(GetFixed(payload.Here(), kIntegerSize));
                break;
            case KeskFieldKind::Text:
            case KeskFieldKind::Bytes:
                std::get<std::string>(field.value).assign(payload.Here(), length);
                break;
            case KeskFieldKind::ListInt64: {
                if (length % kIntegerSize != 0 || length == 0) {
                    return payload.Fail("integer list not a whole number of 8-byte values");
                }
                auto& values = std::get<std::vector<int64_t>>(field.value);
                for (size_t at = 0; at < length; at += kIntegerSize) {
                    values.push_back(static_cast<int64_t>(GetFixed(payload.Here() + at, kIntegerSize)));
                }
                break;
            }
            case KeskFieldKind::ListText:
                if (length == 0) {
                    return payload.Fail("empty list written as a field");
                }
                err = ReadListOfTexts(payload, std::get<std::vector<std::string>>(field.value));
                break;
            case KeskFieldKind::Object: {
                field.markedSet = true;
                auto& holder = std::get<KeskMessageList>(field.value);
                holder.truncate(1);
                err = ReadBinary(payload.Here(), length, info->elementClassHash, depth + 1,
                                 payloadOffset, holder.reuseOrAdd(0));
                break;
            }
            case KeskFieldKind::ListObject: {
                if (length == 0) {
                    return payload.Fail("empty list written as a field");
                }
                auto& list = std::get<KeskMessageList>(field.value);
                size_t elements = 0;
                while (err.IsSuccess() && !payload.AtEnd()) {
                    size_t elementLength = 0;
                    if (!payload.Length(elementLength, "truncated list element length")) {
                        err = payload.Failure();
                        break;
                    }
                    err = ReadBinary(payload.Here(), elementLength, info->elementClassHash,
                                     depth + 1, payload.Offset(), list.reuseOrAdd(elements++));
                    payload.Skip(elementLength);
                }
                list.truncate(elements);
                break;
            }
        }
        if (err.IsError()) {
            return err.Push(IDX_HERE);
        }
    }
    if (!reader.AtEnd()) {
        return reader.Fail("bytes after the last field");
    }
    return KeskError();
}

// ---------------------------------------------------------------- reuse

void KeskMessageCodec::PrepareForReuse(KeskMessageBase& message, const KeskClassInfo& classInfo) {
    if (message.m_classInfo != &classInfo || message.m_fields.size() != classInfo.slots.size()) {
        message.m_fields.clear();
    }
    // A slot not stored reads as unset whatever it holds: its value stays as room for this decode.
    for (KeskMessageBase::Field& field : message.m_fields) {
        field.stored = false;
        field.markedSet = false;
    }
    message.m_classHash = classInfo.hash;
    message.m_classInfo = &classInfo;
}

KeskMessageBase::Field& KeskMessageCodec::ReuseField(KeskMessageBase& message,
                                                     const KeskFieldInfo& info) {
    // A slot of the same kind keeps its value's storage, emptied; any other gets a fresh value.
    const size_t slot = message.m_classInfo->SlotOf(info.index);
    KeskMessageBase::Field* room = slot != KeskClassInfo::kNoSlot && !message.m_fields.empty()
                                       ? &message.m_fields[slot]
                                       : nullptr;
    if (room == nullptr || room->kind != info.kind) {
        return NewField(message, info);
    }
    room->stored = true;
    room->number = info.number;
    switch (info.kind) {
        case KeskFieldKind::Int64:
            break;
        case KeskFieldKind::Text:
        case KeskFieldKind::Bytes:
            std::get<std::string>(room->value).clear();
            break;
        case KeskFieldKind::ListInt64:
            std::get<std::vector<int64_t>>(room->value).clear();
            break;
        case KeskFieldKind::ListText:
            std::get<std::vector<std::string>>(room->value).clear();
            break;
        case KeskFieldKind::Object:
        case KeskFieldKind::ListObject: {
            // The elements stay for the decode to fill again, as long as they are of the class.
            auto& list = std::get<KeskMessageList>(room->value);
            if (list.elementClassHash() != info.elementClassHash) {
                list = KeskMessageList(info.elementClassHash);
            }
            break;
        }
    }
    return *room;
}

int KeskMessageBase::UnserializeBinary(const char* data, size_t size, KeskError* error) {
    if (data == nullptr && size != 0) {
        return KeskMessageCodec::ResultOf(
            FXErrorUtil::ErrorErrNo(IDX_HERE, kInvalidInput, "NULL parameter passed"), error);
    }
    KeskMessageBase parsed;
    KeskError err = KeskMessageCodec::ReadBinary(data, size, m_classHash, 1, 0, parsed);
    if (err.IsError()) {
        return KeskMessageCodec::ResultOf(err.Push(IDX_HERE), error);
    }
    *this = std::move(parsed);
    return KeskMessageCodec::ResultOf(KeskError(), error);
}

int KeskMessageBase::UnserializeBinary(BinaryBuffer& buffer, KeskError* error) {
    int result = UnserializeBinary(buffer.data(), buffer.remaining(), error);
    if (result == 0) {
        buffer.consume(buffer.remaining());
    }
    return result;
}
