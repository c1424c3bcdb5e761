// The typed message classes: one thin class per entry of MessageClasses.def, derived from
// KeskMessageBase. A typed class only fixes the class (module, type, class hash); every field is
// read and written through the base class's accessors. Copies are deep, as the base's.
#pragma once

#include <cassert>
#include <cstdint>

#include "messages/KeskMessageBase.h"

#define IDX_MESSAGE_CLASS(NS, NAME, MODULE, TYPE, HASH)                                       \
    namespace NS {                                                                            \
    class NAME : public KeskMessageBase {                                                     \
    public:                                                                                   \
        static constexpr uint32_t kClassHash = HASH;                                          \
        static constexpr int kModule = MODULE;                                                \
        static constexpr int kType = TYPE;                                                    \
        NAME() : KeskMessageBase(kClassHash) {}                                               \
        /* REQUIRES: message is of this class. */                                            \
        explicit NAME(const KeskMessageBase& message) : KeskMessageBase(message) {            \
            assert(message.getTagID() == kClassHash);                                         \
        }                                                                                     \
    };                                                                                        \
    }
#define IDX_INT(NUMBER, INDEX, HASH, NAME)
#define IDX_TEXT(NUMBER, INDEX, HASH, NAME)
#define IDX_BYTES(NUMBER, INDEX, HASH, NAME)
#define IDX_OBJECT(NUMBER, INDEX, HASH, NAME, NS, CLASS)
#define IDX_LIST_INT(NUMBER, INDEX, HASH, NAME)
#define IDX_LIST_TEXT(NUMBER, INDEX, HASH, NAME)
#define IDX_LIST_OBJECT(NUMBER, INDEX, HASH, NAME, NS, CLASS)
#include "messages/MessageClasses.def"
