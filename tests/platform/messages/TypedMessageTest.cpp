// Typed field access: the generated descriptors reach the fields the registry names, for every
// kind, and views over messages held as KeskMessageBase read and write in place.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "MessageSamples.h"
#include "messages/MessageClasses.h"
#include "messages/MessageRegistry.h"

namespace {

// The registry's field of a descriptor's class with the descriptor's number.
template <class Owner, KeskFieldKind Kind, class Element>
const KeskFieldInfo* RegisteredField(const KeskField<Owner, Kind, Element>& field) {
    // The class comes from the template argument and only the number from the descriptor. A class
    // the registry lacks gives null, so callers need just one check.
    const KeskClassInfo* info = MessageRegistry::Instance().FindByHash(Owner::kClassHash);
    return info == nullptr ? nullptr : info->FieldByNumber(field.number);
}

// Owner, Kind and Element are deduced from the descriptor, so a call passes only the field and the
// name it should have. The fatal assertions return from this helper alone: after a failure the
// caller goes on to its next descriptor.
template <class Owner, KeskFieldKind Kind, class Element>
void ExpectRegistered(const KeskField<Owner, Kind, Element>& field, const char* name) {
    const KeskFieldInfo* info = RegisteredField(field);
    ASSERT_NE(info, nullptr) << name;
    EXPECT_STREQ(info->name, name);
    EXPECT_EQ(info->index, field.index) << name;
    EXPECT_EQ(info->hash, field.hash) << name;
    EXPECT_EQ(info->kind, Kind) << name;
    // The branch is dropped at compile time for the other kinds, so Element needs a kClassHash
    // only where the field holds objects. Module and type are compared for single sub-objects
    // only; lists are covered by the hash comparison below.
    if constexpr (Kind == KeskFieldKind::Object) {
        const KeskClassInfo* element = MessageRegistry::Instance().FindByHash(Element::kClassHash);
        ASSERT_NE(element, nullptr) << name;
        EXPECT_EQ(element->module, field.elementModule) << name;
        EXPECT_EQ(element->type, field.elementType) << name;
    }
    if constexpr (Kind == KeskFieldKind::Object || Kind == KeskFieldKind::ListObject) {
        EXPECT_EQ(info->elementClassHash, Element::kClassHash) << name;
    }
}

TEST(TypedMessageTest, DescriptorsOfEveryKindAndNamespaceMatchTheRegistry) {
    // Number below index, index far from number, elements in another namespace, every kind.
    ExpectRegistered(Indexing::DbProps::kDbVersion, "dbVersion");
    ExpectRegistered(Indexing::DbProps::kPathDelimiter, "pathDelimiter");
    ExpectRegistered(Indexing::DbProps::kViews, "views");
    ExpectRegistered(Indexing::StreamInfo::kDatabaseInfo, "databaseInfo");
    ExpectRegistered(Indexing::IdxPlaybackRequest::kStreamInfo, "streamInfo");
    ExpectRegistered(Indexing::DataValidationReq::kValidAfiles, "validAfiles");
    ExpectRegistered(Indexing::ComponentExtentBitmap::kBitmap, "bitmap");
    ExpectRegistered(databrowse::BrowseRequest::kEntity, "entity");
    ExpectRegistered(databrowse::BrowseAdvancedConfig::kViews, "views");
    ExpectRegistered(databrowse::BrowseAdvancedConfig::kAdvancedSettings, "advancedSettings");
    ExpectRegistered(IdxMetadata::IdxMetaData::kIndexing, "indexing");
    ExpectRegistered(App::GenericResp::kErrorCode, "errorCode");
}

// Writes go through descriptors and are read back in two other ways: by raw number, index and
// hash, and through a read-only view made from the base class.
TEST(TypedMessageTest, TypedWritesReadBackThroughTheRegistryAddressing) {
    Indexing::DbProps props;
    props.set(Indexing::DbProps::kDbVersion, 12);
    props.set(Indexing::DbProps::kPathDelimiter, "\\");
    // add() gives a view of the new element inside the list, not a separate message: what is
    // written through it is found again in props further down.
    Indexing::DbView::Ref view = props.edit(Indexing::DbProps::kViews).add();
    view.set(Indexing::DbView::kViewId, "fs");
    view.edit(Indexing::DbView::kComponents).add().set(Indexing::DbComponent::kComponentId, "7");

    EXPECT_EQ(props.getint64ByRef(21, 30, Indexing::DbProps::kClassHash, 0xcbaaac), 12);
    // The names do not follow the order of writing: dbVersion was set first and is listed last.
    EXPECT_EQ(props.getSetFieldNames(), (std::vector<std::string>{"pathDelimiter", "views", "dbVersion"}));
    EXPECT_TRUE(props.has(Indexing::DbProps::kDbVersion));
    EXPECT_FALSE(props.has(Indexing::DbProps::kDbState));

    // The cast hides the concrete type on purpose, since code that holds a message only as
    // KeskMessageBase must be able to build the same view.
    const Indexing::DbProps::CRef read(static_cast<const KeskMessageBase&>(props));
    ASSERT_EQ(read.get(Indexing::DbProps::kViews).size(), 1u);
    std::vector<std::string> components;
    for (Indexing::DbView::CRef each : read.get(Indexing::DbProps::kViews)) {
        EXPECT_EQ(each.get(Indexing::DbView::kViewId), "fs");
        for (Indexing::DbComponent::CRef component : each.get(Indexing::DbView::kComponents)) {
            components.push_back(component.get(Indexing::DbComponent::kComponentId));
        }
    }
    EXPECT_EQ(components, std::vector<std::string>{"7"});

    props.clear(Indexing::DbProps::kDbVersion);
    EXPECT_FALSE(props.has(Indexing::DbProps::kDbVersion));
    // A cleared field reads as 0, the same as a field set to 0, so only has() can tell the two
    // apart.
    EXPECT_EQ(props.get(Indexing::DbProps::kDbVersion), 0);
}

// has() finds a field by its slot, the untyped isSet by its number: both say the same of every
// kind of field, whatever was done to it, and so does a copy read back from the binary form.
TEST(TypedMessageTest, HasSaysWhatIsSetOfEveryKindWhateverWasDoneToIt) {
    using P = Indexing::DbProps;
    using R = Indexing::IdxPlaybackRequest;
    // A step gets both messages and may touch either. The flags are the expected answers for
    // kDbVersion, kPathDelimiter and kViews of P, and for kStreamInfo of R.
    struct Case {
        const char* done;
        std::function<void(P&, R&)> step;
        bool version, delimiter, views, stream;
    };
    // What counts as set differs by kind. A number or text counts once written, even as 0 or "". A
    // list counts while it has elements, so adding one and emptying the list gives false. A
    // sub-object counts as soon as it is edited, even if nothing is put in it, until it is
    // cleared.
    const Case cases[] = {
        {"nothing", [](P&, R&) {}, false, false, false, false},
        {"zero and an empty text written", [](P& p, R&) {
             p.set(P::kDbVersion, 0);
             p.set(P::kPathDelimiter, "");
         }, true, true, false, false},
        {"written and cleared", [](P& p, R& r) {
             p.set(P::kDbVersion, 3);
             p.clear(P::kDbVersion);
             r.edit(R::kStreamInfo).set(Indexing::StreamInfo::kJob, 4);
             r.clear(R::kStreamInfo);
         }, false, false, false, false},
        {"an element added to a list", [](P& p, R&) { p.edit(P::kViews).add(); }, false, false, true, false},
        {"a list added to and emptied", [](P& p, R&) {
             p.edit(P::kViews).add();
             p.edit(P::kViews).clear();
         }, false, false, false, false},
        {"a sub-object edited and left empty", [](P&, R& r) { (void)r.edit(R::kStreamInfo); },
         false, false, false, true},
        {"a sub-object's field written", [](P&, R& r) {
             r.edit(R::kStreamInfo).set(Indexing::StreamInfo::kJob, 4);
         }, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.done);
        // Both messages are new for each case, so no step sees what an earlier one left behind.
        P props;
        R request;
        c.step(props, request);
        P readProps;
        R readRequest;
        std::string bytes;
        // Zero means success for both directions. A failure ends the whole test, because the
        // checks below would otherwise judge a copy that was not read.
        ASSERT_EQ(props.SerializeBinary(bytes), 0);
        ASSERT_EQ(readProps.UnserializeBinary(bytes.data(), bytes.size()), 0);
        // The buffer is used again, and emptying it keeps the first message's bytes out of the
        // second's whether SerializeBinary appends or replaces.
        bytes.clear();
        ASSERT_EQ(request.SerializeBinary(bytes), 0);
        ASSERT_EQ(readRequest.UnserializeBinary(bytes.data(), bytes.size()), 0);
        // The original and the copy face the same expectations, so a written zero and an emptied
        // list must keep their meaning through the binary form.
        for (const P* p : {&props, &readProps}) {
            EXPECT_EQ(p->has(P::kDbVersion), c.version);
            EXPECT_EQ(p->has(P::kPathDelimiter), c.delimiter);
            EXPECT_EQ(p->has(P::kViews), c.views);
            EXPECT_EQ(p->isSet(P::kDbVersion.number), c.version);
            EXPECT_EQ(p->isSet(P::kViews.number), c.views);
        }
        // The case to watch is the sub-object left empty: it has no content to write, yet the copy
        // must still report it as set.
        for (const R* r : {&request, &readRequest}) {
            EXPECT_EQ(r->has(R::kStreamInfo), c.stream);
            EXPECT_EQ(r->isSet(R::kStreamInfo.number), c.stream);
        }
    }
}

TEST(TypedMessageTest, SubObjectsReadEmptyWhenUnsetAndEditInPlace) {
    Indexing::IdxPlaybackRequest request;
    // Only const members can be called through this reference, so the reads below cannot pick an
    // overload that would create the sub-object.
    const Indexing::IdxPlaybackRequest& constRequest = request;
    Indexing::StreamInfo::CRef unset = constRequest.get(Indexing::IdxPlaybackRequest::kStreamInfo);
    // An unset sub-object reads as an empty message of its proper class rather than as null, so
    // callers can chain get() without checking first.
    EXPECT_EQ(unset.message().getTagID(), Indexing::StreamInfo::kClassHash);
    EXPECT_EQ(unset.get(Indexing::StreamInfo::kJob), 0);
    EXPECT_TRUE(request.empty());  // reading never creates

    // This view is taken while the sub-object is still empty and is written to afterwards; the XML
    // at the end shows that those later writes reached request.
    Indexing::StreamInfo::Ref stream = request.edit(Indexing::IdxPlaybackRequest::kStreamInfo);
    EXPECT_TRUE(request.has(Indexing::IdxPlaybackRequest::kStreamInfo));  // marked set while empty
    stream.set(Indexing::StreamInfo::kJob, 41);
    // One chain opens the inner sub-object and writes into it, with no separate step to create it.
    stream.edit(Indexing::StreamInfo::kDatabaseInfo).set(IdxMetadata::IdxDbInfo::kDb, "db1");

    // The other way to fill a sub-object is to build it on its own and hand it over whole.
    Indexing::StreamInfo copy;
    copy.set(Indexing::StreamInfo::kJob, 42);
    Indexing::IdxPlaybackRequest other;
    other.set(Indexing::IdxPlaybackRequest::kStreamInfo, copy);
    EXPECT_EQ(other.get(Indexing::IdxPlaybackRequest::kStreamInfo).get(Indexing::StreamInfo::kJob), 42);

    // The text is taken from request and not from the view, so both values must have landed in the
    // parent, one level and two levels down.
    const std::string xml = request.AsString();
    EXPECT_NE(xml.find("<job>41</job>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<db>db1</db>"), std::string::npos) << xml;
}

}  // namespace

