// Sample messages shared by the message-library tests: small, but together they use every field
// kind, sub-objects, and messages inside lists inside messages.
#pragma once

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "messages/MessageClasses.h"

// Test failures show messages as their XML.
inline void PrintTo(const KeskMessageBase& message, std::ostream* out) { *out << message.AsString(); }

namespace message_samples {

// Field addresses used by the tests (number, index, hash), as callers write them.
constexpr uint32_t kDataValidationReq = Indexing::DataValidationReq::kClassHash;
constexpr uint32_t kExtentValidationInfo = Indexing::ExtentValidationInfo::kClassHash;
constexpr uint32_t kComponentExtentBitmap = Indexing::ComponentExtentBitmap::kClassHash;
constexpr uint32_t kComponentsHash = 0xf51172;  // ExtentValidationInfo 1: the component list

// Texts that XML cannot carry as they are, or that a careless writer would trim or escape wrongly.
inline const std::string kAwkwardTexts[] = {
    "<&>\"' plain",
    "  leading and trailing  ",
    "   ",
    "tab\tnew\nline",
    "carriage\rreturn",
    std::string("nul\0inside", 10),
    "\x01\x1f control",
    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
    "bad utf8 \xff\xfe \xc3",
    "]]> end of cdata",
};

// A data-validation request with an integer, texts, a list of integers, and a sub-object holding
// a list of sub-objects with texts and bytes.
inline Indexing::DataValidationReq MakeValidationRequest() {
    Indexing::DataValidationReq request;
    request.setint64(1, 1, std::numeric_limits<int64_t>::min(), kDataValidationReq, 0xbc38bb);
    request.setint64(3, 3, -1, kDataValidationReq, 0x9a9b8);
    request.setstring(6, 6, "group <1> & \"2\"", kDataValidationReq, 0x4818a1);
    request.setstring(7, 10, "", kDataValidationReq, 0x2e8c29);
    request.getlistint64(8, 14, true, kDataValidationReq, 0x215dd2) = {
        0, -1, std::numeric_limits<int64_t>::max(), 42};
    KeskMessageBase& info = request.getObjectAccessor(true, true, 9, 15, 48, 916,
                                                      kDataValidationReq, 0x85f691);
    KeskMessageList& components =
        info.getlistobject(1, 1, true, kExtentValidationInfo, kComponentsHash);
    constexpr uint32_t componentIdHash = 0x18aa9;
    constexpr uint32_t bitmapHash = 0x544660;
    KeskMessageBase& first = components.add();
    first.setstring(1, 1, "component-1", kComponentExtentBitmap, componentIdHash);
    first.setbytes(3, 3, std::string("\0\xff\x10 bits", 8), kComponentExtentBitmap, bitmapHash);
    KeskMessageBase& second = components.add();
    second.setstring(1, 1, "", kComponentExtentBitmap, componentIdHash);
    components.add();  // an element with no field set still counts as an element
    return request;
}

// Database properties with a list of views, each with a list of components; list of texts kept
// in the advanced configuration's views.
inline Indexing::DbProps MakeDbProps() {
    constexpr uint32_t kDbProps = Indexing::DbProps::kClassHash;
    constexpr uint32_t kDbView = Indexing::DbView::kClassHash;
    constexpr uint32_t kDbComponent = Indexing::DbComponent::kClassHash;
    Indexing::DbProps props;
    props.setint64(21, 30, 12, kDbProps, 0xcbaaac);
    props.setstring(10, 13, "/", kDbProps, 0x116607);
    props.setint64(8, 26, 0, kDbProps, 0xedac6e);
    KeskMessageList& views = props.getlistobject(11, 17, true, kDbProps, 0xb01a6e);
    for (int viewNumber = 0; viewNumber < 2; ++viewNumber) {
        KeskMessageBase& view = views.add();
        view.setint64(1, 1, viewNumber, kDbView, 0x47637f);
        view.setstring(2, 2, "view" + std::to_string(viewNumber), kDbView, 0x532ea0);
        KeskMessageList& components = view.getlistobject(3, 6, true, kDbView, 0x176634);
        for (int componentNumber = 0; componentNumber < 2; ++componentNumber) {
            KeskMessageBase& component = components.add();
            component.setstring(1, 1, "c" + std::to_string(componentNumber), kDbComponent,
                                0x3bdaf8);
            component.setint64(3, 9, 7, kDbComponent, 0x4d35bf);
        }
    }
    return props;
}

}  // namespace message_samples
