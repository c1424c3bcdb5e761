// KeskMessageBase is the one generic message every request, reply, property record and response
// item is made of. A message has a class (module, type, and a 32-bit class hash whose top byte is
// the module) and holds fields by storage index. A field holds a 64-bit integer, a text, bytes, a
// sub-object, or a list of integers, texts or sub-objects. The classes and their fields (number,
// index, hash, kind, name) are described once, in MessageRegistry; the typed classes
// (databrowse::BrowseRequest, Indexing::StreamInfo, ...) are thin wrappers that only fix the class.
//
// Addressing: every accessor takes the field's number and/or storage index, and, as its last two
// arguments, the class hash and the field hash. Debug builds check these against the registry; a
// mismatch is a programming error and asserts.
//
// Unset fields read as 0, an empty text, an empty sub-object, an empty list. A list counts as set
// when it holds at least one element; a sub-object counts as set when it was set (setObjectAccessor,
// or getObjectAccessor asked to mark it) or when any of its own fields is set.
//
// Two forms on the wire: readable XML (serialize/unserialize) and a compact tagged binary form
// (SerializeBinary/UnserializeBinary), used inside action logs. Both readers check everything they
// read; a refused input leaves the message unchanged.
//
// Ownership: a message owns its fields and sub-objects; copies are deep and independent. References
// returned by the accessors stay valid until that field is cleared or replaced, or the message is
// assigned to or destroyed. Thread rules: none inside; one thread writes a message at a time, and
// const access from several threads is safe while nobody writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/KeskError.h"

class KeskMessageBase;
class BinaryBuffer;
class KeskFile;
struct KeskClassInfo;
struct KeskFieldInfo;

// What a field holds. The numeric values are part of the binary form: never renumber.
enum class KeskFieldKind : uint8_t {
    Int64 = 1,
    Text = 2,
    Bytes = 3,
    Object = 4,
    ListInt64 = 5,
    ListText = 6,
    ListObject = 7,
};

// A list of sub-objects, all of one class (the element class the registry gives the field).
// Its members are defined below KeskMessageBase, which they need complete.
class KeskMessageList {
public:
    using iterator = std::vector<KeskMessageBase>::iterator;
    using const_iterator = std::vector<KeskMessageBase>::const_iterator;

    explicit KeskMessageList(uint32_t elementClassHash = 0);

    size_t size() const;
    bool empty() const;
    // REQUIRES: position < size().
    KeskMessageBase& operator[](size_t position);
    const KeskMessageBase& operator[](size_t position) const;

    // Appends an empty element of the list's class and returns it for filling.
    KeskMessageBase& add();
    // Appends a copy of element, or element itself when it is given to keep.
    // REQUIRES: element is of the list's class.
    KeskMessageBase& add(const KeskMessageBase& element);
    KeskMessageBase& add(KeskMessageBase&& element);
    // REQUIRES: position < size().
    void erase(size_t position);
    void clear();

    uint32_t elementClassHash() const { return m_elementClassHash; }

    // Exchanges the elements with items: a reader hands decoded elements out, and takes spent
    // ones back as room for the next decode, without copying either.
    // REQUIRES: every element of items is of the list's class.
    void swapItems(std::vector<KeskMessageBase>& items);

    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;

    bool operator==(const KeskMessageList& other) const;

private:
    friend class KeskMessageCodec;

    // The binary reader decodes into the elements a list already holds, so that their fields
    // keep their storage: the element at position, appended when the list is shorter.
    KeskMessageBase& reuseOrAdd(size_t position);
    // Drops the elements from position count on.
    void truncate(size_t count);

    uint32_t m_elementClassHash;
    std::vector<KeskMessageBase> m_items;
};

class KeskMessageBase {
public:
    // A message of no class yet; unserialize and UnserializeBinary give it the class they read.
    KeskMessageBase() = default;
    // A message of the registered class with this hash. REQUIRES: the class is registered.
    explicit KeskMessageBase(uint32_t classHash);
    // A message of the registered class (module, type). REQUIRES: the class is registered.
    KeskMessageBase(int module, int type);

    KeskMessageBase(const KeskMessageBase&) = default;
    KeskMessageBase(KeskMessageBase&&) noexcept = default;
    KeskMessageBase& operator=(const KeskMessageBase&) = default;
    KeskMessageBase& operator=(KeskMessageBase&&) noexcept = default;
    // Virtual: the factory hands out typed messages through base pointers.
    virtual ~KeskMessageBase() = default;

