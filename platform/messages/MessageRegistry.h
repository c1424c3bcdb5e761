// MessageRegistry describes every message class the system knows: its namespace and name, module,
// type, class hash, and its fields (number, storage index, field hash, kind, name, and for
// sub-objects and lists of them the element class). It is built once, on first use, from the table
// in MessageClasses.def and never changes afterwards, so it is safe to read from any thread.
// The table also makes the typed classes (MessageClasses.h) and the factory below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "messages/KeskMessageBase.h"

struct KeskFieldInfo {
    uint32_t number;
    uint32_t index;
    uint32_t hash;  // 24 bits; equal hashes mean the same field name
    KeskFieldKind kind;
    const char* name;
    uint32_t elementClassHash;  // Object and ListObject: the sub-object's class; else 0
};

struct KeskClassInfo {
    const char* nameSpace;
    const char* name;
    int module;
    int type;
    uint32_t hash;  // top byte = module
    std::vector<KeskFieldInfo> fields;  // in table order
    KeskMessageBase* (*create)();       // a new message of the typed class

    // "nameSpace::name".
    std::string QualifiedName() const;
    // "nameSpace.name": the XML element of the class.
    std::string XmlName() const;
    const KeskFieldInfo* FieldByIndex(uint32_t index) const;
    const KeskFieldInfo* FieldByNumber(uint32_t number) const;
    const KeskFieldInfo* FieldByName(std::string_view name) const;

    // A message keeps its fields in slots, one per field of its class in storage-index order, so
    // that it finds a field without a search and walks its fields in the order both wire forms
    // write them. The registry fills these once it has read the table.
    static constexpr size_t kNoSlot = SIZE_MAX;
    std::vector<const KeskFieldInfo*> slots;  // slot -> field
    std::vector<uint16_t> slotOfIndex;        // storage index -> slot + 1; 0 for no such field
    // The slot of the field at index; kNoSlot when the class has none there.
    size_t SlotOf(uint32_t index) const {
        return index < slotOfIndex.size() && slotOfIndex[index] != 0 ? slotOfIndex[index] - 1u
                                                                        : kNoSlot;
    }
};

inline const KeskMessageBase::Field* KeskMessageBase::FindField(uint32_t index,
                                                               KeskFieldKind kind) const {
    if (m_fields.empty()) {
        return nullptr;
    }
    const size_t slot = m_classInfo->SlotOf(index);
    if (slot == KeskClassInfo::kNoSlot) {
        return nullptr;
    }
    const Field& field = m_fields[slot];
    return field.stored && field.kind == kind ? &field : nullptr;
}

class MessageRegistry {
public:
    static const MessageRegistry& Instance();

    // Null when no such class is registered.
    const KeskClassInfo* FindByHash(uint32_t classHash) const;
    const KeskClassInfo* FindByModuleType(int module, int type) const;
    // Accepts "nameSpace::name" and "nameSpace.name".
    const KeskClassInfo* FindByName(std::string_view qualifiedName) const;
    const std::vector<KeskClassInfo>& Classes() const { return m_classes; }

    // A new empty message of the typed class; null for an unknown class.
    std::unique_ptr<KeskMessageBase> Create(uint32_t classHash) const;
    std::unique_ptr<KeskMessageBase> Create(std::string_view qualifiedName) const;

private:
    MessageRegistry();

    std::vector<KeskClassInfo> m_classes;
    std::unordered_map<uint32_t, const KeskClassInfo*> m_byHash;
    std::unordered_map<uint64_t, const KeskClassInfo*> m_byModuleType;
    std::unordered_map<std::string, const KeskClassInfo*> m_byName;  // "nameSpace::name"
};
