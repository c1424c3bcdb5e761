// The XML form of messages: one element per class (named "namespace.Name"), a child per set field
// named after the field, sub-objects nested, lists as repeated children. Integers are decimal;
// bytes, and texts that XML cannot carry unchanged, are hexadecimal with encoding="hex".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <pugixml.hpp>

#include "base/KeskFile.h"
#include "messages/KeskMessageCodec.h"
#include "messages/MessageRegistry.h"

namespace {

// ResultOf hands this number back as the int result of the public calls for refused XML, a message
// that cannot be written and a null file pointer alike; KeskMessageBinary.cpp defines the same
// value for its own refusals.
constexpr int kInvalidInput = 22;
// Writer and reader share these two spellings: SetText marks a text it had to turn into
// hexadecimal with them, and ElementText refuses an attribute that differs in name or value.
// Changing either makes texts already stored in that form unreadable.
constexpr const char* kEncodingAttribute = "encoding";
constexpr const char* kHexEncoding = "hex";

// Lets pugixml save a document straight into a string. The library may hand over its output in
// several pieces, so write appends each one; the string is held by reference and must outlive the
// writer.
class StringWriter : public pugi::xml_writer {
public:
    explicit StringWriter(std::string& out) : m_out(out) {}
    void write(const void* data, size_t size) override {
        m_out.append(static_cast<const char*>(data), size);
    }

private:
    std::string& m_out;
};

// Puts text under child so that ReadTextual gets the same bytes back. With alwaysHex the attribute
// is left out, because the reader knows from the Bytes kind that the content is hexadecimal and
// refuses attributes there. A Text of the bytes 61 and 01 (hex) holds a control character, so it
// goes out as 6101, marked hex.
void SetText(pugi::xml_node& child, const std::string& text, bool alwaysHex) {
    if (alwaysHex || !KeskMessageCodec::IsPlainXmlText(text)) {
        if (!alwaysHex) {
            child.append_attribute(kEncodingAttribute) = kHexEncoding;
        }
        child.text().set(KeskMessageCodec::ToHex(text).c_str());
    } else if (!text.empty()) {
        // An empty text adds no character data: ElementText then finds nothing to collect and
        // returns an empty string, so the element's presence alone carries the value.
        child.append_child(pugi::node_pcdata).set_value(text.c_str());
    }
}

// Where text holds a NUL, as a byte or as a character reference the parser would decode, or npos.
// The parser hands text on as C strings, so a NUL would end a field early: "a&#0;b" would name "a".
// A reference's number is summed in 32 bits as the parser sums it, so that &#4294967296; counts as
// the NUL it wraps to; CDATA sections and comments decode no references.
size_t FindNul(const std::string& text) {
    // A raw NUL is reported first, even one inside a comment or CDATA section, and even when a
    // reference to NUL comes earlier in the text.
    const size_t raw = text.find('\0');
    if (raw != std::string::npos) return raw;
    for (size_t at = 0; at < text.size(); ++at) {
        const char* const unparsedEnd = text.compare(at, 9, "<![CDATA[") == 0 ? "]]>"
                                        : text.compare(at, 4, "<!--") == 0    ? "-->"
                                                                              : nullptr;
        if (unparsedEnd != nullptr) {
            // Moves to the terminator's first character, and the loop steps on from there. Without
            // a terminator the rest of the text is all unparsed, so no reference can follow.
            at = text.find(unparsedEnd, at);
            if (at == std::string::npos) return std::string::npos;
            continue;
        }
        if (text.compare(at, 2, "&#") != 0) continue;
        // For "a&#0;b", at is 1 and the digits start at end 3; one digit leaves code at 0, end 4
        // is the semicolon, and 1 is returned. "&#10;" sums to 10 and is passed over.
        const bool hex = at + 2 < text.size() && text[at + 2] == 'x';
        size_t end = at + (hex ? 3 : 2);
        uint32_t code = 0;
        for (; end < text.size(); ++end) {
            int digit = 0;
            // Parsing one character at a time stops end at the first non-digit, and lets a long
            // number wrap in code instead of meeting from_chars's range error.
            if (const auto result = std::from_chars(text.data() + end, text.data() + end + 1, digit, hex ? 16 : 10);
                result.ec != std::errc()) {
                break;
            }
            code = code * (hex ? 16u : 10u) + static_cast<uint32_t>(digit);
        }
        // At least one digit and the closing semicolon are required: "&#;" and an unfinished "&#0"
        // leave code at 0 too, but are no references.
        if (end > at + (hex ? 3 : 2) && end < text.size() && text[end] == ';' && code == 0) return at;
    }
    return std::string::npos;
}

// Builds the error for XML that does not fit the message. detail is printed directly after what,
// so a what that takes a detail ends in a space.
KeskError Refuse(const pugi::xml_node& node, const char* what, const std::string& detail) {
    return FXErrorUtil::ErrorErrNo(IDX_HERE, kInvalidInput, "Bad message XML at <%s>: %s%s",
                                   node.name(), what, detail.c_str());
}

// The element's character data; fails when it holds elements or attributes other than those
// the field's kind allows.
KeskError ElementText(const pugi::xml_node& element, bool allowEncoding, std::string& text,
                      bool& isHex) {
    isHex = false;
    for (pugi::xml_attribute attribute : element.attributes()) {
        if (!allowEncoding || std::string_view(attribute.name()) != kEncodingAttribute ||
            std::string_view(attribute.value()) != kHexEncoding) {
            return Refuse(element, "unexpected attribute ", attribute.name());
        }
        isHex = true;
    }
    text.clear();
    // Comments and CDATA sections can split one text into several nodes, so the pieces are joined:
    // plain a, a CDATA section holding b, then plain c give "abc".
    for (pugi::xml_node child : element.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            text += child.value();
        } else if (child.type() != pugi::node_comment) {
            return Refuse(element, "expected only text inside the field", "");
        }
    }
    return KeskError();
}