    // ---- class ----
    // The class hash (0 for a message of no class).
    uint32_t getTagID() const { return m_classHash; }
    int getModule() const;
    int getType() const;
    // "namespace::Name" of the class, or "" for a message of no class.
    std::string getClassName() const;
    // The registry's description of the class; null for a message of no class.
    const KeskClassInfo* getClassInfo() const { return m_classInfo; }

    // ---- integers ----
    // The integer at index; 0 when unset.
    int64_t getint64(uint32_t index, uint32_t classHash, uint32_t fieldHash) const;
    const int64_t& getint64ByRef(uint32_t number, uint32_t index, uint32_t classHash,
                                 uint32_t fieldHash) const;
    void setint64(uint32_t number, uint32_t index, int64_t value, uint32_t classHash,
                  uint32_t fieldHash);

    // ---- texts and bytes ----
    // The text; "" when unset.
    std::string getstring(uint32_t number, uint32_t index, uint32_t classHash,
                          uint32_t fieldHash) const;
    const std::string& getstringByRef(uint32_t number, uint32_t index, uint32_t classHash,
                                      uint32_t fieldHash) const;
    void setstring(uint32_t number, uint32_t index, std::string_view value, uint32_t classHash,
                   uint32_t fieldHash);
    // Bytes are any octets, kept exactly; "" when unset.
    const std::string& getbytes(uint32_t number, uint32_t index, uint32_t classHash,
                                uint32_t fieldHash) const;
    void setbytes(uint32_t number, uint32_t index, std::string_view value, uint32_t classHash,
                  uint32_t fieldHash);

    // ---- sub-objects ----
    // Reading: the sub-object, or an empty object of class (module, type) when unset. Never
    // changes this message.
    const KeskMessageBase& getObjectAccessor(uint32_t number, uint32_t index, int module, int type,
                                             uint32_t classHash, uint32_t fieldHash) const;
    // Writing in place: the stored sub-object, made empty when the field was unset, for editing.
    // create: a stored object always backs the reference (an empty unmarked sub-object reads as
    // unset, so creating one is invisible); the flag is taken for the callers' shape.
    // markSet: the field counts as set from now on, even while the sub-object stays empty;
    // without it the field counts as set once one of the sub-object's fields is set.
    KeskMessageBase& getObjectAccessor(bool create, bool markSet, uint32_t number, uint32_t index,
                                       int module, int type, uint32_t classHash, uint32_t fieldHash);
    // The field holds a copy of source and counts as set. REQUIRES: source is of the field's class.
    void setObjectAccessor(uint32_t number, uint32_t index, const KeskMessageBase& source,
                           uint32_t classHash, uint32_t fieldHash);

    // ---- lists ----
    // Reading: the list, empty when unset.
    const KeskMessageList& getlistobject(uint32_t number, uint32_t index, uint32_t classHash,
                                         uint32_t fieldHash) const;
    const std::vector<std::string>& getliststring(uint32_t number, uint32_t index,
                                                  uint32_t classHash, uint32_t fieldHash) const;
    const std::vector<int64_t>& getlistint64(uint32_t number, uint32_t index, uint32_t classHash,
                                             uint32_t fieldHash) const;
    // Writing in place: the stored list, for adding, erasing, clearing. An empty list reads as
    // unset, so the create flag has no visible effect; it is taken for the callers' shape.
    KeskMessageList& getlistobject(uint32_t number, uint32_t index, bool create,
                                   uint32_t classHash, uint32_t fieldHash);
    std::vector<std::string>& getliststring(uint32_t number, uint32_t index, bool create,
                                            uint32_t classHash, uint32_t fieldHash);
    std::vector<int64_t>& getlistint64(uint32_t number, uint32_t index, bool create,
                                       uint32_t classHash, uint32_t fieldHash);

    // ---- any field ----
    // Whether the field with this number is set.
    bool isSet(uint32_t number) const;
    bool isSet(uint32_t number, uint32_t classHash, uint32_t fieldHash) const;
    // Whether the field at index is set: its slot is found without a search, as the getters find
    // theirs. The typed has() asks this way.
    bool isSetAt(uint32_t number, uint32_t index, KeskFieldKind kind, uint32_t classHash,
                 uint32_t fieldHash) const;
    // Whether the field with this number is set and no other field is.
    bool isOnlySet(uint32_t number) const;
    // Makes the field unset.
    void clearField(uint32_t number, uint32_t index, uint32_t classHash, uint32_t fieldHash);
    // Makes every field unset; the class stays.
    void clearAll() { m_fields.clear(); }
    // No field set.
    bool empty() const;
    // The registry names of the set fields, in index order (for "is this the only field set").
    std::vector<std::string> getSetFieldNames() const;

