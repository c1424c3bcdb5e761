// Free helpers of the index: canonical paths and their escaping for the query language, the
// composite keys the index builds from names (backup set and database, view and component,
// stream), GUID texts and the GUIDs of objects and versions, action-log file names, mount-path
// relevance and extent names. All are pure functions of their arguments and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/KeskError.h"
#include "base/KeskMD5.h"

namespace I2::Utils {

// ---- paths ----

// The stored form of a path: trailing delimiters dropped, but a root ("/", "\", "C:\") kept.
std::string FixPath(const std::string& path, char delim);
// The length of FixPath(path, delim): a path of that length is its own stored form.
size_t FixedLength(std::string_view path, char delim);

// path with every character of chars, and always '\' and '"', preceded by '\'. The query parser
// reads "\x" as x, so any name survives inside a quoted term or a brace list.
std::string EscapePath(const std::string& path, const std::string& chars);

}  // namespace I2::Utils

namespace I2 {

// The characters a path or name is escaped for when placed in a query-language value.
extern const std::string toEscapeItems;

}  // namespace I2

namespace I2::Utils {

// Splits FixPath(path) at its last delimiter: "/a/b" gives "/a" and "b"; "/a" gives "/" and "a";
// "a" gives "" and "a"; "/" gives "/" and "". Either part may be empty.
void SplitParentBaseName(const std::string& path, char delim, std::string& parent, std::string& base);

// True when path and mountPath are related: one at or below the other, compared with delim and
// caseSensitive on their FixPath forms. below: true exactly when mountPath lies strictly below path.
bool IsRelevantMountPath(const std::string& path, const std::string& mountPath, char delim, bool caseSensitive,
                         bool& below);

// ---- numbers ----

// Whether a number read from a request or a file fits a 32-bit unsigned field of the index whole:
// cut to fit, it would name another record or another time.
constexpr bool FitsUint32(int64_t value) { return value >= 0 && value <= int64_t{UINT32_MAX}; }

// ---- composite keys ----

// backupSet + ":" + dbName.
std::string FormBackupSetAndDbName(const std::string& backupSet, const std::string& dbName);

// view + "*" + component.
std::string MangleViewComponentId(const std::string& view, const std::string& component);
// Splits at the last "*". Error 22 when there is none.
KeskError DemangleViewComponent(const std::string& mangled, std::string& view, std::string& component);

// stream + "*" + view + "*" + component. REQUIRES: stream and component hold no "*".
std::string MangleStreamId(const std::string& stream, const std::string& view, const std::string& component);
// The inverse of MangleStreamId: stream up to the first "*", component after the last. Error 22
// when there are fewer than two.
KeskError DeMangleStreamId(const std::string& mangled, std::string& stream, std::string& view,
                           std::string& component);

// ---- GUIDs ----

// 16 bytes to 32 lower-case hexadecimal characters and a terminating NUL.
// REQUIRES: bytes holds 16 bytes, text room for 33 characters.
void md5_bytes_to_str(const unsigned char* bytes, char* text);
// 32 hexadecimal characters (either case) to 16 bytes. Any other length, a character that is
// not hexadecimal or a null pointer: false, bytes unchanged.
bool md5_str_to_bytes(const char* text, unsigned char* bytes);

// The object GUID text (32 hex) of a path: the MD5 of FixPath(path, delim), folded to lower
// case when foldCase. The same path gives the same GUID on every run and every server.
int GetObjectGuid(const std::string& path, bool foldCase, char delim, std::string& guid);
// The version GUID text (32 hex) of one version of a path: the MD5 of the object GUID and the
// version's application GUID, modification time, job, size and flags. reserved is unused.
int GetVersionGuid(const std::string& path, const std::string& appGuid, uint64_t modTime, uint64_t jobId,
                   uint64_t size, uint64_t flags, bool foldCase, char delim, std::string& guid, int reserved);
// The 16 bytes of that version GUID, from the digest of the path (its object GUID's bytes).
KeskMD5::Digest VersionGuidDigest(const KeskMD5::Digest& objectGuid, std::string_view appGuid, uint64_t modTime,
                                  uint64_t jobId, uint64_t size, uint64_t flags);

// ---- action-log files ----

// "ActionLog_<n>.log" for log number n.
std::string makeLogfileName(uint32_t number);
// The number of a log file name as makeLogfileName makes it (a directory part is ignored);
// 0 for any other name.
uint32_t makeLogfileNumber(const std::string& baseName);

// ---- backup types ----

// The index's backup type of a job (the bits an action log's stream information carries: 0x2
// full, 0x4 incremental, 0x8 synthetic full, 0x10 differential) from what the management server
// says of it: with the flag, value is that type already; without it, backupLevel is the job's
// level (1 full, 2 incremental, 4 differential, 64 synthetic full), any other level a full.
int ConvertoIdxBkpType(int64_t backupLevel, bool flag, int64_t value);

// ---- extent names ----

class ExtentNameConverter {
public:
    // value in base 32 (digits "0-9A-V"), zero-padded to width characters (more when the value
    // needs them), NUL-terminated in buffer; returns buffer. REQUIRES: buffer holds 64 chars.
    static char* Extent_dec_to_base32_v2(uint64_t value, char* buffer, int width);
    // The value of a base-32 text (either case); false for an empty text, another character,
    // or a value beyond 64 bits.
    static bool Extent_base32_to_dec(const std::string& text, uint64_t& value);
};

// ---- identities ----

// The one form in which Unix identities are SIDs, in the security texts of the agent and in the
// user access of a requester alike: "S-1-22-1-<uid>" for a user, "S-1-22-2-<gid>" for a group.
// "S-1-1-0" is everyone.
constexpr const char* kEveryoneSid = "S-1-1-0";
std::string UnixUserSid(uint32_t uid);
std::string UnixGroupSid(uint32_t gid);
// A requester's user access: the SIDs of its user, its groups and everyone (what a file grants
// others, it grants every user), separated by blanks.
std::string UnixUserAccessInfo(uint32_t uid, const std::vector<uint32_t>& gids);

// ---- hosts ----

// The host name of a client. This stand-in keeps no client registry: the index server's own
// machine answers for an empty client name, and any other client is named after its host.
// The two flags are accepted for the callers' sake and change nothing here.
KeskError getMyHostName(const std::string& clientName, bool, bool, std::string& hostName);

}  // namespace I2::Utils

namespace I2 {

// Whether a database name follows the new naming: the names the index gives its databases are
// GUIDs, 32 hexadecimal digits grouped 8-4-4-4-12, each dash between groups optional.
bool IsNewIndexDbName(const std::string& dbName);

// A versions path selects versions of the item named by the plain path before it, by their number
// in an all-versions answer (1 the first): "versions:" followed by one or more decimal numbers
// separated by ",", e.g. "versions:2,5". True for such a text; its numbers are then appended to
// numbers (may be null) in the order written. Any other text (an empty element, a sign, a blank, a number
// beyond 64 bits) is no versions path and leaves numbers unchanged.
bool isVersionsPath(const std::string& text, std::vector<uint64_t>* numbers);

}  // namespace I2