// Blanks around the number are trimmed, but nothing else may surround it: from_chars takes a
// leading minus and no plus, and must stop exactly at last, so "12x" is refused. For " -7\n" begin
// is 1 and end is 2, which leaves "-7". A number beyond 64 bits gives an error status.
KeskError ParseInteger(const pugi::xml_node& element, const std::string& text, int64_t& value) {
    size_t begin = text.find_first_not_of(" \t\n");
    size_t end = text.find_last_not_of(" \t\n");
    if (begin == std::string::npos) {
        return Refuse(element, "empty integer", "");
    }
    const char* first = text.data() + begin;
    const char* last = text.data() + end + 1;
    auto [position, status] = std::from_chars(first, last, value);
    if (status != std::errc() || position != last) {
        return Refuse(element, "not a 64-bit integer: ", text.substr(0, 40));
    }
    return KeskError();
}

// The counterpart of SetText: Bytes are decoded as hexadecimal without a mark, texts only when
// marked, and unmarked text is taken as it is, blanks included. After bad hexadecimal data, value
// may hold part of the decoded bytes, so a caller must drop it on error.
KeskError ReadTextual(const pugi::xml_node& element, KeskFieldKind kind, std::string& value) {
    std::string text;
    bool isHex = false;
    KeskError err = ElementText(element, kind == KeskFieldKind::Text || kind == KeskFieldKind::ListText,
                                text, isHex);
    if (err.IsError()) {
        return err;
    }
    if (kind == KeskFieldKind::Bytes || isHex) {
        if (!KeskMessageCodec::FromHex(text.c_str(), value)) {
            return Refuse(element, "bad hexadecimal data", "");
        }
        return KeskError();
    }
    value = std::move(text);
    return KeskError();
}