    // The name of value in the enumeration enumName of module (e.g. 0x30, "DbViewType"); the
    // value in decimal when the enumeration or the value is unknown.
    static std::string getEnumString(int module, std::string_view enumName, int64_t value);

    // ---- text form (XML) ----
    // Writes the message as XML: one element per class, a child per set field named after the
    // field, sub-objects nested, lists as repeated children; fields in index order, so equal
    // messages give equal texts. indent: one element per line, indented; else one line.
    // Returns 0, or non-zero (with *error filled when given) for a message that cannot be written.
    int serialize(std::string& out, bool indent, KeskError* error = nullptr) const;
    // Fills this message from XML. A message of no class takes the class of the root element;
    // otherwise the root must name this message's class. Unknown classes or fields, bad numbers
    // and malformed XML are refused with 22; on any failure the message is left unchanged.
    int unserialize(const std::string& text, KeskError* error = nullptr);
    // File forms of the above. writeXmlToFile replaces the file atomically (a temporary file beside
    // it, flushed to disk, then renamed), so a reader sees the old or the new content, never half.
    int readXmlFromFile(const std::string& path, KeskError* error = nullptr);
    // Reads the rest of an open file, at most maxBytes of it (more is refused with 27).
    // REQUIRES: file is open for reading (null gives 22).
    int readXmlFromFile(KeskFile* file, KeskError* error = nullptr, uint64_t maxBytes = UINT64_MAX);
    int writeXmlToFile(const std::string& path, KeskError* error = nullptr) const;
    // One line for logs: the compact XML form.
    std::string AsString() const;

    // ---- binary form ----
    // Appends the binary form to out: class hash, then per set field: index, kind and a
    // length-prefixed payload; sub-objects nested the same way. Returns 0.
    int SerializeBinary(std::string& out) const;
    // The binary form in two steps, for a caller that writes a message once and changes one field
    // of it later: SerializeBinaryLeavingOut appends the form without the bytes of the set field
    // number, and hole is where they belong; SerializeBinaryField appends the bytes of that field
    // as it stands then. The field's bytes put at hole give SerializeBinary's form, as long as no
    // other field changed and the field stays set. Both answer false, and append nothing, when the
    // field is not set.
    bool SerializeBinaryLeavingOut(uint32_t number, std::string& out, size_t& hole) const;
    bool SerializeBinaryField(uint32_t number, std::string& out) const;
    // Fills this message from exactly size bytes of binary form. Every length and count is
    // checked against what remains; nesting deeper than kMaxNestingDepth, unknown classes or
    // fields, wrong kinds and truncated or trailing bytes are refused with 22; on any failure the
    // message is left unchanged. A message of no class takes the class it reads; otherwise the
    // class must match.
    int UnserializeBinary(const char* data, size_t size, KeskError* error = nullptr);
    // Reads the rest of buffer as one message (and consumes it on success).
    int UnserializeBinary(BinaryBuffer& buffer, KeskError* error = nullptr);

    static constexpr int kMaxNestingDepth = 64;
    // What an unset text or bytes field reads as.
    static const std::string kNoText;

    // Deep comparison: same class, and the same set fields with the same values.
    bool operator==(const KeskMessageBase& other) const;

private:
    struct Field {
        uint32_t number = 0;
        KeskFieldKind kind = KeskFieldKind::Int64;
        // The slot holds a value; a slot not stored reads as unset. Its value is then nothing or
        // room a binary decode kept (KeskMessageCodec::ReadBinary), never read: every access asks
        // stored first.
        bool stored = false;
        bool markedSet = false;  // sub-objects only: set even while empty
        // Int64: int64_t; Text, Bytes: string; ListInt64: vector<int64_t>;
        // ListText: vector<string>; Object: a one-element KeskMessageList; ListObject: the list.
        std::variant<int64_t, std::string, std::vector<int64_t>, std::vector<std::string>,
                     KeskMessageList>
            value;

        bool IsSet() const;
        bool operator==(const Field& other) const;
    };

