/*
 * Keeps a message's fields in a table with one slot per field of its registered class, and
 * implements the typed access to them. Const getters check the addressing in debug builds, find
 * the slot through FindField and fall back to shared empty values, so a read changes nothing.
 * Writers go through StoredField, which allocates the table on first use, gives the slot the
 * wanted kind and returns it for filling. Comparison, emptiness and the list of names then ask
 * each slot whether it counts as set. A sub-object is held as a KeskMessageList of one element, so
 * it shares its storage type with lists of objects.
 */
#include "messages/KeskMessageBase.h"

#include <algorithm>
#include <cassert>

#include "messages/MessageRegistry.h"

namespace {

// What unset fields read as. Immutable, so shared by every thread.
const int64_t kZero = 0;
const std::vector<std::string> kEmptyTexts;
const std::vector<int64_t> kEmptyIntegers;

}  // namespace

const std::string KeskMessageBase::kNoText;

// ---------------------------------------------------------------- KeskMessageList

KeskMessageBase& KeskMessageList::add() {
    // The element is built from the class hash, which looks the class up in the registry.
    // Appending may move the elements already held, so references from earlier adds must not be
    // kept across it.
    m_items.emplace_back(m_elementClassHash);
    return m_items.back();
}

KeskMessageBase& KeskMessageList::add(const KeskMessageBase& element) {
    assert(element.getTagID() == m_elementClassHash);
    m_items.push_back(element);
    return m_items.back();
}

KeskMessageBase& KeskMessageList::add(KeskMessageBase&& element) {
    assert(element.getTagID() == m_elementClassHash);
    m_items.push_back(std::move(element));
    return m_items.back();
}

void KeskMessageList::swapItems(std::vector<KeskMessageBase>& items) {
    assert(std::all_of(items.begin(), items.end(), [this](const KeskMessageBase& item) {
        return item.getTagID() == m_elementClassHash;
    }));
    // Swapping the vectors moves no element: a reference taken earlier still names the same
    // element, which now belongs to items.
    m_items.swap(items);
}

void KeskMessageList::erase(size_t position) {
    assert(position < m_items.size());
    // The elements behind the erased one move down a place, so references and iterators from
    // position on no longer hold.
    m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(position));
}

bool KeskMessageList::operator==(const KeskMessageList& other) const {
    // Elements are compared in order. Two empty lists of different element classes are unequal
    // here, though messages holding them can still be equal, since an empty list counts as unset
    // there.
    return m_elementClassHash == other.m_elementClassHash && m_items == other.m_items;
}

// ---------------------------------------------------------------- fields

bool KeskMessageBase::Field::operator==(const Field& other) const {
    // number is the registry's, equal for equal indexes; markedSet only matters through IsSet.
    return kind == other.kind && value == other.value;
}

// ---------------------------------------------------------------- class

namespace {

void ClearValue(int64_t& value) { value = 0; }
// Emptying in place keeps the storage a text or vector already has, which is what StoredField
// wants. KeskMessageList must compile here too, because std::visit needs a call for each
// alternative, although StoredField never empties a list of objects this way.
template <class Container>
void ClearValue(Container& value) {
    value.clear();
}

}  // namespace

KeskMessageBase::KeskMessageBase(uint32_t classHash)
    : m_classHash(classHash), m_classInfo(MessageRegistry::Instance().FindByHash(classHash)) {
    assert(m_classInfo != nullptr && "message class not registered");
}

// In release builds an unregistered pair leaves a message of no class, with hash 0, whereas the
// constructor above keeps the hash it was given and has only the class description missing.
KeskMessageBase::KeskMessageBase(int module, int type) {
    m_classInfo = MessageRegistry::Instance().FindByModuleType(module, type);
    assert(m_classInfo != nullptr && "message class not registered");
    m_classHash = m_classInfo ? m_classInfo->hash : 0;
}

int KeskMessageBase::getModule() const { return m_classInfo ? m_classInfo->module : 0; }

int KeskMessageBase::getType() const { return m_classInfo ? m_classInfo->type : 0; }