KeskError ReadInteger(const pugi::xml_node& element, int64_t& value) {
    std::string text;
    bool isHex = false;
    // With allowEncoding false, ElementText refuses every attribute, so isHex stays false and
    // needs no check.
    KeskError err = ElementText(element, false, text, isHex);
    return err.IsError() ? err : ParseInteger(element, text, value);
}

}  // namespace

// ---------------------------------------------------------------- helpers

int KeskMessageCodec::ResultOf(const KeskError& err, KeskError* detail) {
    // detail is overwritten on success as well, so an error object used for several calls does not
    // keep an older failure.
    if (detail != nullptr) {
        *detail = err;
    }
    if (err.IsSuccess()) {
        return 0;
    }
    // An error that carries no number must still differ from success, so it becomes -1.
    return err.GetErrNo() != 0 ? err.GetErrNo() : -1;
}

bool KeskMessageCodec::IsPlainXmlText(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f) {
                return false;
            }
            ++i;
            continue;
        }
        // A UTF-8 sequence: lead byte, then continuation bytes; overlong forms and surrogates
        // are refused as XML parsers would.
        size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc2 ? 2 : 0;
        // Length 0 means a stray continuation byte or a lead of c0 or c1, which could only begin
        // an overlong form; leads above f4 would go past 10ffff. The last test keeps the loop
        // below from reading beyond a sequence cut short by the end of the text.
        if (length == 0 || byte > 0xf4 || i + length > text.size()) {
            return false;
        }
        // The shifted mask keeps the lead byte's payload bits: 1f for two bytes, 0f for three, 07
        // for four. For e2 82 ac, code goes from 2 to 130 to 8364, which is 20ac in hexadecimal.
        uint32_t code = byte & (0x7f >> length);
        for (size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3f);
        }
        // Two-byte sequences need no range test, since a lead of c2 or more already gives at least
        // 80 (hex). fffe and ffff are well-formed UTF-8 but not XML characters.
        if ((length == 3 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
            (length == 4 && (code < 0x10000 || code > 0x10ffff)) || code == 0xfffe ||
            code == 0xffff) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string KeskMessageCodec::ToHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    // The bytes must be taken as unsigned: a plain char of 80 (hex) or more can be negative, and
    // its shifted value would then index outside kDigits.
    for (unsigned char byte : bytes) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0xf]);
    }
    return hex;
}

// Undoes ToHex, also taking upper-case digits and blanks around the digits, though not between
// them. No digits at all give empty bytes and true. An odd count leaves bytes untouched, while a
// bad digit leaves what was decoded before it, so bytes is meaningful only after true.
bool KeskMessageCodec::FromHex(const char* text, std::string& bytes) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string_view hex(text);
    while (!hex.empty() && (hex.front() == ' ' || hex.front() == '\n' || hex.front() == '\t')) {
        hex.remove_prefix(1);
    }
    while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\n' || hex.back() == '\t')) {
        hex.remove_suffix(1);
    }
    if (hex.size() % 2 != 0) {
        return false;
    }
    bytes.clear();
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int high = digit(hex[i]);
        int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // For "4a", high is 4 and low is 10, which makes 4 * 16 + 10 = 74, the letter J.
        bytes.push_back(static_cast<char>((high << 4) | low));
    }
    return true;
}

// Gets the field's slot from StoredField and gives objects and object lists their element class.
// The XML reader calls it for every child element, the binary reader through ReuseField when a
// slot has no room of the right kind.
KeskMessageBase::Field& KeskMessageCodec::NewField(KeskMessageBase& message,
                                                   const KeskFieldInfo& info) {
    KeskMessageBase::Field& field = message.StoredField(info.number, info.index, info.kind);
    if (info.kind == KeskFieldKind::Object || info.kind == KeskFieldKind::ListObject) {
        auto& list = std::get<KeskMessageList>(field.value);
        // Only an empty list is replaced: when children repeat, the list already holds the
        // elements read before, and a new one would lose them.
        if (list.empty()) {
            list = KeskMessageList(info.elementClassHash);
        }
    }
    return field;
}

