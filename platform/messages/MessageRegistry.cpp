/*
 * Turns the entries of MessageClasses.def into run-time descriptions of message classes and their
 * fields, and finds or creates messages from them. The first call of Instance() builds the table:
 * BuildClasses expands the entries, AssignSlots indexes each class's fields, and then the
 * constructor fills three maps, by hash, by module and type, and by qualified name. The maps and
 * slots hold plain pointers into m_classes, so the classes and their field lists must stay in
 * place once indexed. An unknown key gives null from the lookups and from both Create overloads.
 */
#include "messages/MessageRegistry.h"

#include <algorithm>

#include "messages/MessageClasses.h"

std::string KeskClassInfo::QualifiedName() const {
    return std::string(nameSpace) + "::" + name;
}

std::string KeskClassInfo::XmlName() const { return std::string(nameSpace) + "." + name; }

const KeskFieldInfo* KeskClassInfo::FieldByIndex(uint32_t index) const {
    const size_t slot = SlotOf(index);
    return slot == kNoSlot ? nullptr : slots[slot];
}

// Scans the fields in table order, since only the storage index has a slot table; the first match
// wins.
const KeskFieldInfo* KeskClassInfo::FieldByNumber(uint32_t number) const {
    for (const KeskFieldInfo& field : fields) {
        if (field.number == number) {
            return &field;
        }
    }
    return nullptr;
}

const KeskFieldInfo* KeskClassInfo::FieldByName(std::string_view fieldName) const {
    for (const KeskFieldInfo& field : fields) {
        if (fieldName == field.name) {
            return &field;
        }
    }
    return nullptr;
}

namespace {

std::vector<KeskClassInfo> BuildClasses() {
    std::vector<KeskClassInfo> classes;
// A class entry has to come before its fields in the .def, because each field macro appends to
// classes.back(). The lambda captures nothing and returns a new object that the caller owns.
#define IDX_MESSAGE_CLASS(NS, NAME, MODULE, TYPE, HASH)                                    \
    classes.push_back(KeskClassInfo{#NS, #NAME, MODULE, TYPE, HASH, {},                    \
                                    []() -> KeskMessageBase* { return new NS::NAME(); }, \
                                    {}, {}});
#define IDX_FIELD_OF_KIND(NUMBER, INDEX, HASH, NAME, KIND, ELEMENT) \
    classes.back().fields.push_back(KeskFieldInfo{NUMBER, INDEX, HASH, KIND, #NAME, ELEMENT});
#define IDX_INT(NUMBER, INDEX, HASH, NAME) \
    IDX_FIELD_OF_KIND(NUMBER, INDEX, HASH, NAME, KeskFieldKind::Int64, 0)
#define IDX_TEXT(NUMBER, INDEX, HASH, NAME) \
    IDX_FIELD_OF_KIND(NUMBER, INDEX, HASH, NAME, KeskFieldKind::Text, 0)
#define IDX_BYTES(NUMBER, INDEX, HASH, NAME) \
    IDX_FIELD_OF_KIND(NUMBER, INDEX, HASH, NAME, KeskFieldKind::Bytes, 0)
#define IDX_OBJECT(NUMBER, INDEX, HASH, NAME, NS, CLASS) \
    IDX_FIELD_OF_KIND(NUMBER, INDEX, HASH, NAME, KeskFieldKind::Object, NS::CLASS::kClassHash)
#define IDX_LIST_INT(NUMBER, INDEX, HASH, NAME) \
    IDX_FIELD_OF_KIND(NUMBER, INDEX, HASH, NAME, KeskFieldKind::ListInt64, 0)
#define IDX_LIST_TEXT(NUMBER, INDEX, HASH, NAME) \
    IDX_FIELD_OF_KIND(NUMBER, INDEX, HASH, NAME, KeskFieldKind::ListText, 0)
#define IDX_LIST_OBJECT(NUMBER, INDEX, HASH, NAME, NS, CLASS) \
    IDX_FIELD_OF_KIND(NUMBER, INDEX, HASH, NAME, KeskFieldKind::ListObject, NS::CLASS::kClassHash)
#include "messages/MessageClasses.def"
#undef IDX_FIELD_OF_KIND
    return classes;
}

// Orders a class's fields by storage index into its slots. The registry tests refuse a class
// whose indexes repeat, so every index has one slot.
void AssignSlots(KeskClassInfo& info) {
    for (const KeskFieldInfo& field : info.fields) {
        info.slots.push_back(&field);
    }
    std::sort(info.slots.begin(), info.slots.end(),
              [](const KeskFieldInfo* a, const KeskFieldInfo* b) { return a->index < b->index; });
    // slotOfIndex stores slot + 1, so that 0 can mean that no field has the index. Indexes 0, 3
    // and 5 take slots 0, 1 and 2 and give {1, 0, 0, 2, 0, 3}.
    for (size_t slot = 0; slot < info.slots.size(); ++slot) {
        const uint32_t index = info.slots[slot]->index;
        if (index >= info.slotOfIndex.size()) {
            info.slotOfIndex.resize(index + 1, 0);
        }
        // On a repeated index the first slot in sorted order keeps the entry.
        if (info.slotOfIndex[index] == 0) {
            info.slotOfIndex[index] = static_cast<uint16_t>(slot + 1);
        }
    }
}

// Packs module into the high 32 bits and type into the low 32: module 2, type 5 gives 0x200000005.
// Going through uint32_t keeps a negative type from sign-extending over the module half.
uint64_t ModuleTypeKey(int module, int type) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(module)) << 32) |
           static_cast<uint32_t>(type);
}

}  // namespace