std::string KeskMessageBase::getClassName() const {
    return m_classInfo ? m_classInfo->QualifiedName() : std::string();
}

#ifndef NDEBUG
// The checks run from the class to the field, because an index means something only within the
// right class. kAnyNumber lets getint64, which is given no number, pass the last one.
void KeskMessageBase::CheckField(uint32_t number, uint32_t index, KeskFieldKind kind,
                                 uint32_t classHash, uint32_t fieldHash) const {
    assert(classHash == m_classHash && "class hash does not name this message's class");
    assert(m_classInfo != nullptr);
    const KeskFieldInfo* field = m_classInfo->FieldByIndex(index);
    assert(field != nullptr && "no field at this index in the class");
    assert(field->hash == fieldHash && "field hash does not match the field at this index");
    assert(field->kind == kind && "field is of another kind");
    assert((number == kAnyNumber || field->number == number) && "field number does not match");
    (void)field;
}
#endif

// Reads the class description without a null check: StoredField allocates m_fields only after
// finding a slot, which needs a class, so a message with slots to walk has one.
const KeskFieldInfo& KeskMessageBase::SlotInfo(size_t slot) const {
    return *m_classInfo->slots[slot];
}

// The class of a field's sub-object or elements. The registry's answer wins over module and type,
// which are a fallback; 0 means that neither names a class.
uint32_t KeskMessageBase::ElementClassOf(uint32_t index, int module, int type) const {
    const KeskFieldInfo* field = m_classInfo ? m_classInfo->FieldByIndex(index) : nullptr;
    if (field != nullptr && field->elementClassHash != 0) {
        return field->elementClassHash;
    }
    // Only reachable in release builds for a field the registry does not know.
    const KeskClassInfo* element = MessageRegistry::Instance().FindByModuleType(module, type);
    return element ? element->hash : 0;
}

KeskMessageBase::Field& KeskMessageBase::StoredField(uint32_t number, uint32_t index,
                                                     KeskFieldKind kind) {
    const size_t slot = m_classInfo ? m_classInfo->SlotOf(index) : KeskClassInfo::kNoSlot;
    Field* stored = nullptr;
    if (slot != KeskClassInfo::kNoSlot) {
        if (m_fields.empty()) {
            // All slots are made at once, so a class of five fields gets five slots on its first
            // write, four of them still not stored. Growing the table later would move the slots
            // and break references the accessors have handed out.
            m_fields.resize(m_classInfo->slots.size());
        }
        stored = &m_fields[slot];
    } else {
        // Only reachable in release builds, where addressing is unchecked: a field its class
        // does not have has no slot, so what is written to it is dropped.
        static thread_local Field discarded;
        // The reset removes what the last stray write left, so this one also starts from a slot
        // not stored. A reference to the dropped field is therefore good only until the next such
        // access on the same thread.
        discarded = Field();
        stored = &discarded;
    }
    Field& field = *stored;
    // A field already stored with this kind keeps its value and its mark. That is what lets the
    // in-place accessors return the same list or sub-object on each call.
    if (field.stored && field.kind == kind) {
        field.number = number;
        return field;
    }
    // Must be worked out before stored and kind are overwritten below. A cleared Text slot asked
    // for as Text gives true and its string is reused; asked for as Bytes it gives false and gets
    // a new string, although both kinds hold a std::string.
    const bool keptRoom = !field.stored && field.kind == kind;
    field.stored = true;
    field.number = number;
    field.kind = kind;
    // A mark left by an earlier sub-object must not make the new, still empty one count as set.
    field.markedSet = false;
    // A slot not stored may hold room a decode left (see Field): a text or a list of its kind is
    // emptied and written into, so that a message decoded into again allocates nothing for a text
    // its caller sets. A sub-object's room is not kept: an empty holder is what says "unset" to
    // getObjectAccessor.
    if (keptRoom && kind != KeskFieldKind::Object && kind != KeskFieldKind::ListObject) {
        std::visit([](auto& value) { ClearValue(value); }, field.value);
        return field;
    }
    // The alternative put in the variant has to match kind, because the accessors call std::get by
    // kind and a mismatch would throw.
    switch (kind) {
        case KeskFieldKind::Int64:
            field.value = int64_t{0};
            break;
        case KeskFieldKind::Text:
        case KeskFieldKind::Bytes:
            field.value = std::string();
            break;
        case KeskFieldKind::ListInt64:
            field.value = std::vector<int64_t>();
            break;
        case KeskFieldKind::ListText:
            field.value = std::vector<std::string>();
            break;
        case KeskFieldKind::Object:
        case KeskFieldKind::ListObject:
            // The holder has no element class yet. The callers recognise it by its being empty and
            // give it the class, or replace it whole.
            field.value = KeskMessageList();
            break;
    }
    return field;
}

