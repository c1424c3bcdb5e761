// Typed access to message fields. Every field of the message table has a descriptor, a constexpr
// member of its class (Indexing::StreamInfo::kClientName), that carries the field's number,
// storage index and hash, its kind, its class and, for sub-objects, the element class. A message
// is read and written through those descriptors by a typed message (Indexing::StreamInfo) or a
// typed view of a message held as KeskMessageBase (Indexing::StreamInfo::CRef, ::Ref). A field of
// another class, a text read as an integer, or a hand-copied coordinate does not compile.
//
//   Indexing::StreamInfo::CRef stream = request.get(Indexing::IdxPlaybackRequest::kStreamInfo);
//   const uint64_t jobId = stream.get(Indexing::StreamInfo::kJobId);
//   request.edit(Indexing::IdxPlaybackRequest::kStreamInfo).set(Indexing::StreamInfo::kJobId, 7);
//
// Views borrow: a view stays valid as long as the reference it was made from (see KeskMessageBase).
// Wrapping a KeskMessageBase in a view of a class is the one place a class is taken on trust;
// debug builds assert it. Thread rules: those of KeskMessageBase.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "messages/KeskMessageBase.h"
#include "messages/MessageRegistry.h"

// One field of class Owner. Element is the class of a sub-object or of a list's elements.
template <class Owner, KeskFieldKind Kind, class Element = void>
struct KeskField {
    uint32_t number;
    uint32_t index;
    uint32_t hash;
    // Module and type of Element (sub-objects only): an unset sub-object reads as an empty one.
    int elementModule = 0;
    int elementType = 0;
};

template <class Owner>
using KeskIntField = KeskField<Owner, KeskFieldKind::Int64>;
template <class Owner>
using KeskTextField = KeskField<Owner, KeskFieldKind::Text>;
template <class Owner>
using KeskBytesField = KeskField<Owner, KeskFieldKind::Bytes>;
template <class Owner, class Element>
using KeskObjectField = KeskField<Owner, KeskFieldKind::Object, Element>;
template <class Owner>
using KeskIntListField = KeskField<Owner, KeskFieldKind::ListInt64>;
template <class Owner>
using KeskTextListField = KeskField<Owner, KeskFieldKind::ListText>;
template <class Owner, class Element>
using KeskObjectListField = KeskField<Owner, KeskFieldKind::ListObject, Element>;

template <class Cls>
class KeskCRef;
template <class Cls>
class KeskRef;
template <class Element>
class KeskListCRef;
template <class Element>
class KeskListRef;

// Reading the fields of class Cls. Self gives the message: message() const.
template <class Cls, class Self>
class KeskReadAccess {
public:
    int64_t get(const KeskIntField<Cls>& f) const {
        const KeskMessageBase::Field* field = Stored(f);
        return field ? std::get<int64_t>(field->value) : 0;
    }
    // "" when unset.
    const std::string& get(const KeskTextField<Cls>& f) const {
        const KeskMessageBase::Field* field = Stored(f);
        return field ? std::get<std::string>(field->value) : KeskMessageBase::kNoText;
    }
    const std::string& get(const KeskBytesField<Cls>& f) const {
        const KeskMessageBase::Field* field = Stored(f);
        return field ? std::get<std::string>(field->value) : KeskMessageBase::kNoText;
    }
    // An empty object when unset; never changes the message.
    template <class Element>
    KeskCRef<Element> get(const KeskObjectField<Cls, Element>& f) const {
        return KeskCRef<Element>(Message().getObjectAccessor(f.number, f.index, f.elementModule,
                                                             f.elementType, Cls::kClassHash, f.hash));
    }
    const std::vector<int64_t>& get(const KeskIntListField<Cls>& f) const {
        return Message().getlistint64(f.number, f.index, Cls::kClassHash, f.hash);
    }
    const std::vector<std::string>& get(const KeskTextListField<Cls>& f) const {
        return Message().getliststring(f.number, f.index, Cls::kClassHash, f.hash);
    }
    template <class Element>
    KeskListCRef<Element> get(const KeskObjectListField<Cls, Element>& f) const {
        return KeskListCRef<Element>(Message().getlistobject(f.number, f.index, Cls::kClassHash, f.hash));
    }