const MessageRegistry& MessageRegistry::Instance() {
    static const MessageRegistry registry;
    return registry;
}

MessageRegistry::MessageRegistry() : m_classes(BuildClasses()) {
    // The first entry wins on a duplicate; the registry tests refuse duplicates anyway.
    for (KeskClassInfo& info : m_classes) {
        // Runs on the elements of m_classes themselves, not on copies, because the slots point at
        // the fields stored there.
        AssignSlots(info);
    }
    for (const KeskClassInfo& info : m_classes) {
        m_byHash.emplace(info.hash, &info);
        m_byModuleType.emplace(ModuleTypeKey(info.module, info.type), &info);
        m_byName.emplace(info.QualifiedName(), &info);
    }
}

const KeskClassInfo* MessageRegistry::FindByHash(uint32_t classHash) const {
    auto found = m_byHash.find(classHash);
    return found == m_byHash.end() ? nullptr : found->second;
}

const KeskClassInfo* MessageRegistry::FindByModuleType(int module, int type) const {
    auto found = m_byModuleType.find(ModuleTypeKey(module, type));
    return found == m_byModuleType.end() ? nullptr : found->second;
}

const KeskClassInfo* MessageRegistry::FindByName(std::string_view qualifiedName) const {
    std::string key(qualifiedName);
    // The map keys use "::", so the dotted form that XmlName writes is converted first:
    // "Indexing.StreamInfo" becomes "Indexing::StreamInfo". Only the first dot is replaced, and a
    // name that already contains "::" is looked up unchanged.
    size_t dot = key.find('.');
    if (dot != std::string::npos && key.find("::") == std::string::npos) {
        key.replace(dot, 1, "::");
    }
    auto found = m_byName.find(key);
    return found == m_byName.end() ? nullptr : found->second;
}

std::unique_ptr<KeskMessageBase> MessageRegistry::Create(uint32_t classHash) const {
    const KeskClassInfo* info = FindByHash(classHash);
    // The factory returns a raw pointer, which the unique_ptr takes over at once.
    return info ? std::unique_ptr<KeskMessageBase>(info->create()) : nullptr;
}

std::unique_ptr<KeskMessageBase> MessageRegistry::Create(std::string_view qualifiedName) const {
    const KeskClassInfo* info = FindByName(qualifiedName);
    return info ? std::unique_ptr<KeskMessageBase>(info->create()) : nullptr;
}
