// Feeds arbitrary text to the parser of a stored security text ("<ACL id>:<A|D>:<rwx>;..."), and
// what it accepts to both ACL rules, with requester ids and a mask drawn from the input. The parser
// answers entries or error 22 with none, never a crash; the entries it answers, written back as
// text, parse to the same entries; the rules decide on any entries without a crash.
//
// The input, text: its first byte picks the rules' mask (bits 0 to 2) and the application type
// (bit 6: the type that ignores a deny of everyone), then comes the security text, and after the
// first '\n' up to eight requester ids as decimal numbers, each ended by any other character.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzBytes.h"
#include "base/EvDebug.h"
#include "qualify/AclChecks.h"

namespace {

using FuzzBytes::Check;

std::string TextOf(const I2::ACLEntries& entries) {
    std::string text;
    for (const auto& [id, info] : entries) {
        if (!text.empty()) text += ';';
        text += std::to_string(id) + ':' + info.type + ':' + info.permissions;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t newline = input.find('\n');
    const std::string text = input.substr(0, newline);
    const std::string ids = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    I2::ACLEntries entries;
    KeskError err = I2::DeNormalizeSecurityInfoIntoAllowedDeniedList(text, entries);
    if (err.IsError()) {
        Check(err.GetErrNo() == 22 && entries.empty());
        return 0;
    }
    I2::ACLEntries again;
    Check(I2::DeNormalizeSecurityInfoIntoAllowedDeniedList(TextOf(entries), again).IsSuccess());
    Check(again.size() == entries.size());
    for (const auto& [id, info] : entries) {
        const auto found = again.find(id);
        Check(found != again.end() && found->second.type == info.type && found->second.permissions == info.permissions);
    }

    std::vector<uint32_t> allowedIds;
    const char* const idsEnd = ids.data() + ids.size();
    for (const char* at = ids.data(); at < idsEnd && allowedIds.size() < 8;) {
        uint32_t id = 0;
        const auto [end, error] = std::from_chars(at, idsEnd, id);
        if (error == std::errc()) allowedIds.push_back(id);
        at = end == idsEnd ? end : end + 1;
    }
    EvDebug log;
    const I2::AclChecker checker(log, (mode & 0x40) != 0 ? 63 : 1, '/');
    const bool unordered = checker.ApplyACLRules(entries, allowedIds);
    const bool ordered = checker.ApplyACLRulesOrderedWithMask(entries, allowedIds, mode & 0x7);
    // No requester id, no entry: nothing is let through.
    if (allowedIds.empty() || entries.empty()) Check(!unordered);
    if (entries.empty()) Check(!ordered);
    return 0;
}