    template <KeskFieldKind Kind, class Element>
    bool has(const KeskField<Cls, Kind, Element>& f) const {
        const KeskMessageBase::Field* field = Stored(f);
        return field != nullptr && field->IsSet();
    }

protected:
    const KeskMessageBase& Message() const { return static_cast<const Self&>(*this).message(); }

private:
    // The plain reads and has() find their field inline: playback asks a few dozen per item.
    template <KeskFieldKind Kind, class Element>
    const KeskMessageBase::Field* Stored(const KeskField<Cls, Kind, Element>& f) const {
        const KeskMessageBase& message = Message();
        message.CheckField(f.number, f.index, Kind, Cls::kClassHash, f.hash);
        return message.FindField(f.index, Kind);
    }
};

// Reading and writing the fields of class Cls. Self gives the message: message(), returning
// KeskMessageBase&. Writers are non-const, so a const typed message or view cannot be written.
template <class Cls, class Self>
class KeskWriteAccess : public KeskReadAccess<Cls, Self> {
public:
    void set(const KeskIntField<Cls>& f, int64_t value) {
        Mutable().setint64(f.number, f.index, value, Cls::kClassHash, f.hash);
    }
    void set(const KeskTextField<Cls>& f, std::string_view value) {
        Mutable().setstring(f.number, f.index, value, Cls::kClassHash, f.hash);
    }
    void set(const KeskBytesField<Cls>& f, std::string_view value) {
        Mutable().setbytes(f.number, f.index, value, Cls::kClassHash, f.hash);
    }
    // The field holds a copy of value and counts as set.
    template <class Element>
    void set(const KeskObjectField<Cls, Element>& f, std::type_identity_t<KeskCRef<Element>> value) {
        Mutable().setObjectAccessor(f.number, f.index, value.message(), Cls::kClassHash, f.hash);
    }

    // The stored sub-object for editing in place, created empty when unset; the field counts as
    // set from now on.
    template <class Element>
    KeskRef<Element> edit(const KeskObjectField<Cls, Element>& f) {
        return KeskRef<Element>(Mutable().getObjectAccessor(true, true, f.number, f.index, f.elementModule,
                                                            f.elementType, Cls::kClassHash, f.hash));
    }
    // The stored list for adding, erasing and clearing.
    std::vector<int64_t>& edit(const KeskIntListField<Cls>& f) {
        return Mutable().getlistint64(f.number, f.index, true, Cls::kClassHash, f.hash);
    }
    std::vector<std::string>& edit(const KeskTextListField<Cls>& f) {
        return Mutable().getliststring(f.number, f.index, true, Cls::kClassHash, f.hash);
    }
    template <class Element>
    KeskListRef<Element> edit(const KeskObjectListField<Cls, Element>& f) {
        return KeskListRef<Element>(Mutable().getlistobject(f.number, f.index, true, Cls::kClassHash, f.hash));
    }

    template <KeskFieldKind Kind, class Element>
    void clear(const KeskField<Cls, Kind, Element>& f) {
        Mutable().clearField(f.number, f.index, Cls::kClassHash, f.hash);
    }

private:
    KeskMessageBase& Mutable() { return static_cast<Self&>(*this).message(); }
};

// A read-only view of a message of class Cls.
template <class Cls>
class KeskCRef : public KeskReadAccess<Cls, KeskCRef<Cls>> {
public:
    // REQUIRES: message is of class Cls.
    explicit KeskCRef(const KeskMessageBase& message) : m_message(&message) {
        assert(message.getTagID() == Cls::kClassHash);
    }
    KeskCRef(const Cls& message) : m_message(&message) {}  // NOLINT: a typed message is its own view
    KeskCRef(const KeskRef<Cls>& view) : m_message(&view.message()) {}  // NOLINT

    const KeskMessageBase& message() const { return *m_message; }

private:
    const KeskMessageBase* m_message;
};

