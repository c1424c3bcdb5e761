// KeskBinaryWriter writes a message of class Cls in its binary form, the bytes SerializeBinary
// appends for the same message, straight from values, field by field, without building the
// message: a writer of many messages of one shape (an agent's item commands) then pays for the
// bytes alone, not for building and freeing a message per item.
//
//   {
//       KeskBinaryWriter<Indexing::IdxCommand> command(out);
//       command.set(Indexing::IdxCommand::kCommandType, 0);
//       KeskBinaryWriter<Indexing::IdxItem> item = command.edit(Indexing::IdxCommand::kItem);
//       item.edit(Indexing::IdxItem::kFsItem).set(Indexing::FSItem::kPath, "/a");
//   }  // out holds the command's whole form
//
// The fields are given through the typed descriptors in storage-index order, each at most once,
// as the binary form orders them; debug builds assert it (the message's own setters take any order,
// so a filler shared with them sets its fields in index order). A sub-object is written through the
// writer edit returns, while that lives; its parent takes no field meanwhile. An edited sub-object
// counts as set even when nothing is written into it, as a message's edit marks it. A writer ends
// its message when it is destroyed, putting the field count (and a sub-object's length) in place:
// out holds the whole form only then.
//
// KeskBinaryElements gathers the elements of a list of sub-objects in their binary form, one by
// one, for a list field written later (an action-log batch of commands).
//
// A writer borrows out, which must outlive it. No state beyond that; one thread at a time.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "messages/KeskBinaryForm.h"
#include "messages/KeskMessageBase.h"
#include "messages/KeskTypedMessage.h"

// The elements of a list of sub-objects of class Element, each a message's binary form behind its
// length, as a list field holds them. Kept from batch to batch, it keeps its storage.
template <class Element>
class KeskBinaryElements {
public:
    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    void clear() {
        m_bytes.clear();
        m_count = 0;
    }

    // Appends the form of message. REQUIRES: message is of class Element.
    void add(const KeskMessageBase& message) {
        assert(message.getTagID() == Element::kClassHash);
        add([&message](std::string& out) { message.SerializeBinary(out); });
    }
    // Appends the element write(std::string& out) appends to out: the binary form of one message of
    // class Element (a KeskBinaryWriter<Element>'s, or SerializeBinary's).
    template <class Write>
    void add(Write&& write) {
        const size_t start = KeskBinaryForm::BeginLengthPrefixed(m_bytes);
        write(m_bytes);
        KeskBinaryForm::EndLengthPrefixed(m_bytes, start);
        ++m_count;
    }

    // The elements' bytes: the payload of a list field holding them.
    const std::string& bytes() const { return m_bytes; }

private:
    std::string m_bytes;
    size_t m_count = 0;
};

template <class Cls>
class KeskBinaryWriter {
public:
    // Begins a message of class Cls at the end of out.
    explicit KeskBinaryWriter(std::string& out) : m_out(out) { Begin(); }
    ~KeskBinaryWriter() {
        KeskBinaryForm::EndVarintBefore(m_out, m_countStart, m_fieldCount);
        if (m_lengthStart != kNotNested) KeskBinaryForm::EndLengthPrefixed(m_out, m_lengthStart);
    }
    KeskBinaryWriter(const KeskBinaryWriter&) = delete;
    KeskBinaryWriter& operator=(const KeskBinaryWriter&) = delete;

    void set(const KeskIntField<Cls>& f, int64_t value) {
        char head[kLongestHead + KeskBinaryForm::kIntegerSize];
        size_t size = Head(f.index, KeskFieldKind::Int64, KeskBinaryForm::kIntegerSize, head);
        size += KeskBinaryForm::EncodeFixed(static_cast<uint64_t>(value), KeskBinaryForm::kIntegerSize, head + size);
        m_out.append(head, size);
    }
    void set(const KeskTextField<Cls>& f, std::string_view value) { SetOctets(f.index, KeskFieldKind::Text, value); }
    void set(const KeskBytesField<Cls>& f, std::string_view value) { SetOctets(f.index, KeskFieldKind::Bytes, value); }
    // The list holds the elements; an empty list is unset, so nothing is written for it.
    template <class Element>
    void set(const KeskObjectListField<Cls, Element>& f, const KeskBinaryElements<Element>& elements) {
        if (elements.empty()) return;
        SetOctets(f.index, KeskFieldKind::ListObject, elements.bytes());
    }

    // The writer of the sub-object, which counts as set from now on.
    template <class Element>
    KeskBinaryWriter<Element> edit(const KeskObjectField<Cls, Element>& f) {
        char head[kLongestHead];
        // The sub-object's length is put in place when its writer ends.
        m_out.append(head, Head(f.index, KeskFieldKind::Object, std::nullopt, head));
        return KeskBinaryWriter<Element>(m_out, KeskBinaryForm::BeginLengthPrefixed(m_out));
    }

private:
    template <class Other>
    friend class KeskBinaryWriter;

    static constexpr size_t kNotNested = 0;  // a sub-object's bytes never begin at out's first byte
    static constexpr size_t kLongestHead = 2 * KeskBinaryForm::kLongestVarint + 1;

    // A sub-object of another writer: its bytes begin at lengthStart, behind the byte kept for its length.
    KeskBinaryWriter(std::string& out, size_t lengthStart) : m_out(out), m_lengthStart(lengthStart) { Begin(); }

    void Begin() { m_countStart = KeskBinaryForm::BeginMessage(m_out, Cls::kClassHash); }

    // A field's index, kind and (unless it is put in place later) payload length; returns its size.
    size_t Head(uint32_t index, KeskFieldKind kind, std::optional<size_t> length, char* head) {
        assert(static_cast<int64_t>(index) > m_lastIndex && "fields in storage-index order, each once");
        m_lastIndex = index;
        ++m_fieldCount;
        size_t size = KeskBinaryForm::EncodeFieldStart(index, static_cast<uint8_t>(kind), head);
        if (length) size += KeskBinaryForm::EncodeVarint(*length, head + size);
        return size;
    }

    void SetOctets(uint32_t index, KeskFieldKind kind, std::string_view value) {
        char head[kLongestHead];
        m_out.append(head, Head(index, kind, value.size(), head));
        m_out.append(value);
    }

    std::string& m_out;
    size_t m_lengthStart = kNotNested;
    size_t m_countStart = 0;
    uint64_t m_fieldCount = 0;
    int64_t m_lastIndex = -1;
};
