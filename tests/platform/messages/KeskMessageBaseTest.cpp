// Field access on messages: defaults of unset fields, set/read of every kind, what counts as set,
// deep copies.
#include <gtest/gtest.h>

#include "MessageSamples.h"
#include "messages/MessageClasses.h"
#include "messages/MessageRegistry.h"

namespace {

using namespace message_samples;

constexpr uint32_t kDbProps = Indexing::DbProps::kClassHash;
constexpr uint32_t kIdxMetaData = IdxMetadata::IdxMetaData::kClassHash;
constexpr uint32_t kIndexing = IdxMetadata::IndexingMetadata::kClassHash;

TEST(KeskMessageBaseTest, UnsetFieldsReadAsDefaultsWithoutChangingTheMessage) {
    const Indexing::DbProps props;
    EXPECT_EQ(props.getint64(30, kDbProps, 0xcbaaac), 0);
    EXPECT_EQ(props.getint64ByRef(21, 30, kDbProps, 0xcbaaac), 0);
    EXPECT_EQ(props.getstring(10, 13, kDbProps, 0x116607), "");
    EXPECT_EQ(props.getstringByRef(10, 13, kDbProps, 0x116607), "");
    EXPECT_TRUE(props.getlistobject(11, 17, kDbProps, 0xb01a6e).empty());
    EXPECT_FALSE(props.isSet(21));

    const IdxMetadata::IdxMetaData metadata;
    const KeskMessageBase& indexing =
        metadata.getObjectAccessor(1, 1, 101, 1, kIdxMetaData, 0xb4e5d0);
    EXPECT_EQ(indexing.getTagID(), kIndexing);
    EXPECT_TRUE(indexing.empty());
    EXPECT_EQ(indexing.getint64(32, kIndexing, 0x7a939), 0);

    Indexing::DataValidationReq request;
    EXPECT_TRUE(request.getlistint64(8, 14, kDataValidationReq, 0x215dd2).empty());
    EXPECT_TRUE(request.empty());
    EXPECT_EQ(request.AsString(), "<Indexing.DataValidationReq/>");
}

TEST(KeskMessageBaseTest, SetFieldsReadBackAndCountAsSetByNumber) {
    Indexing::DbProps props;
    props.setint64(21, 30, 12, kDbProps, 0xcbaaac);
    props.setstring(10, 13, "\\", kDbProps, 0x116607);
    props.setint64(15, 33, 0, kDbProps, 0x22ae7f);  // set to zero still counts as set

    EXPECT_EQ(props.getint64(30, kDbProps, 0xcbaaac), 12);
    EXPECT_EQ(props.getstringByRef(10, 13, kDbProps, 0x116607), "\\");
    EXPECT_TRUE(props.isSet(21));   // the number, not the index, names the field here
    EXPECT_FALSE(props.isSet(30));  // 30 is dbVersion's index, and no field's number
    EXPECT_TRUE(props.isSet(15, kDbProps, 0x22ae7f));
    EXPECT_EQ(props.getSetFieldNames(),
              (std::vector<std::string>{"pathDelimiter", "dbVersion", "dbState"}));

    props.setint64(21, 30, 13, kDbProps, 0xcbaaac);  // overwrite
    EXPECT_EQ(props.getint64(30, kDbProps, 0xcbaaac), 13);

    props.clearField(21, 30, kDbProps, 0xcbaaac);
    EXPECT_FALSE(props.isSet(21));
    EXPECT_EQ(props.getint64(30, kDbProps, 0xcbaaac), 0);
}

TEST(KeskMessageBaseTest, SubObjectCountsAsSetWhenMarkedOrWhenItHoldsAField) {
    IdxMetadata::IdxMetaData metadata;

    // Reached for writing but left empty and unmarked: still unset.
    metadata.getObjectAccessor(true, false, 1, 1, 101, 1, kIdxMetaData, 0xb4e5d0);
    EXPECT_FALSE(metadata.isSet(1));
    EXPECT_TRUE(metadata.empty());

    // A field set through the reference makes it set.
    metadata.getObjectAccessor(true, false, 1, 1, 101, 1, kIdxMetaData, 0xb4e5d0)
        .setint64(17, 32, 1700000000, kIndexing, 0x7a939);
    EXPECT_TRUE(metadata.isSet(1));
    EXPECT_EQ(metadata.getSetFieldNames(), std::vector<std::string>{"indexing"});
    EXPECT_EQ(metadata.getObjectAccessor(1, 1, 101, 1, kIdxMetaData, 0xb4e5d0)
                  .getSetFieldNames(),
              std::vector<std::string>{"fileChangeTime"});

    // Marked set: set even while empty.
    IdxMetadata::IdxMetaData marked;
    marked.getObjectAccessor(true, true, 19, 19, 101, 54, kIdxMetaData, 0x253b0a);
    EXPECT_TRUE(marked.isSet(19));
}

TEST(KeskMessageBaseTest, SetObjectAccessorKeepsACopy) {
    IdxMetadata::IndexingMetadata indexing;
    indexing.setint64(1, 1, 10, kIndexing, 0xa4898f);
    IdxMetadata::IdxMetaData metadata;
    metadata.setObjectAccessor(1, 1, indexing, kIdxMetaData, 0xb4e5d0);
    indexing.setint64(1, 1, 20, kIndexing, 0xa4898f);

    const KeskMessageBase& stored = metadata.getObjectAccessor(1, 1, 101, 1, kIdxMetaData, 0xb4e5d0);
    EXPECT_EQ(stored.getint64(1, kIndexing, 0xa4898f), 10);

    // An empty source still makes the field set.
    IdxMetadata::IdxMetaData other;
    other.setObjectAccessor(1, 1, IdxMetadata::IndexingMetadata(), kIdxMetaData, 0xb4e5d0);
    EXPECT_TRUE(other.isSet(1));

    // Setting a field from an object inside itself is safe.
    metadata.setObjectAccessor(1, 1, metadata.getObjectAccessor(1, 1, 101, 1, kIdxMetaData, 0xb4e5d0),
                               kIdxMetaData, 0xb4e5d0);
    EXPECT_EQ(metadata.getObjectAccessor(1, 1, 101, 1, kIdxMetaData, 0xb4e5d0)
                  .getint64(1, kIndexing, 0xa4898f),
              10);
}

TEST(KeskMessageBaseTest, ListsCountAsSetOnlyWithElements) {
    Indexing::DbProps props;
    KeskMessageList& views = props.getlistobject(11, 17, true, kDbProps, 0xb01a6e);
    EXPECT_FALSE(props.isSet(11));
    KeskMessageBase& view = views.add();
    EXPECT_EQ(view.getTagID(), Indexing::DbView::kClassHash);
    EXPECT_TRUE(props.isSet(11));
    views.erase(0);
    EXPECT_FALSE(props.isSet(11));
}

TEST(KeskMessageBaseTest, CopiesAreDeepAndIndependent) {
    Indexing::DbProps original = MakeDbProps();
    Indexing::DbProps copy = original;
    Indexing::DbProps assigned;
    assigned = original;
    ASSERT_EQ(copy, original);
    ASSERT_EQ(assigned, original);

    // Change a component two lists down in the copy; the original keeps its value.
    KeskMessageBase& copiedView = copy.getlistobject(11, 17, true, kDbProps, 0xb01a6e)[1];
    copiedView.getlistobject(3, 6, true, Indexing::DbView::kClassHash, 0x176634)[0]
        .setint64(3, 9, 0, Indexing::DbComponent::kClassHash, 0x4d35bf);
    assigned.setstring(10, 13, "\\", kDbProps, 0x116607);

    const KeskMessageBase& originalComponent =
        original.getlistobject(11, 17, kDbProps, 0xb01a6e)[1]
            .getlistobject(3, 6, Indexing::DbView::kClassHash, 0x176634)[0];
    EXPECT_EQ(originalComponent.getint64(9, Indexing::DbComponent::kClassHash, 0x4d35bf), 7);
    EXPECT_EQ(original.getstring(10, 13, kDbProps, 0x116607), "/");
    EXPECT_NE(copy, original);
    EXPECT_NE(assigned, original);
}

// Callers keep a reference to one field (a list being filled, a sub-object being edited) while
// they set the message's other fields; the reference must go on naming the same field.
TEST(KeskMessageBaseTest, AReferenceToAFieldSurvivesSettingAndClearingTheOthers) {
    Indexing::DbProps props;
    KeskMessageList& views = props.getlistobject(11, 17, true, kDbProps, 0xb01a6e);
    props.setstring(10, 13, "/", kDbProps, 0x116607);
    const std::string& storedDelimiter = props.getstringByRef(10, 13, kDbProps, 0x116607);
    views.add().setint64(1, 1, 4, Indexing::DbView::kClassHash, 0x47637f);

    // Fields below and above the list's index, in table order and out of it, then one cleared.
    props.setint64(2, 2, 1, kDbProps, 0xe588b);
    props.setint64(48, 48, 2, kDbProps, 0x699a9d);
    props.setint64(15, 33, 3, kDbProps, 0x22ae7f);
    props.getlistobject(12, 18, true, kDbProps, 0x2e7549).add();
    props.clearField(2, 2, kDbProps, 0xe588b);
    views.add().setint64(1, 1, 5, Indexing::DbView::kClassHash, 0x47637f);

    EXPECT_EQ(storedDelimiter, "/");
    const KeskMessageList& read = props.getlistobject(11, 17, kDbProps, 0xb01a6e);
    EXPECT_EQ(&read, &views);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].getint64(1, Indexing::DbView::kClassHash, 0x47637f), 5);
    EXPECT_EQ(props.getSetFieldNames(),
              (std::vector<std::string>{"pathDelimiter", "views", "dbJobInfos", "dbState",
                                        "itemsAddedSinceRetentionRoutine"}));
}