// A read-write view of a message of class Cls.
template <class Cls>
class KeskRef : public KeskWriteAccess<Cls, KeskRef<Cls>> {
public:
    // REQUIRES: message is of class Cls.
    explicit KeskRef(KeskMessageBase& message) : m_message(&message) {
        assert(message.getTagID() == Cls::kClassHash);
    }
    KeskRef(Cls& message) : m_message(&message) {}  // NOLINT: a typed message is its own view

    KeskMessageBase& message() const { return *m_message; }

private:
    KeskMessageBase* m_message;
};

// The iterator of the list views: yields a view (View) of each element at Position.
template <class View, class Position>
class KeskListIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = View;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = View;

    KeskListIterator() = default;
    explicit KeskListIterator(Position position) : m_position(position) {}
    View operator*() const { return View(*m_position); }
    KeskListIterator& operator++() {
        ++m_position;
        return *this;
    }
    KeskListIterator operator++(int) {
        KeskListIterator before = *this;
        ++m_position;
        return before;
    }
    bool operator==(const KeskListIterator& other) const { return m_position == other.m_position; }
    bool operator!=(const KeskListIterator& other) const { return m_position != other.m_position; }

private:
    Position m_position;
};

// A read-only view of a list of sub-objects of class Element.
template <class Element>
class KeskListCRef {
public:
    using Iterator = KeskListIterator<KeskCRef<Element>, KeskMessageList::const_iterator>;

    explicit KeskListCRef(const KeskMessageList& list) : m_list(&list) {}

    size_t size() const { return m_list->size(); }
    bool empty() const { return m_list->empty(); }
    // REQUIRES: position < size().
    KeskCRef<Element> operator[](size_t position) const { return KeskCRef<Element>((*m_list)[position]); }
    Iterator begin() const { return Iterator(m_list->begin()); }
    Iterator end() const { return Iterator(m_list->end()); }

    const KeskMessageList& list() const { return *m_list; }

private:
    const KeskMessageList* m_list;
};

// A read-write view of a list of sub-objects of class Element.
template <class Element>
class KeskListRef {
public:
    using Iterator = KeskListIterator<KeskRef<Element>, KeskMessageList::iterator>;

    explicit KeskListRef(KeskMessageList& list) : m_list(&list) {}

    size_t size() const { return m_list->size(); }
    bool empty() const { return m_list->empty(); }
    // REQUIRES: position < size().
    KeskRef<Element> operator[](size_t position) const { return KeskRef<Element>((*m_list)[position]); }
    Iterator begin() const { return Iterator(m_list->begin()); }
    Iterator end() const { return Iterator(m_list->end()); }

    // Appends an empty element and returns it for filling.
    KeskRef<Element> add() const { return KeskRef<Element>(m_list->add()); }
    // Appends a copy of element.
    KeskRef<Element> add(KeskCRef<Element> element) const { return KeskRef<Element>(m_list->add(element.message())); }
    // REQUIRES: position < size().
    void erase(size_t position) const { m_list->erase(position); }
    void clear() const { m_list->clear(); }

    KeskMessageList& list() const { return *m_list; }

private:
    KeskMessageList* m_list;
};

// The base of every generated message class: a message that is always of class Cls, with typed
// access to its own fields.
template <class Cls>
class KeskTypedMessage : public KeskMessageBase, public KeskWriteAccess<Cls, KeskTypedMessage<Cls>> {
public:
    using CRef = KeskCRef<Cls>;
    using Ref = KeskRef<Cls>;

    KeskMessageBase& message() { return *this; }
    const KeskMessageBase& message() const { return *this; }

protected:
    explicit KeskTypedMessage(uint32_t classHash) : KeskMessageBase(classHash) {}
    // REQUIRES: message is of class Cls.
    explicit KeskTypedMessage(const KeskMessageBase& message) : KeskMessageBase(message) {
        assert(message.getTagID() == Cls::kClassHash);
    }
    // Takes the message over instead of copying it. REQUIRES: message is of class Cls.
    explicit KeskTypedMessage(KeskMessageBase&& message) : KeskMessageBase(std::move(message)) {
        assert(getTagID() == Cls::kClassHash);
    }
};