// ---------------------------------------------------------------- integers

int64_t KeskMessageBase::getint64(uint32_t index, uint32_t classHash, uint32_t fieldHash) const {
    CheckField(kAnyNumber, index, KeskFieldKind::Int64, classHash, fieldHash);
    const Field* field = FindField(index, KeskFieldKind::Int64);
    return field ? std::get<int64_t>(field->value) : 0;
}

const int64_t& KeskMessageBase::getint64ByRef(uint32_t number, uint32_t index,
                                              uint32_t classHash, uint32_t fieldHash) const {
    CheckField(number, index, KeskFieldKind::Int64, classHash, fieldHash);
    const Field* field = FindField(index, KeskFieldKind::Int64);
    // The shared zero is returned because a reference to a local 0 would dangle. A reference taken
    // while the field is unset stays on that zero and does not follow a later setint64.
    return field ? std::get<int64_t>(field->value) : kZero;
}

void KeskMessageBase::setint64(uint32_t number, uint32_t index, int64_t value,
                               uint32_t classHash, uint32_t fieldHash) {
    CheckField(number, index, KeskFieldKind::Int64, classHash, fieldHash);
    // Storing 0 still makes the field set, since an integer counts as set once stored. Only
    // clearing makes it unset again; the same holds for an empty text or empty bytes.
    StoredField(number, index, KeskFieldKind::Int64).value = value;
}

// ---------------------------------------------------------------- texts and bytes

std::string KeskMessageBase::getstring(uint32_t number, uint32_t index, uint32_t classHash,
                                       uint32_t fieldHash) const {
    // Returns a copy, which outlives later changes to the field, unlike the reference
    // getstringByRef gives.
    return getstringByRef(number, index, classHash, fieldHash);
}

const std::string& KeskMessageBase::getstringByRef(uint32_t number, uint32_t index,
                                                   uint32_t classHash, uint32_t fieldHash) const {
    CheckField(number, index, KeskFieldKind::Text, classHash, fieldHash);
    const Field* field = FindField(index, KeskFieldKind::Text);
    return field ? std::get<std::string>(field->value) : kNoText;
}

void KeskMessageBase::setstring(uint32_t number, uint32_t index, std::string_view value,
                                uint32_t classHash, uint32_t fieldHash) {
    CheckField(number, index, KeskFieldKind::Text, classHash, fieldHash);
    // StoredField may return the old text, and assign replaces it whole while reusing its storage
    // where it fits.
    std::get<std::string>(StoredField(number, index, KeskFieldKind::Text).value).assign(value);
}

const std::string& KeskMessageBase::getbytes(uint32_t number, uint32_t index, uint32_t classHash,
                                             uint32_t fieldHash) const {
    CheckField(number, index, KeskFieldKind::Bytes, classHash, fieldHash);
    // A field stored as Text is not found here, even though it also holds a std::string: the kind
    // has to match.
    const Field* field = FindField(index, KeskFieldKind::Bytes);
    return field ? std::get<std::string>(field->value) : kNoText;
}

void KeskMessageBase::setbytes(uint32_t number, uint32_t index, std::string_view value,
                               uint32_t classHash, uint32_t fieldHash) {
    CheckField(number, index, KeskFieldKind::Bytes, classHash, fieldHash);
    std::get<std::string>(StoredField(number, index, KeskFieldKind::Bytes).value).assign(value);
}

// ---------------------------------------------------------------- sub-objects