// ---------------------------------------------------------------- writing

KeskError KeskMessageCodec::WriteXmlFields(const KeskMessageBase& message,
                                           pugi::xml_node& element) {
    // Recurses into sub-objects and adds to the tree as it goes. A failure leaves the children
    // written so far in place, so the caller must discard the tree, as serialize does with its
    // local document.
    for (size_t slot = 0; slot < message.m_fields.size(); ++slot) {
        const KeskMessageBase::Field& field = message.m_fields[slot];
        if (!field.IsSet()) {
            continue;
        }
        const KeskFieldInfo* info = &message.SlotInfo(slot);
        const uint32_t index = info->index;
        // The switch below writes by the field's own kind, while ReadXmlFields reads by the
        // registry's, so a field where the two differ could not be read back as it was.
        if (info->kind != field.kind) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, kInvalidInput,
                                           "Message %s holds field index %u unknown to its class",
                                           message.getClassName().c_str(), index);
        }
        auto child = [&]() { return element.append_child(info->name); };
        switch (field.kind) {
            case KeskFieldKind::Int64:
                child().text().set(std::to_string(std::get<int64_t>(field.value)).c_str());
                break;
            case KeskFieldKind::Text:
            case KeskFieldKind::Bytes: {
                pugi::xml_node node = child();
                SetText(node, std::get<std::string>(field.value), field.kind == KeskFieldKind::Bytes);
                break;
            }
            case KeskFieldKind::ListInt64:
                // The values 1 and 2 become two children of the same name, which ReadXmlFields
                // gathers into one list again. An empty list writes no child at all.
                for (int64_t value : std::get<std::vector<int64_t>>(field.value)) {
                    child().text().set(std::to_string(value).c_str());
                }
                break;
            case KeskFieldKind::ListText:
                for (const std::string& value : std::get<std::vector<std::string>>(field.value)) {
                    pugi::xml_node node = child();
                    SetText(node, value, false);
                }
                break;
            case KeskFieldKind::Object:
            case KeskFieldKind::ListObject:
                // An Object keeps its message in a list too, so one loop serves both kinds. An
                // item without set fields still gives an empty child, which the reader counts as
                // present.
                for (const KeskMessageBase& item : std::get<KeskMessageList>(field.value)) {
                    pugi::xml_node node = child();
                    KeskError err = WriteXmlFields(item, node);
                    if (err.IsError()) {
                        return err.Push(IDX_HERE);
                    }
                }
                break;
        }
    }
    return KeskError();
}

// The whole tree is built before out is touched, so a failure leaves out as it was and a success
// replaces its content. The text has no XML declaration; writeXmlToFile relies on that when it
// puts one in front.
int KeskMessageBase::serialize(std::string& out, bool indent, KeskError* error) const {
    if (m_classInfo == nullptr) {
        return KeskMessageCodec::ResultOf(
            FXErrorUtil::ErrorErrNo(IDX_HERE, kInvalidInput, "Cannot write a message of no class"),
            error);
    }
    pugi::xml_document document;
    pugi::xml_node root = document.append_child(m_classInfo->XmlName().c_str());
    KeskError err = KeskMessageCodec::WriteXmlFields(*this, root);
    if (err.IsError()) {
        return KeskMessageCodec::ResultOf(err.Push(IDX_HERE), error);
    }
    out.clear();
    StringWriter writer(out);
    unsigned int flags = pugi::format_no_declaration | (indent ? pugi::format_indent : pugi::format_raw);
    document.save(writer, "  ", flags, pugi::encoding_utf8);
    return KeskMessageCodec::ResultOf(KeskError(), error);
}

// A failure comes back as text inside the string, so a caller that must tell it from a message has
// to use serialize.
std::string KeskMessageBase::AsString() const {
    std::string text;
    KeskError err;
    if (serialize(text, false, &err) != 0) {
        return "<unwritable message: " + err.GetText() + ">";
    }
    return text;
}

