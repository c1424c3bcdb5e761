// The class registry's rules: they keep addressing by number, index and hash unambiguous, and the
// XML form (which addresses by name) able to read what it writes.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "messages/MessageClasses.h"
#include "messages/MessageRegistry.h"

namespace {

// Hands out the registry's own list by reference, so the loops below walk the live entries and not
// a copy.
const std::vector<KeskClassInfo>& Classes() { return MessageRegistry::Instance().Classes(); }

// A set's insert() reports false in .second when the value is already there, so a clash fails at
// the later of the two classes, and the trace names that one.
TEST(MessageRegistryTest, ClassesAreUniqueAndCarryTheirModule) {
    std::set<uint32_t> hashes;
    std::set<std::pair<int, int>> moduleTypes;
    std::set<std::string> names;
    for (const KeskClassInfo& info : Classes()) {
        SCOPED_TRACE(info.QualifiedName());
        EXPECT_TRUE(hashes.insert(info.hash).second) << "duplicate class hash";
        EXPECT_TRUE(moduleTypes.insert({info.module, info.type}).second) << "duplicate module/type";
        EXPECT_TRUE(names.insert(info.QualifiedName()).second) << "duplicate name";
        // The top byte of a class hash is its module number: 0x30ff8372 >> 24 is 0x30, which is
        // 48, the module that hash is looked up under in the last test.
        EXPECT_EQ(info.hash >> 24, static_cast<uint32_t>(info.module));
        // The caller owns what create() returns, so the unique_ptr frees it. Comparing the tag
        // ties the factory to its entry: a factory that built another class would fail here.
        std::unique_ptr<KeskMessageBase> made(info.create());
        EXPECT_EQ(made->getTagID(), info.hash);
    }
}

TEST(MessageRegistryTest, FieldsAreUnambiguousWithinTheirClass) {
    for (const KeskClassInfo& info : Classes()) {
        std::set<uint32_t> numbers;
        std::set<uint32_t> indexes;
        std::set<std::string> names;
        for (const KeskFieldInfo& field : info.fields) {
            SCOPED_TRACE(info.QualifiedName() + "." + field.name);
            // An index may run ahead of its number but not fall behind it: dbVersion has number 21
            // and index 30.
            EXPECT_GE(field.index, field.number);
            EXPECT_TRUE(numbers.insert(field.number).second) << "duplicate number";
            EXPECT_TRUE(indexes.insert(field.index).second) << "duplicate index";
            EXPECT_TRUE(names.insert(field.name).second) << "duplicate name";
            // A field hash stays within 24 bits, unlike a class hash, which carries the module
            // above them.
            EXPECT_LE(field.hash, 0xffffffu);
            bool holdsObjects =
                field.kind == KeskFieldKind::Object || field.kind == KeskFieldKind::ListObject;
            // Zero stands for no element class, so it must appear on the plain kinds and must not
            // appear on the two object kinds.
            EXPECT_EQ(field.elementClassHash != 0, holdsObjects);
            if (holdsObjects) {
                // The element class must be registered too, or the hash held here would lead
                // nowhere.
                EXPECT_NE(MessageRegistry::Instance().FindByHash(field.elementClassHash), nullptr);
            }
        }
    }
}

TEST(MessageRegistryTest, AFieldHashMeansOneNameEverywhere) {
    std::map<uint32_t, std::string> nameOfHash;
    for (const KeskClassInfo& info : Classes()) {
        for (const KeskFieldInfo& field : info.fields) {
            // emplace() leaves an existing entry alone, so entry holds the first name seen for
            // this hash and a later, different name fails the comparison. One name under several
            // hashes is not refused.
            auto [entry, inserted] = nameOfHash.emplace(field.hash, field.name);
            EXPECT_EQ(entry->second, field.name)
                << "hash 0x" << std::hex << field.hash << " in " << info.QualifiedName();
        }
    }
}

TEST(MessageRegistryTest, NamedFieldsOthersRelyOnAreThere) {
    struct Expected {
        const char* className;
        uint32_t number;
        uint32_t index;
        uint32_t hash;
        const char* fieldName;
    };
    const Expected expected[] = {
        {"IdxMetadata::IdxMetaData", 1, 1, 0xb4e5d0, "indexing"},
        {"IdxMetadata::IndexingMetadata", 17, 32, 0x7a939, "fileChangeTime"},
        {"Indexing::DbProps", 21, 30, 0xcbaaac, "dbVersion"},
        {"Indexing::DbProps", 27, 36, 0xd68017, "lastCompactionTime"},
        {"databrowse::BrowseRequest", 18, 21, 0xa3b61e, "target"},
        {"Indexing::StreamInfo", 7, 13, 0x2c764c, "databaseInfo"},
        {"Indexing::RestoreVectorInfo", 3, 6, 0x9062fc, "recordCount"},
    };
    for (const Expected& field : expected) {
        const KeskClassInfo* info = MessageRegistry::Instance().FindByName(field.className);
        // The pointer is used on the next line, so a missing class has to end the test here; the
        // rows after it are then not checked.
        ASSERT_NE(info, nullptr) << field.className;
        const KeskFieldInfo* found = info->FieldByName(field.fieldName);
        ASSERT_NE(found, nullptr) << field.fieldName;
        EXPECT_EQ(found->number, field.number);
        EXPECT_EQ(found->index, field.index);
        EXPECT_EQ(found->hash, field.hash);
    }
    EXPECT_EQ(databrowse::BrowseRequest::kClassHash, 0x644c8485u);
    EXPECT_EQ(MessageRegistry::Instance().FindByModuleType(48, 144)->hash, 0x30ff8372u);
}

}  // namespace