const KeskMessageBase& KeskMessageBase::getObjectAccessor(uint32_t number, uint32_t index,
                                                          int module, int type,
                                                          uint32_t classHash,
                                                          uint32_t fieldHash) const {
    CheckField(number, index, KeskFieldKind::Object, classHash, fieldHash);
    const Field* field = FindField(index, KeskFieldKind::Object);
    if (field != nullptr) {
        // A stored sub-object field has exactly one element, put there by the writing accessors,
        // so index 0 needs no check.
        return std::get<KeskMessageList>(field->value)[0];
    }
    // One immutable empty object per class, made on first use and kept for the process.
    static const std::map<uint32_t, KeskMessageBase>* const empties = [] {
        // Filled with every registered class in one go and not changed afterwards. The
        // initialisation of a static local runs once even when threads race for it, so later reads
        // need no lock.
        auto* all = new std::map<uint32_t, KeskMessageBase>();
        for (const KeskClassInfo& info : MessageRegistry::Instance().Classes()) {
            all->emplace(info.hash, KeskMessageBase(info.hash));
        }
        return all;
    }();
    // Stands in when neither the registry nor module and type lead to a known class: an empty
    // message with class hash 0.
    static const KeskMessageBase kNoClass;
    auto empty = empties->find(ElementClassOf(index, module, type));
    return empty != empties->end() ? empty->second : kNoClass;
}

KeskMessageBase& KeskMessageBase::getObjectAccessor(bool create, bool markSet, uint32_t number,
                                                    uint32_t index, int module, int type,
                                                    uint32_t classHash, uint32_t fieldHash) {
    (void)create;  // a stored object always backs the reference; see the header
    CheckField(number, index, KeskFieldKind::Object, classHash, fieldHash);
    Field& field = StoredField(number, index, KeskFieldKind::Object);
    auto& holder = std::get<KeskMessageList>(field.value);
    // The element has to be added before anything asks whether the field is set, because
    // Field::IsSet looks at element 0 of a stored sub-object without checking that it is there.
    if (holder.empty()) {
        holder = KeskMessageList(ElementClassOf(index, module, type));
        holder.add();
    }
    // The mark only accumulates: a later call without markSet leaves a marked field marked, and
    // clearField takes the mark away.
    field.markedSet = field.markedSet || markSet;
    return holder[0];
}

void KeskMessageBase::setObjectAccessor(uint32_t number, uint32_t index,
                                        const KeskMessageBase& source, uint32_t classHash,
                                        uint32_t fieldHash) {
    CheckField(number, index, KeskFieldKind::Object, classHash, fieldHash);
    assert((m_classInfo == nullptr || m_classInfo->FieldByIndex(index) == nullptr ||
            m_classInfo->FieldByIndex(index)->elementClassHash == source.getTagID()) &&
           "sub-object of another class");
    // Copy first: source may be this field's own object or one inside it.
    KeskMessageList holder(source.getTagID());
    holder.add(source);
    Field& field = StoredField(number, index, KeskFieldKind::Object);
    field.value = std::move(holder);
    // With the mark, a copy of an empty source still counts as set; without it the field would
    // read as unset.
    field.markedSet = true;
}

// ---------------------------------------------------------------- lists

const KeskMessageList& KeskMessageBase::getlistobject(uint32_t number, uint32_t index,
                                                      uint32_t classHash,
                                                      uint32_t fieldHash) const {
    CheckField(number, index, KeskFieldKind::ListObject, classHash, fieldHash);
    const Field* field = FindField(index, KeskFieldKind::ListObject);
    // This shared list has element class 0, so elementClassHash() of an unset list read here does
    // not tell the field's class. The writing overload below fills it in.
    static const KeskMessageList kEmptyList;
    return field ? std::get<KeskMessageList>(field->value) : kEmptyList;
}

const std::vector<std::string>& KeskMessageBase::getliststring(uint32_t number, uint32_t index,
                                                               uint32_t classHash,
                                                               uint32_t fieldHash) const {
    CheckField(number, index, KeskFieldKind::ListText, classHash, fieldHash);
    const Field* field = FindField(index, KeskFieldKind::ListText);
    return field ? std::get<std::vector<std::string>>(field->value) : kEmptyTexts;
}

