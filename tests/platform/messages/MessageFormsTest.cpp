// The two wire forms of messages, XML and binary: round trips of every field kind and of nested
// lists, refusal of malformed input (with the target left as it was), and the file helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "MessageSamples.h"
#include "base/KeskFile.h"
#include "framework/ActionLogCommands.h"
#include "messages/MessageClasses.h"
#include "messages/MessageRegistry.h"
#include "support/ActionLogFixture.h"

namespace {

using namespace message_samples;
namespace Cmd = I2::ActionLogCommands;

struct Form {
    const char* name;
    std::function<int(const KeskMessageBase&, std::string&)> write;
    std::function<int(KeskMessageBase&, const std::string&, KeskError*)> read;
};

const Form kForms[] = {
    {"Xml",
     [](const KeskMessageBase& m, std::string& out) { return m.serialize(out, false); },
     [](KeskMessageBase& m, const std::string& in, KeskError* e) { return m.unserialize(in, e); }},
    {"IndentedXml",
     [](const KeskMessageBase& m, std::string& out) { return m.serialize(out, true); },
     [](KeskMessageBase& m, const std::string& in, KeskError* e) { return m.unserialize(in, e); }},
    {"Binary",
     [](const KeskMessageBase& m, std::string& out) { return m.SerializeBinary(out); },
     [](KeskMessageBase& m, const std::string& in, KeskError* e) {
         return m.UnserializeBinary(in.data(), in.size(), e);
     }},
};

class MessageFormTest : public ::testing::TestWithParam<Form> {
protected:
    // Writes message, reads it into a message of no class, and returns what was read.
    KeskMessageBase RoundTrip(const KeskMessageBase& message) {
        std::string encoded;
        EXPECT_EQ(GetParam().write(message, encoded), 0);
        KeskMessageBase decoded;
        KeskError err;
        EXPECT_EQ(GetParam().read(decoded, encoded, &err), 0) << err.AsString() << "\n" << encoded;
        return decoded;
    }
};

TEST_P(MessageFormTest, EveryFieldKindAndNestedListsSurvive) {
    for (const KeskMessageBase& message :
         {KeskMessageBase(MakeValidationRequest()), KeskMessageBase(MakeDbProps())}) {
        KeskMessageBase decoded = RoundTrip(message);
        EXPECT_EQ(decoded, message) << message.AsString() << "\n" << decoded.AsString();
        EXPECT_EQ(decoded.getTagID(), message.getTagID());
    }
    // The element with no field set is still the third element of the inner list.
    KeskMessageBase decoded = RoundTrip(MakeValidationRequest());
    const KeskMessageBase& info =
        decoded.getObjectAccessor(9, 15, 48, 916, kDataValidationReq, 0x85f691);
    EXPECT_EQ(info.getlistobject(1, 1, kExtentValidationInfo, kComponentsHash).size(), 3u);
}

TEST_P(MessageFormTest, AwkwardTextsSurviveExactly) {
    databrowse::BrowseAdvancedConfig config;
    constexpr uint32_t kConfig = databrowse::BrowseAdvancedConfig::kClassHash;
    std::vector<std::string>& views = config.getliststring(10, 13, true, kConfig, 0xde0738);
    for (const std::string& text : kAwkwardTexts) {
        views.push_back(text);
        config.setstring(2, 2, text, kConfig, 0xb22f7a);
        KeskMessageBase decoded = RoundTrip(config);
        EXPECT_EQ(decoded.getstring(2, 2, kConfig, 0xb22f7a), text);
    }
    EXPECT_EQ(RoundTrip(config).getliststring(10, 13, kConfig, 0xde0738), views);
}

TEST_P(MessageFormTest, SetStateSurvives) {
    // Set to zero or empty is set; a marked empty sub-object is set; untouched fields stay unset.
    IdxMetadata::IdxMetaData metadata;
    constexpr uint32_t kMeta = IdxMetadata::IdxMetaData::kClassHash;
    metadata.getObjectAccessor(true, true, 19, 19, 101, 54, kMeta, 0x253b0a);
    metadata.getObjectAccessor(true, false, 22, 22, 101, 34, kMeta, 0xef352);  // unmarked, empty
    metadata.getObjectAccessor(true, false, 1, 1, 101, 1, kMeta, 0xb4e5d0)
        .setint64(17, 32, 0, IdxMetadata::IndexingMetadata::kClassHash, 0x7a939);
    KeskMessageBase decoded = RoundTrip(metadata);
    EXPECT_TRUE(decoded.isSet(19));
    EXPECT_FALSE(decoded.isSet(22));
    EXPECT_TRUE(decoded.isSet(1));
    EXPECT_TRUE(decoded.getObjectAccessor(1, 1, 101, 1, kMeta, 0xb4e5d0).isSet(17));
    EXPECT_EQ(decoded, metadata);
}

TEST_P(MessageFormTest, TypedTargetRefusesAnotherClassAndStaysUnchanged) {
    std::string encoded;
    ASSERT_EQ(GetParam().write(MakeDbProps(), encoded), 0);
    Indexing::DataValidationReq target = MakeValidationRequest();
    KeskError err;
    EXPECT_NE(GetParam().read(target, encoded, &err), 0);
    EXPECT_EQ(err.GetErrNo(), 22);
    EXPECT_EQ(target, MakeValidationRequest());
}

INSTANTIATE_TEST_SUITE_P(Forms, MessageFormTest, ::testing::ValuesIn(kForms),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- XML

TEST(MessageXmlTest, TextIsReadableAndDeterministic) {
    std::string first;
    std::string second;
    ASSERT_EQ(MakeDbProps().serialize(first, true), 0);
    ASSERT_EQ(MakeDbProps().serialize(second, true), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first,
              "<Indexing.DbProps>\n"
              "  <pathDelimiter>/</pathDelimiter>\n"
              "  <views>\n"
              "    <viewType>0</viewType>\n"
              "    <viewId>view0</viewId>\n"
              "    <components>\n"
              "      <componentId>c0</componentId>\n"
              "      <field3>7</field3>\n"
              "    </components>\n"
              "    <components>\n"
              "      <componentId>c1</componentId>\n"
              "      <field3>7</field3>\n"
              "    </components>\n"
              "  </views>\n"
              "  <views>\n"
              "    <viewType>1</viewType>\n"
              "    <viewId>view1</viewId>\n"
              "    <components>\n"
              "      <componentId>c0</componentId>\n"
              "      <field3>7</field3>\n"
              "    </components>\n"
              "    <components>\n"
              "      <componentId>c1</componentId>\n"
              "      <field3>7</field3>\n"
              "    </components>\n"
              "  </views>\n"
              "  <lastFullSizeComputationTime>0</lastFullSizeComputationTime>\n"
              "  <dbVersion>12</dbVersion>\n"
              "</Indexing.DbProps>\n");
}

TEST(MessageXmlTest, HandWrittenTextWithSpacingAndCommentsIsRead) {
    Indexing::DbProps props;
    KeskError err;
    ASSERT_EQ(props.unserialize("<?xml version=\"1.0\"?>\n<!-- props -->\n"
                                "<Indexing.DbProps>\n  <dbVersion> 12 </dbVersion>\n"
                                "  <pathDelimiter encoding=\"hex\">2F</pathDelimiter>\n"
                                "</Indexing.DbProps>",
                                &err),
              0)
        << err.AsString();
    EXPECT_EQ(props.getint64(30, Indexing::DbProps::kClassHash, 0xcbaaac), 12);
    EXPECT_EQ(props.getstring(10, 13, Indexing::DbProps::kClassHash, 0x116607), "/");

    // A CDATA section decodes no references: what looks like one is its text.
    ASSERT_EQ(props.unserialize("<Indexing.DbProps><pathDelimiter><![CDATA[&#0;]]></pathDelimiter>"
                                "<!-- &#0; --></Indexing.DbProps>",
                                &err),
              0)
        << err.AsString();
    EXPECT_EQ(props.getstring(10, 13, Indexing::DbProps::kClassHash, 0x116607), "&#0;");
}

struct MalformedCase {
    const char* name;
    std::string text;
    const char* errorPart;
};

TEST(MessageXmlTest, MalformedTextIsRefusedAndLeavesTheMessageUnchanged) {
    const std::string open = "<Indexing.DataValidationReq>";
    const std::string close = "</Indexing.DataValidationReq>";
    const std::string openInfo = "<extentValidationInfo><components>";
    const std::string closeInfo = "</components></extentValidationInfo>";
    const MalformedCase cases[] = {
        {"empty", "", "No document element"},
        {"not xml", "just words", "Bad message XML"},
        {"cut short", open + "<opType>1</opType>", "Bad message XML at offset"},
        {"mismatched tags", open + "<opType>1</job>" + close, "Bad message XML at offset"},
        {"unknown class", "<Indexing.NoSuchThing/>", "Unknown message class"},
        {"class without namespace", "<DataValidationReq/>", "Unknown message class"},
        {"two messages", open + close + open + close, "more than one message"},
        {"unknown field", open + "<nope>1</nope>" + close, "no such field"},
        {"unknown nested field", open + openInfo + "<nope/>" + closeInfo + close, "no such field"},
        {"letters in integer", open + "<opType>12x</opType>" + close, "not a 64-bit integer"},
        {"integer too large", open + "<opType>9223372036854775808</opType>" + close,
         "not a 64-bit integer"},
        {"empty integer", open + "<opType/>" + close, "empty integer"},
        {"bad list integer", open + "<validAfiles>1</validAfiles><validAfiles>-</validAfiles>" + close,
         "not a 64-bit integer"},
        {"field twice", open + "<job>1</job><job>2</job>" + close, "given twice"},
        {"object twice",
         open + "<extentValidationInfo/><extentValidationInfo/>" + close, "given twice"},
        {"element inside text", open + "<groupName><b/></groupName>" + close, "only text"},
        {"text between fields", open + "<job>1</job>stray" + close, "unexpected text"},
        {"attribute on message", "<Indexing.DataValidationReq a=\"1\"/>", "unexpected attribute"},
        {"attribute on integer", open + "<job encoding=\"hex\">01</job>" + close,
         "unexpected attribute"},
        {"unknown encoding", open + "<groupName encoding=\"base64\">AA==</groupName>" + close,
         "unexpected attribute"},
        {"odd hex text", open + "<groupName encoding=\"hex\">abc</groupName>" + close,
         "bad hexadecimal"},
        // The reader hands texts on as C strings: a NUL would cut a name short, so that "a&#0;b"
        // named the database "a".
        {"reference to NUL", open + "<groupName>a&#0;b</groupName>" + close, "a NUL character"},
        {"hex reference to NUL", open + "<groupName>a&#x000;b</groupName>" + close, "a NUL character"},
        {"reference wrapping to NUL", open + "<groupName>a&#4294967296;b</groupName>" + close, "a NUL character"},
        {"NUL byte", open + "<groupName>a" + std::string(1, '\0') + "b</groupName>" + close, "a NUL character"},
        {"bad hex bytes",
         open + openInfo + "<bitmap>zz</bitmap>" + closeInfo + close, "bad hexadecimal"},
    };
    for (const MalformedCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Indexing::DataValidationReq target = MakeValidationRequest();
        KeskError err;
        EXPECT_NE(target.unserialize(testCase.text, &err), 0);
        EXPECT_EQ(err.GetErrNo(), 22);
        EXPECT_NE(err.GetText().find(testCase.errorPart), std::string::npos) << err.GetText();
        EXPECT_EQ(target, MakeValidationRequest());
    }
}

class MessageFileTest : public ::testing::Test {
protected:
    void SetUp() override { m_dir = m_scratch.path(); }
    IdxTest::ScratchDirectory m_scratch{"messages-test"};
    std::filesystem::path m_dir;
};

TEST_F(MessageFileTest, WrittenFileReadsBackAndLeavesNoTemporary) {
    std::string path = (m_dir / "dbprops.xml").string();
    ASSERT_EQ(MakeDbProps().writeXmlToFile(path), 0);
    Indexing::DbProps second = MakeDbProps();
    second.setint64(21, 30, 13, Indexing::DbProps::kClassHash, 0xcbaaac);
    ASSERT_EQ(second.writeXmlToFile(path), 0);  // replaces the first

    Indexing::DbProps read;
    KeskError err;
    ASSERT_EQ(read.readXmlFromFile(path, &err), 0) << err.AsString();
    EXPECT_EQ(read, second);

    KeskFile file;
    ASSERT_TRUE(file.Open(path, "rb").IsSuccess());
    Indexing::DbProps readThroughFile;
    ASSERT_EQ(readThroughFile.readXmlFromFile(&file, &err), 0) << err.AsString();
    EXPECT_EQ(readThroughFile, second);
    EXPECT_NE(readThroughFile.readXmlFromFile(static_cast<KeskFile*>(nullptr), &err), 0);
    EXPECT_EQ(err.GetErrNo(), 22);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(MessageFileTest, MissingOrDamagedFileIsAnErrorNamingTheFile) {
    Indexing::DbProps target = MakeDbProps();
    KeskError err;
    std::string missing = (m_dir / "missing.xml").string();
    EXPECT_NE(target.readXmlFromFile(missing, &err), 0);
    EXPECT_TRUE(err.IsError());

    std::string damaged = (m_dir / "damaged.xml").string();
    std::ofstream(damaged) << "<Indexing.DbProps><dbVersion>1";
    EXPECT_NE(target.readXmlFromFile(damaged, &err), 0);
    EXPECT_NE(err.GetText().find(damaged), std::string::npos) << err.GetText();
    EXPECT_EQ(target, MakeDbProps());

    EXPECT_NE(target.writeXmlToFile((m_dir / "no-such-dir" / "x.xml").string(), &err), 0);
    EXPECT_TRUE(err.IsError());
}

// ---------------------------------------------------------------- binary

std::string Binary(const KeskMessageBase& message) {
    std::string out;
    EXPECT_EQ(message.SerializeBinary(out), 0);
    return out;
}

TEST(MessageBinaryTest, EveryTruncationIsRefusedAndLeavesTheMessageUnchanged) {
    const std::string whole = Binary(MakeValidationRequest());
    const Indexing::DbProps before = MakeDbProps();
    for (size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE(length);
        KeskMessageBase target = before;
        KeskError err;
        EXPECT_NE(target.UnserializeBinary(whole.data(), length, &err), 0);
        EXPECT_EQ(err.GetErrNo(), 22);
        EXPECT_EQ(target, before);
    }
    KeskMessageBase target;
    EXPECT_EQ(target.UnserializeBinary(whole.data(), whole.size()), 0);
}

// The form written around one field, with that field's bytes put in its hole, is the whole form:
// for each set field of messages of every field kind (the last field, the first, a list of
// sub-objects), and for a field changed after the rest was written, whose lengths then take more
// bytes than they did.
TEST(MessageBinaryTest, AFormWrittenAroundAFieldTakesThatFieldsBytesAtItsHole) {
    auto splice = [](const KeskMessageBase& message, uint32_t number, const std::string& around, size_t hole) {
        std::string whole = around.substr(0, hole);
        EXPECT_TRUE(message.SerializeBinaryField(number, whole));
        return whole + around.substr(hole);
    };
    for (const KeskMessageBase& message : {KeskMessageBase(MakeValidationRequest()), KeskMessageBase(MakeDbProps())}) {
        const KeskClassInfo* info = MessageRegistry::Instance().FindByHash(message.getTagID());
        ASSERT_NE(info, nullptr);
        for (const std::string& name : message.getSetFieldNames()) {
            SCOPED_TRACE(name);
            const uint32_t number = info->FieldByName(name)->number;
            std::string around = "kept";  // what out held before is kept
            size_t hole = 0;
            ASSERT_TRUE(message.SerializeBinaryLeavingOut(number, around, hole));
            ASSERT_EQ(around.substr(0, 4), "kept");
            EXPECT_EQ(splice(message, number, around.substr(4), hole - 4), Binary(message));
        }
    }

    // Item metadata whose security text the player rewrites after the rest was written.
    IdxMetadata::IdxMetaData metadata(Cmd::MakeMetadata(
        {4242, "/target", false, true, "S-1-22-1-0:A:111;S-1-22-2-0:A:101", int64_t{0755}, std::nullopt}));
    const uint32_t security = IdxMetadata::IdxMetaData::kSecurity.number;
    std::string around;
    size_t hole = 0;
    ASSERT_TRUE(metadata.SerializeBinaryLeavingOut(security, around, hole));
    for (const std::string& text : {std::string("1:A:111;2:A:101"), std::string(300, 'x'), std::string()}) {
        SCOPED_TRACE(text.size());
        metadata.edit(IdxMetadata::IdxMetaData::kSecurity).set(IdxMetadata::SecurityMetadata::kSecurity, text);
        const std::string whole = splice(metadata, security, around, hole);
        EXPECT_EQ(whole, Binary(metadata));
        IdxMetadata::IdxMetaData read;
        ASSERT_EQ(read.UnserializeBinary(whole.data(), whole.size()), 0);
        EXPECT_EQ(read.get(IdxMetadata::IdxMetaData::kSecurity).get(IdxMetadata::SecurityMetadata::kSecurity), text);
    }

    // A field that is not set has no bytes and no hole: nothing is written.
    metadata.clear(IdxMetadata::IdxMetaData::kSecurity);
    std::string out = "kept";
    EXPECT_FALSE(metadata.SerializeBinaryLeavingOut(security, out, hole));
    EXPECT_FALSE(metadata.SerializeBinaryField(security, out));
    EXPECT_EQ(out, "kept");
}

// The binary form of a one-field DbProps: dbVersion (index 30) = 12.
std::string DbVersionTwelve() {
    Indexing::DbProps props;
    props.setint64(21, 30, 12, Indexing::DbProps::kClassHash, 0xcbaaac);
    return Binary(props);
}

struct CorruptCase {
    const char* name;
    std::string bytes;
    const char* errorPart;
};

TEST(MessageBinaryTest, CorruptedInputIsRefusedWithAClearError) {
    const std::string good = DbVersionTwelve();
    // Layout: hash(4) count(1) index(1) kind(1) length(1) value(8).
    ASSERT_EQ(good.size(), 16u);
    const std::string hash = good.substr(0, 4);
    auto with = [&](size_t at, char value) {
        std::string bytes = good;
        bytes[at] = value;
        return bytes;
    };
    const std::string listOfWrongClass = [] {
        Indexing::DbProps props;
        props.getlistobject(11, 17, true, Indexing::DbProps::kClassHash, 0xb01a6e).add();
        std::string bytes = Binary(props);
        // The element's class hash starts after hash, count, index, kind, length, element length.
        std::string viewHash = bytes.substr(9, 4);
        std::string componentHash = Binary(Indexing::DbComponent()).substr(0, 4);
        bytes.replace(9, 4, componentHash);
        return viewHash != componentHash ? bytes : std::string();
    }();
    const CorruptCase cases[] = {
        {"unknown class", with(0, 0x01), "unknown message class"},
        {"count beyond data", with(4, 0x7f), "more fields announced"},
        {"count too small", with(4, 0x00), "bytes after the last field"},
        {"unknown index", with(5, 0x01), "no such field"},
        {"wrong kind", with(6, 0x02) , "wrong kind"},
        {"kind out of range", with(6, 0x09), "wrong kind"},
        {"length beyond data", with(7, 0x09), "runs past the end"},
        {"integer too short", with(7, 0x07), "not 8 bytes long"},
        {"varint overflow",
         hash + std::string("\x01\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 11), "varint"},
        {"varint longer than needed",
         hash + std::string("\x81\x00", 2) + good.substr(5), "shortest form"},
        {"index repeated",
         hash + "\x02" + good.substr(5) + good.substr(5), "out of order or repeated"},
        {"trailing bytes", good + "x", "bytes after the last field"},
        {"list element of another class", listOfWrongClass, "another class"},
        {"null data", std::string(), "truncated class hash"},
    };
    for (const CorruptCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ASSERT_FALSE(testCase.bytes.empty() && std::string(testCase.name) != "null data");
        Indexing::DbProps target = MakeDbProps();
        KeskError err;
        const char* data = testCase.bytes.empty() ? nullptr : testCase.bytes.data();
        EXPECT_NE(target.UnserializeBinary(data, testCase.bytes.size(), &err), 0);
        EXPECT_EQ(err.GetErrNo(), 22);
        EXPECT_NE(err.GetText().find(testCase.errorPart), std::string::npos) << err.GetText();
        EXPECT_EQ(target, MakeDbProps());
    }
}

// A read that runs out inside a field's header, a list's element length or a nested payload names
// the byte of the outermost message where it stopped and what it was reading.
TEST(MessageBinaryTest, AReadThatRunsOutNamesTheByteWhereItStopped) {
    const std::string hash = DbVersionTwelve().substr(0, 4);
    struct Case {
        const char* name;
        std::string bytes;
        const char* text;
    };
    // A field's header is index, kind, length; views is the list of objects at index 17 (0x11, kind 7).
    const Case cases[] = {
        {"field count", hash + std::string("\x80", 1), "Bad binary message at byte 5: truncated field count"},
        {"field index", hash + std::string("\x01\x9e\x80\x80", 4),
         "Bad binary message at byte 8: truncated field index"},
        {"field length", hash + std::string("\x01\x1e\x01\x88", 4),
         "Bad binary message at byte 8: truncated field length"},
        {"field past the data", hash + std::string("\x01\x1e\x01\x09", 4),
         "Bad binary message at byte 8: length runs past the end of the data"},
        {"list element length", hash + std::string("\x01\x11\x07\x01\x88", 5),
         "Bad binary message at byte 9: truncated list element length"},
        {"list element past its list", hash + std::string("\x01\x11\x07\x02\x88\x01", 6),
         "Bad binary message at byte 10: length runs past the end of the data"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Indexing::DbProps target = MakeDbProps();
        KeskError err;
        EXPECT_NE(target.UnserializeBinary(testCase.bytes.data(), testCase.bytes.size(), &err), 0);
        EXPECT_EQ(err.GetErrNo(), 22);
        EXPECT_EQ(err.GetText(), testCase.text);
        EXPECT_EQ(target, MakeDbProps());
    }
}

TEST(MessageBinaryTest, FlippedBytesNeverCrashAndNeverHalfFill) {
    // Whatever a damaged byte turns the data into, the reader either accepts a whole message or
    // refuses and leaves the target as it was.
    const std::string whole = Binary(MakeValidationRequest());
    const Indexing::DataValidationReq before = MakeValidationRequest();
    for (size_t at = 0; at < whole.size(); ++at) {
        for (unsigned char flip : {0x01, 0x80, 0xff}) {
            std::string damaged = whole;
            damaged[at] = static_cast<char>(damaged[at] ^ flip);
            KeskMessageBase target = before;
            if (target.UnserializeBinary(damaged.data(), damaged.size()) != 0) {
                EXPECT_EQ(target, before) << "byte " << at;
            } else {
                std::string again;
                target.SerializeBinary(again);
                EXPECT_EQ(again, damaged) << "byte " << at;
            }
        }
    }
}

// A batch of one command whose item's security text has the given length: four levels of sub-object
// and a list of objects between the batch and the text.
Indexing::ActionLogBatch BatchWithSecurityText(size_t length) {
    Indexing::IdxCommand command;
    command.edit(Indexing::IdxCommand::kItem)
        .edit(Indexing::IdxItem::kMetadata)
        .edit(IdxMetadata::IdxMetaData::kSecurity)
        .set(IdxMetadata::SecurityMetadata::kSecurity, std::string(length, 's'));
    Indexing::ActionLogBatch batch;
    batch.edit(Indexing::ActionLogBatch::kCommands).list().add(std::move(command));
    return batch;
}

// Logs and stored metadata hold these bytes: the form is fixed down to the byte, not only readable
// back. Fields go in storage-index order (the link target's 28 before the change time's 32).
TEST(MessageBinaryTest, TheBinaryFormIsExactlyTheDocumentedBytes) {
    IdxMetadata::IdxMetaData metadata;
    auto indexing = metadata.edit(IdxMetadata::IdxMetaData::kIndexing);
    indexing.set(IdxMetadata::IndexingMetadata::kFileChangeTime, 0x0102);
    indexing.set(IdxMetadata::IndexingMetadata::kLinkTarget, "ab");
    metadata.edit(IdxMetadata::IdxMetaData::kSecurity).set(IdxMetadata::SecurityMetadata::kSecurity, "x");
    const std::string expected = std::string("\x0c\x85\xf4\x65\x02", 5) +                   // class, 2 fields
                                 std::string("\x01\x04\x15", 3) +                               // indexing: 21 bytes
                                 std::string("\xba\x35\x19\x65\x02", 5) +                    // its class, 2 fields
                                 std::string("\x1c\x02\x02" "ab", 5) +                         // link target
                                 std::string("\x20\x01\x08\x02\x01\0\0\0\0\0\0", 11) + // change time
                                 std::string("\x13\x04\x09", 3) +                               // security: 9 bytes
                                 std::string("\x2a\x8f\xf0\x65\x01", 5) +                    // its class, 1 field
                                 std::string("\x01\x02\x01" "x", 4);                           // the text
    EXPECT_EQ(Binary(metadata), expected);
    // Written after what a buffer holds already, the form is the same.
    std::string appended = "kept";
    ASSERT_EQ(metadata.SerializeBinary(appended), 0);
    EXPECT_EQ(appended, "kept" + expected);
}

TEST(MessageBinaryTest, NestedLengthsTakeTheirShortestFormAtEveryLevel) {
    // Each level's length crosses one byte (128) and two bytes (16,384) somewhere in these ranges;
    // the reader takes only shortest-form lengths that end exactly where their message does.
    std::vector<size_t> lengths = {0, 1};
    for (size_t length = 100; length <= 140; ++length) lengths.push_back(length);
    for (size_t length = 16350; length <= 16400; ++length) lengths.push_back(length);
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        const Indexing::ActionLogBatch batch = BatchWithSecurityText(length);
        const std::string bytes = Binary(batch);
        KeskMessageBase decoded;
        KeskError err;
        ASSERT_EQ(decoded.UnserializeBinary(bytes.data(), bytes.size(), &err), 0) << err.AsString();
        EXPECT_EQ(decoded, batch);
    }
    // The security object of 127 and of 128 bytes: hash, count, index, kind and the text's own
    // length (one byte) take 8 bytes of each, so the length before it is 0x7f, then 0x80 0x01.
    IdxMetadata::IdxMetaData metadata;
    for (const auto& [textLength, lengthBytes] :
         std::vector<std::pair<size_t, std::string>>{{119, "\x7f"}, {120, "\x80\x01"}}) {
        metadata.edit(IdxMetadata::IdxMetaData::kSecurity)
            .set(IdxMetadata::SecurityMetadata::kSecurity, std::string(textLength, 's'));
        const std::string bytes = Binary(metadata);
        // hash (4), field count, the field's index and kind, then the length.
        EXPECT_EQ(bytes.substr(7, lengthBytes.size()), lengthBytes) << textLength;
        EXPECT_EQ(bytes.size(), 7 + lengthBytes.size() + 8 + textLength) << textLength;
    }
}

TEST(MessageBinaryTest, BinaryBufferFeedsTheReader) {
    const std::string whole = Binary(MakeDbProps());
    for (bool borrow : {true, false}) {
        BinaryBuffer buffer;
        buffer.SetReadBuffer(whole.data(), whole.size(), borrow);
        KeskMessageBase message;
        ASSERT_EQ(message.UnserializeBinary(buffer), 0);
        EXPECT_EQ(message, MakeDbProps());
        EXPECT_EQ(buffer.remaining(), 0u);
    }
}

}  // namespace