// ---------------------------------------------------------------- reading

KeskError KeskMessageCodec::ReadXmlFields(const pugi::xml_node& element, KeskMessageBase& message,
                                          int depth) {
    // unserialize starts at depth 1 and every sub-object adds one, which bounds the recursion
    // whatever the input.
    if (depth > KeskMessageBase::kMaxNestingDepth) {
        return Refuse(element, "messages nested too deeply", "");
    }
    if (element.first_attribute()) {
        return Refuse(element, "unexpected attribute ", element.first_attribute().name());
    }
    // The message must have its class by now: unserialize constructs the outermost one from the
    // root's hash, and NewField sets the element class for those that add creates.
    const KeskClassInfo& classInfo = *message.m_classInfo;
    for (pugi::xml_node child : element.children()) {
        if (child.type() == pugi::node_comment) {
            continue;
        }
        // Indentation between child elements does not arrive here, because the parse flags in
        // unserialize drop it.
        if (child.type() != pugi::node_element) {
            return Refuse(element, "unexpected text between fields", "");
        }
        const KeskFieldInfo* info = classInfo.FieldByName(child.name());
        if (info == nullptr) {
            return Refuse(child, "no such field in ", classInfo.QualifiedName());
        }
        bool isList = info->kind == KeskFieldKind::ListInt64 ||
                      info->kind == KeskFieldKind::ListText ||
                      info->kind == KeskFieldKind::ListObject;
        // Refusing a repeated single-valued field means that no earlier value is silently
        // overwritten, and keeps an Object's list at one element. Lists are exempt, since their
        // elements come as repeated children.
        if (!isList && message.FindField(info->index, info->kind) != nullptr) {
            return Refuse(child, "field given twice", "");
        }
        KeskMessageBase::Field& field = NewField(message, *info);
        KeskError err;
        switch (info->kind) {
            case KeskFieldKind::Int64:
                err = ReadInteger(child, std::get<int64_t>(field.value));
                break;
            case KeskFieldKind::Text:
            case KeskFieldKind::Bytes:
                err = ReadTextual(child, info->kind, std::get<std::string>(field.value));
                break;
            case KeskFieldKind::ListInt64: {
                int64_t value = 0;
                err = ReadInteger(child, value);
                // Each child adds one element to the list that NewField returns, so children 1 and
                // 2 leave it holding 1, 2. A value is added even when reading it failed; the check
                // after the switch then ends the read, and unserialize drops the whole message.
                std::get<std::vector<int64_t>>(field.value).push_back(value);
                break;
            }
            case KeskFieldKind::ListText: {
                std::string value;
                err = ReadTextual(child, info->kind, value);
                std::get<std::vector<std::string>>(field.value).push_back(std::move(value));
                break;
            }
            case KeskFieldKind::Object:
            case KeskFieldKind::ListObject: {
                KeskMessageBase& item = std::get<KeskMessageList>(field.value).add();
                field.markedSet = true;  // present in the text, so set even when empty
                err = ReadXmlFields(child, item, depth + 1);
                break;
            }
        }
        if (err.IsError()) {
            return err.Push(IDX_HERE);
        }
    }
    return KeskError();
}