const std::vector<int64_t>& KeskMessageBase::getlistint64(uint32_t number, uint32_t index,
                                                          uint32_t classHash,
                                                          uint32_t fieldHash) const {
    CheckField(number, index, KeskFieldKind::ListInt64, classHash, fieldHash);
    const Field* field = FindField(index, KeskFieldKind::ListInt64);
    return field ? std::get<std::vector<int64_t>>(field->value) : kEmptyIntegers;
}

KeskMessageList& KeskMessageBase::getlistobject(uint32_t number, uint32_t index, bool create,
                                                uint32_t classHash, uint32_t fieldHash) {
    (void)create;  // an empty list reads as unset; see the header
    CheckField(number, index, KeskFieldKind::ListObject, classHash, fieldHash);
    Field& field = StoredField(number, index, KeskFieldKind::ListObject);
    auto& list = std::get<KeskMessageList>(field.value);
    // True for a list StoredField has just made. A list emptied by its caller keeps its class and
    // is left alone. The class comes from the registry, as there is no module or type to fall back
    // on.
    if (list.empty() && list.elementClassHash() == 0) {
        list = KeskMessageList(ElementClassOf(index, 0, 0));
    }
    return list;
}

std::vector<std::string>& KeskMessageBase::getliststring(uint32_t number, uint32_t index,
                                                         bool create, uint32_t classHash,
                                                         uint32_t fieldHash) {
    (void)create;
    CheckField(number, index, KeskFieldKind::ListText, classHash, fieldHash);
    // The slot is stored from here on, but an empty list still reads as unset, so asking for the
    // list without adding to it does not show.
    return std::get<std::vector<std::string>>(
        StoredField(number, index, KeskFieldKind::ListText).value);
}

std::vector<int64_t>& KeskMessageBase::getlistint64(uint32_t number, uint32_t index, bool create,
                                                    uint32_t classHash, uint32_t fieldHash) {
    (void)create;
    CheckField(number, index, KeskFieldKind::ListInt64, classHash, fieldHash);
    return std::get<std::vector<int64_t>>(
        StoredField(number, index, KeskFieldKind::ListInt64).value);
}

// ---------------------------------------------------------------- any field

bool KeskMessageBase::isSet(uint32_t number) const {
    // Slots are in index order, not number order, so the number has to be searched for. stored is
    // tested first because a cleared slot keeps its old number and an unused one has 0.
    for (const Field& field : m_fields) {
        if (field.stored && field.number == number) {
            return field.IsSet();
        }
    }
    return false;
}

bool KeskMessageBase::isSet(uint32_t number, uint32_t classHash, uint32_t fieldHash) const {
#ifndef NDEBUG
    assert(classHash == m_classHash && "class hash does not name this message's class");
    const KeskFieldInfo* info = m_classInfo ? m_classInfo->FieldByNumber(number) : nullptr;
    assert(info != nullptr && info->hash == fieldHash && "no such field in the class");
    (void)info;
#else
    (void)classHash, (void)fieldHash;
#endif
    return isSet(number);
}

bool KeskMessageBase::isSetAt(uint32_t number, uint32_t index, KeskFieldKind kind,
                              uint32_t classHash, uint32_t fieldHash) const {
    CheckField(number, index, kind, classHash, fieldHash);
    const Field* field = FindField(index, kind);
    // FindField alone is not enough: a list or an unmarked sub-object can be stored and still be
    // empty, which counts as unset.
    return field != nullptr && field->IsSet();
}