namespace {

// isOnlySet answers for the field by its number, whatever else the message holds or held, and the
// same of the message read back from its binary form.
TEST(TypedMessageTest, IsOnlySetSaysWhetherOneFieldAloneIsSet) {
    using I = IdxMetadata::IndexingMetadata;
    // A step prepares one message; onlyChangeTime is the expected answer for kFileChangeTime,
    // asked by its number.
    struct Case {
        const char* done;
        std::function<void(I&)> step;
        bool onlyChangeTime;
    };
    // The rows follow the same idea of being set as has(): a change time of 0 counts, a cleared
    // link target no longer does, and a sub-object that was merely opened counts as a second field
    // and turns the answer to false.
    const Case cases[] = {
        {"nothing", [](I&) {}, false},
        {"the change time", [](I& m) { m.set(I::kFileChangeTime, 7); }, true},
        {"the change time at zero", [](I& m) { m.set(I::kFileChangeTime, 0); }, true},
        {"the change time and a link target", [](I& m) {
             m.set(I::kFileChangeTime, 7);
             m.set(I::kLinkTarget, "/t");
         }, false},
        {"a link target alone", [](I& m) { m.set(I::kLinkTarget, "/t"); }, false},
        {"the change time, a link target cleared", [](I& m) {
             // The link target goes in first and is cleared last, so the message has held two
             // fields and must still answer as if it had held one.
             m.set(I::kLinkTarget, "/t");
             m.set(I::kFileChangeTime, 7);
             m.clear(I::kLinkTarget);
         }, true},
        {"the change time and an empty sub-object opened", [](I& m) {
             m.set(I::kFileChangeTime, 7);
             (void)m.edit(I::kOrphanInfo);
         }, false},
        {"the change time cleared", [](I& m) {
             m.set(I::kFileChangeTime, 7);
             m.clear(I::kFileChangeTime);
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.done);
        I message;
        c.step(message);
        std::string bytes;
        // A message that cannot be written or read back ends the whole test, so the cases after it
        // are not run.
        ASSERT_EQ(message.SerializeBinary(bytes), 0);
        I read;
        ASSERT_EQ(read.UnserializeBinary(bytes.data(), bytes.size()), 0);
        for (const I* m : {&message, &read}) {
            EXPECT_EQ(m->isOnlySet(I::kFileChangeTime.number), c.onlyChangeTime);
            // No step writes kInode, so the answer is false throughout, also where exactly one
            // other field is set. An isOnlySet that merely counted set fields would fail here.
            EXPECT_FALSE(m->isOnlySet(I::kInode.number));
        }
    }
}

}  // namespace