// Checks from the outside in: NULs before parsing, then the syntax, a single root element, its
// class and last its fields. The result is built in a separate message and moved into this one at
// the end, so a failure at any step leaves this message unchanged.
int KeskMessageBase::unserialize(const std::string& text, KeskError* error) {
    if (const size_t nul = FindNul(text); nul != std::string::npos) {
        return KeskMessageCodec::ResultOf(
            FXErrorUtil::ErrorErrNo(IDX_HERE, kInvalidInput,
                                    "Bad message XML at offset %zu: a NUL character, which no field may hold", nul),
            error);
    }
    pugi::xml_document document;
    pugi::xml_parse_result parsed =
        document.load_buffer(text.data(), text.size(),
                             pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
    if (!parsed) {
        return KeskMessageCodec::ResultOf(
            FXErrorUtil::ErrorErrNo(IDX_HERE, kInvalidInput, "Bad message XML at offset %td: %s",
                                    parsed.offset, parsed.description()),
            error);
    }
    pugi::xml_node root;
    for (pugi::xml_node node : document.children()) {
        // The first element becomes the root. A second one fails the !root test and lands in the
        // error branch, as its type is not among those exempted there.
        if (node.type() == pugi::node_element && !root) {
            root = node;
        } else if (node.type() != pugi::node_declaration && node.type() != pugi::node_comment &&
                   node.type() != pugi::node_doctype) {
            return KeskMessageCodec::ResultOf(
                FXErrorUtil::ErrorErrNo(IDX_HERE, kInvalidInput,
                                        "Bad message XML: more than one message element"),
                error);
        }
    }
    if (!root) {
        return KeskMessageCodec::ResultOf(
            FXErrorUtil::ErrorErrNo(IDX_HERE, kInvalidInput, "Bad message XML: no message element"),
            error);
    }
    // Finding the class is not enough: the root must also be spelled exactly as XmlName gives it,
    // the form that serialize writes.
    const KeskClassInfo* info = MessageRegistry::Instance().FindByName(root.name());
    if (info == nullptr || info->XmlName() != root.name()) {
        return KeskMessageCodec::ResultOf(
            FXErrorUtil::ErrorErrNo(IDX_HERE, kInvalidInput, "Unknown message class <%s>",
                                    root.name()),
            error);
    }
    // A message of no class, with hash 0, takes whichever class the text names; any other accepts
    // only its own.
    if (m_classHash != 0 && info->hash != m_classHash) {
        return KeskMessageCodec::ResultOf(
            FXErrorUtil::ErrorErrNo(IDX_HERE, kInvalidInput,
                                    "Message XML holds %s where %s was expected",
                                    info->QualifiedName().c_str(), getClassName().c_str()),
            error);
    }
    // The class found sets the fresh message up for ReadXmlFields, and the root counts as nesting
    // level 1, as in the binary reader.
    KeskMessageBase parsedMessage(info->hash);
    KeskError err = KeskMessageCodec::ReadXmlFields(root, parsedMessage, 1);
    if (err.IsError()) {
        return KeskMessageCodec::ResultOf(err.Push(IDX_HERE), error);
    }
    *this = std::move(parsedMessage);
    return KeskMessageCodec::ResultOf(KeskError(), error);
}

// ---------------------------------------------------------------- files

int KeskMessageBase::readXmlFromFile(const std::string& path, KeskError* error) {
    // Binary mode passes the bytes on unchanged, leaving line ends to the XML parser.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return KeskMessageCodec::ResultOf(
            FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Cannot open message file [%s]",
                                     path.c_str()),
            error);
    }
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) {
        return KeskMessageCodec::ResultOf(
            FXErrorUtil::ErrorSystem(IDX_HERE, EIO, "Cannot read message file [%s]", path.c_str()),
            error);
    }
    KeskError err;
    if (unserialize(content.str(), &err) != 0) {
        // The error is rebuilt so that its text names the file, while its number stays the one
        // unserialize gave. An empty file ends up here too, as it holds no message element.
        err = FXErrorUtil::ErrorErrNo(IDX_HERE, err.GetErrNo(), "%s (file [%s])",
                                      err.GetText().c_str(), path.c_str());
    }
    return KeskMessageCodec::ResultOf(err, error);
}