void KeskMessageBase::clearField(uint32_t number, uint32_t index, uint32_t classHash,
                                 uint32_t fieldHash) {
#ifndef NDEBUG
    assert(classHash == m_classHash && "class hash does not name this message's class");
    const KeskFieldInfo* info = m_classInfo ? m_classInfo->FieldByIndex(index) : nullptr;
    assert(info != nullptr && info->number == number && info->hash == fieldHash &&
           "no such field in the class");
    (void)info;
#else
    (void)number, (void)classHash, (void)fieldHash;
#endif
    // A message that never stored a field has no slots, so the table's emptiness is tested before
    // a slot number is used to index it.
    const size_t slot = m_classInfo && !m_fields.empty() ? m_classInfo->SlotOf(index)
                                                         : KeskClassInfo::kNoSlot;
    if (slot == KeskClassInfo::kNoSlot) return;
    // The value stays in the slot as room, as a decode leaves an unset slot's (see Field): a field
    // cleared from a message decoded into again, every time (a file's change time taken out of its
    // item's metadata), is decoded into that room next time instead of being built anew.
    Field& field = m_fields[slot];
    field.stored = false;
    field.markedSet = false;
}

// Stops at the first set field with another number. With only field 3 set, asking for 3 gives
// true; with 3 and 7 set it gives false, and so does a message with nothing set.
bool KeskMessageBase::isOnlySet(uint32_t number) const {
    bool isSet = false;
    for (const Field& field : m_fields) {
        if (!field.IsSet()) continue;
        if (field.number != number) return false;
        isSet = true;
    }
    return isSet;
}

// Recursive through Field::IsSet: an unmarked sub-object is asked whether it is empty in turn, so
// a tree of untouched sub-objects still makes an empty message.
bool KeskMessageBase::empty() const {
    for (const Field& field : m_fields) {
        if (field.IsSet()) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> KeskMessageBase::getSetFieldNames() const {
    std::vector<std::string> names;
    for (size_t slot = 0; slot < m_fields.size(); ++slot) {
        if (m_fields[slot].IsSet()) {
            names.push_back(SlotInfo(slot).name);
        }
    }
    return names;
}

bool KeskMessageBase::operator==(const KeskMessageBase& other) const {
    if (m_classHash != other.m_classHash) {
        return false;
    }
    // Compare only set fields: an empty list or an empty unmarked object equals an absent field.
    // Messages of one class have the same slots; either may have none allocated yet.
    const size_t slots = std::max(m_fields.size(), other.m_fields.size());
    for (size_t slot = 0; slot < slots; ++slot) {
        const bool mineSet = slot < m_fields.size() && m_fields[slot].IsSet();
        const bool theirsSet = slot < other.m_fields.size() && other.m_fields[slot].IsSet();
        // Values are compared only where both sides are set, so storage left in a cleared slot has
        // no effect. A marked sub-object equals an unmarked one that is set and has the same
        // contents.
        if (mineSet != theirsSet || (mineSet && !(m_fields[slot] == other.m_fields[slot]))) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- enumerations

std::string KeskMessageBase::getEnumString(int module, std::string_view enumName, int64_t value) {
    struct EnumValue {
        int module;
        std::string_view enumName;
        int64_t value;
        const char* name;
    };
    static constexpr EnumValue kValues[] = {
        {48, "DbViewType", 0, "FS"},
        {48, "DbViewType", 1, "EXTENT"},
        {48, "DbViewType", 3, "TABLE"},
        {48, "DbViewType", 4, "COMMON"},
    };
    // All three parts must match: 48, "DbViewType" and 3 give "TABLE", while 2 has no entry and
    // comes back as "2".
    for (const EnumValue& entry : kValues) {
        if (entry.module == module && entry.enumName == enumName && entry.value == value) {
            return entry.name;
        }
    }
    return std::to_string(value);
}

// ---------------------------------------------------------------- BinaryBuffer

void BinaryBuffer::SetReadBuffer(const char* data, size_t size, bool borrow) {
    m_position = 0;
    // A null pointer makes an empty window whatever size says, so remaining() is 0 and there is
    // nothing to read.
    if (data == nullptr) {
        size = 0;
    }
    if (borrow) {
        m_copy.clear();
        m_data = data;
    } else {
        // A std::string may not be assigned from a null pointer, even with length 0, hence the
        // empty literal.
        m_copy.assign(data ? data : "", size);
        // Taken after the assignment, which may have moved the copy to new storage.
        m_data = m_copy.data();
    }
    m_size = size;
}