    friend class KeskMessageCodec;
    // The typed reads (KeskTypedMessage.h) find a field's slot inline, as FindField does.
    template <class Cls, class Self>
    friend class KeskReadAccess;

    // Debug builds: asserts that (classHash, index, fieldHash, kind, number) name one registered
    // field of this message's class. number may be kAnyNumber for index-only addressing. Release
    // builds check nothing, and every field access would pay for the call.
    static constexpr uint32_t kAnyNumber = 0xFFFFFFFFu;
#ifdef NDEBUG
    void CheckField(uint32_t, uint32_t, KeskFieldKind, uint32_t, uint32_t) const {}
#else
    void CheckField(uint32_t number, uint32_t index, KeskFieldKind kind, uint32_t classHash,
                    uint32_t fieldHash) const;
#endif
    // The stored field at index when it holds kind; null otherwise. Every read of a field goes
    // through it, and a call would cost as much as the step: it is defined inline in
    // MessageRegistry.h, beside the slot table it reads.
    const Field* FindField(uint32_t index, KeskFieldKind kind) const;
    // The stored field at index, made with an empty value of kind when absent (or when it held
    // another kind).
    Field& StoredField(uint32_t number, uint32_t index, KeskFieldKind kind);
    // The field description of a slot. REQUIRES: slot < m_fields.size().
    const KeskFieldInfo& SlotInfo(size_t slot) const;
    uint32_t ElementClassOf(uint32_t index, int module, int type) const;

    uint32_t m_classHash = 0;
    const KeskClassInfo* m_classInfo = nullptr;
    // One slot per field of the class, in storage-index order (KeskClassInfo::slots), allocated
    // whole when the first field is stored: a message costs one allocation, not one per field.
    // Never resized after that, so a reference to a field stays valid while other fields are set.
    std::vector<Field> m_fields;
};

// Every walk over a message's fields (the binary writer's, comparisons, has()) asks each slot this.
inline bool KeskMessageBase::Field::IsSet() const {
    if (!stored) {
        return false;
    }
    switch (kind) {
        case KeskFieldKind::Int64:
        case KeskFieldKind::Text:
        case KeskFieldKind::Bytes:
            return true;
        case KeskFieldKind::ListInt64:
            return !std::get<std::vector<int64_t>>(value).empty();
        case KeskFieldKind::ListText:
            return !std::get<std::vector<std::string>>(value).empty();
        case KeskFieldKind::ListObject:
            return !std::get<KeskMessageList>(value).empty();
        case KeskFieldKind::Object:
            return markedSet || !std::get<KeskMessageList>(value)[0].empty();
    }
    return false;
}

inline KeskMessageList::KeskMessageList(uint32_t elementClassHash)
    : m_elementClassHash(elementClassHash) {}
inline size_t KeskMessageList::size() const { return m_items.size(); }
inline bool KeskMessageList::empty() const { return m_items.empty(); }
inline KeskMessageBase& KeskMessageList::operator[](size_t position) { return m_items[position]; }
inline const KeskMessageBase& KeskMessageList::operator[](size_t position) const {
    return m_items[position];
}
inline void KeskMessageList::clear() { m_items.clear(); }
inline KeskMessageList::iterator KeskMessageList::begin() { return m_items.begin(); }
inline KeskMessageList::iterator KeskMessageList::end() { return m_items.end(); }
inline KeskMessageList::const_iterator KeskMessageList::begin() const { return m_items.begin(); }
inline KeskMessageList::const_iterator KeskMessageList::end() const { return m_items.end(); }
// A decode asks these for every sub-object it reads, nearly always of a list that holds the element
// already and no more: inline, that answer costs a compare rather than a call.
inline KeskMessageBase& KeskMessageList::reuseOrAdd(size_t position) {
    return position < m_items.size() ? m_items[position] : add();
}
inline void KeskMessageList::truncate(size_t count) {
    if (count < m_items.size()) {
        m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(count), m_items.end());
    }
}

// A read window over bytes for UnserializeBinary.
class BinaryBuffer {
public:
    BinaryBuffer() = default;
    // borrow: refer to data, which must outlive the reads; otherwise keep a copy.
    void SetReadBuffer(const char* data, size_t size, bool borrow);
    const char* data() const { return m_data + m_position; }
    size_t remaining() const { return m_size - m_position; }
    void consume(size_t count) { m_position += count <= remaining() ? count : remaining(); }

private:
    std::string m_copy;
    const char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_position = 0;
};