// Reads until Read yields no more bytes, then parses the whole content at once. The file is not
// closed here, and after a failure part of it may have been read while the message is unchanged.
int KeskMessageBase::readXmlFromFile(KeskFile* file, KeskError* error, uint64_t maxBytes) {
    if (file == nullptr) {
        return KeskMessageCodec::ResultOf(
            FXErrorUtil::ErrorErrNo(IDX_HERE, kInvalidInput, "NULL parameter passed"), error);
    }
    std::string content;
    char chunk[8192];
    for (;;) {
        size_t count = 0;
        KeskError err = file->Read(chunk, sizeof(chunk), count);
        if (err.IsError()) {
            return KeskMessageCodec::ResultOf(err.Push(IDX_HERE), error);
        }
        if (count == 0) {
            break;
        }
        // content never grows past maxBytes, so the subtraction cannot wrap, as adding count to
        // the size could near the type's limit. With maxBytes 10000 and 8192 bytes held, 1808 more
        // may come; a larger chunk is refused before it is stored.
        if (count > maxBytes - content.size()) {
            return KeskMessageCodec::ResultOf(
                FXErrorUtil::ErrorErrNo(IDX_HERE, 27, "Message file [%s] holds more than the [%llu] bytes allowed",
                                        file->GetPath().c_str(), static_cast<unsigned long long>(maxBytes)),
                error);
        }
        content.append(chunk, count);
    }
    KeskError err;
    if (unserialize(content, &err) != 0) {
        err = FXErrorUtil::ErrorErrNo(IDX_HERE, err.GetErrNo(), "%s (file [%s])",
                                      err.GetText().c_str(), file->GetPath().c_str());
    }
    return KeskMessageCodec::ResultOf(err, error);
}

namespace {

// Succeeds only once all bytes are written, flushed and the descriptor closed, so writeXmlToFile
// does not rename a file whose content is still pending. A file already at path is emptied first;
// after a failure a partial one may remain for the caller to remove.
KeskError WriteWholeFile(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Cannot create [%s]", path.c_str());
    }
    size_t written = 0;
    while (written < content.size()) {
        ssize_t count = ::write(fd, content.data() + written, content.size() - written);
        // A signal may interrupt write before it takes any bytes, so the same range is tried
        // again.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            // close may change errno, so the write's own error is kept before it.
            int saved = errno;
            ::close(fd);
            return FXErrorUtil::ErrorSystem(IDX_HERE, saved, "Cannot write [%s]", path.c_str());
        }
        // write may take fewer bytes than asked: if 4096 of 10000 go out, the next round sends the
        // remaining 5904 from offset 4096.
        written += static_cast<size_t>(count);
    }
    if (::fsync(fd) != 0) {
        int saved = errno;
        ::close(fd);
        return FXErrorUtil::ErrorSystem(IDX_HERE, saved, "Cannot flush [%s]", path.c_str());
    }
    // A failed close is not repeated: the descriptor may already be released, and its number could
    // by then belong to another open file.
    if (::close(fd) != 0) {
        return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Cannot close [%s]", path.c_str());
    }
    return KeskError();
}

}  // namespace

// Writes to a temporary file beside path and renames it into place, so path holds either its old
// content or the complete new text, and a failed write leaves the old file alone.
int KeskMessageBase::writeXmlToFile(const std::string& path, KeskError* error) const {
    std::string text;
    KeskError err;
    if (serialize(text, true, &err) != 0) {
        return KeskMessageCodec::ResultOf(err.Push(IDX_HERE), error);
    }
    text.insert(0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    std::string temporary = path + ".tmp";
    err = WriteWholeFile(temporary, text);
    if (err.IsError()) {
        std::remove(temporary.c_str());
        return KeskMessageCodec::ResultOf(err.Push(IDX_HERE), error);
    }
    // The temporary name differs from path only by its suffix, so both lie in the same directory,
    // where rename replaces an existing file in one step.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        err = FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Cannot rename [%s] to [%s]",
                                       temporary.c_str(), path.c_str());
        // The error was built from errno before this call, because remove may change it.
        std::remove(temporary.c_str());
        return KeskMessageCodec::ResultOf(err, error);
    }
    return KeskMessageCodec::ResultOf(KeskError(), error);
}