TEST(KeskMessageBaseTest, EqualityIgnoresUnsetEmptyContainers) {
    Indexing::DbProps touched;
    touched.getlistobject(11, 17, true, kDbProps, 0xb01a6e);  // empty list: still unset
    EXPECT_EQ(touched, Indexing::DbProps());
    EXPECT_NE(KeskMessageBase(Indexing::DbProps::kClassHash),
              KeskMessageBase(Indexing::DbView::kClassHash));
}

TEST(KeskMessageBaseTest, FactoryMakesTypedMessagesByHashAndByName) {
    const MessageRegistry& registry = MessageRegistry::Instance();
    std::unique_ptr<KeskMessageBase> byHash = registry.Create(0x644c8485);
    ASSERT_NE(byHash, nullptr);
    EXPECT_NE(dynamic_cast<databrowse::BrowseRequest*>(byHash.get()), nullptr);
    EXPECT_EQ(byHash->getClassName(), "databrowse::BrowseRequest");
    EXPECT_EQ(byHash->getModule(), 100);
    EXPECT_EQ(byHash->getType(), 92);

    for (const char* name : {"Indexing::StreamInfo", "Indexing.StreamInfo"}) {
        std::unique_ptr<KeskMessageBase> byName = registry.Create(name);
        ASSERT_NE(byName, nullptr) << name;
        EXPECT_EQ(byName->getTagID(), Indexing::StreamInfo::kClassHash);
    }
    EXPECT_EQ(registry.Create(0x64000000u), nullptr);
    EXPECT_EQ(registry.Create("Indexing::NoSuchClass"), nullptr);
    EXPECT_EQ(KeskMessageBase(48, 216).getTagID(), Indexing::IdxCommand::kClassHash);
}

TEST(KeskMessageBaseTest, EnumNamesFallBackToTheNumber) {
    EXPECT_EQ(KeskMessageBase::getEnumString(0x30, "DbViewType", 0), "FS");
    EXPECT_EQ(KeskMessageBase::getEnumString(0x30, "DbViewType", 4), "COMMON");
    EXPECT_EQ(KeskMessageBase::getEnumString(0x30, "DbViewType", 2), "2");
    EXPECT_EQ(KeskMessageBase::getEnumString(0x30, "NoSuchEnum", -1), "-1");
}

#ifndef NDEBUG
TEST(KeskMessageBaseDeathTest, AddressingThatDoesNotMatchTheRegistryAsserts) {
    Indexing::DbProps props;
    EXPECT_DEATH(props.setint64(21, 30, 1, kDbProps, 0x123456), "field hash");
    EXPECT_DEATH(props.getint64(30, kIdxMetaData, 0xcbaaac), "class hash");
    EXPECT_DEATH(props.getstring(21, 30, kDbProps, 0xcbaaac), "another kind");
    EXPECT_DEATH(props.getint64ByRef(22, 30, kDbProps, 0xcbaaac), "number");
}
#endif

}  // namespace
