/*
 * Turns the paths, ids, GUIDs and numbers of the index into text and back. Splitting, mount
 * comparison and GUID making first cut trailing delimiters through FixedLength, so "/a/b" and
 * "/a/b/" give the same result. A version GUID is built on the object GUID: ObjectGuidDigest
 * hashes the path, and VersionGuidDigest hashes that digest's text together with the application
 * GUID and four numbers. The parsers that fill output arguments work in locals first and leave
 * those arguments alone when they fail.
 */
#include "base/IdxUtils.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <regex>
#include <string_view>

#include <unistd.h>

#include "base/KeskMD5.h"

namespace I2 {

const std::string toEscapeItems = "(){},";

}  // namespace I2

namespace I2::Utils {

namespace {

// True for a path that is only a root: one delimiter, or a drive and a delimiter ("C:\").
bool IsRoot(std::string_view path, char delim) {
    // The size is tested first, so an empty path is no root and no index goes past the end.
    if (path.size() == 1) return path[0] == delim;
    return path.size() == 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
           path[2] == delim;
}


std::string Lowered(std::string text) {
    // tolower is undefined for negative values, hence the cast to unsigned char. Folding goes byte
    // by byte, not by whole UTF-8 characters.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The value of each hexadecimal digit, -1 for every other character: every item's version GUID
// text is read digit by digit.
constexpr std::array<int8_t, 256> kHexValues = [] {
    std::array<int8_t, 256> values{};
    // Without this fill the unset entries would be 0 and every stray character would read as the
    // digit 0.
    for (int8_t& value : values) value = -1;
    for (int digit = 0; digit < 10; ++digit) values['0' + digit] = static_cast<int8_t>(digit);
    for (int digit = 0; digit < 6; ++digit) {
        values['a' + digit] = static_cast<int8_t>(10 + digit);
        values['A' + digit] = static_cast<int8_t>(10 + digit);
    }
    return values;
}();

// char may be signed; without the cast a byte above 0x7F would index before the table.
int HexValue(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

// The two lower-case hexadecimal digits of each byte value: every item's GUIDs are written as text
// a byte at a time.
constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> pairs{};
    for (int byte = 0; byte < 256; ++byte) pairs[byte] = {kDigits[byte >> 4], kDigits[byte & 0x0F]};
    return pairs;
}();

const char kLogfilePrefix[] = "ActionLog_";
const char kLogfileSuffix[] = ".log";
// A digit's position is its value, and the digits rise in ASCII order, so names of equal width
// sort as their numbers do.
const char kBase32Digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

}  // namespace

// The length of path without trailing delimiters, stopping at a root: with '/', "/a//" gives 2,
// "//" gives 1 and an empty path 0. It only measures, so callers can work on a view without a
// copy.
size_t FixedLength(std::string_view path, char delim) {
    while (path.size() > 1 && path.back() == delim && !IsRoot(path, delim)) path.remove_suffix(1);
    return path.size();
}

std::string FixPath(const std::string& path, char delim) { return path.substr(0, FixedLength(path, delim)); }

std::string EscapePath(const std::string& path, const std::string& chars) {
    std::string escaped;
    escaped.reserve(path.size() + 8);
    for (char c : path) {
        // The backslash and the double quote are escaped whatever chars holds; the backslash has
        // to be, or it could not be told from one added here. With chars "{}", a{b becomes a\{b.
        if (c == '\\' || c == '"' || chars.find(c) != std::string::npos) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

void SplitParentBaseName(const std::string& path, char delim, std::string& parent, std::string& base) {
    // Read in place: playback splits every item's path, most often one already fixed. So parent and
    // base must be strings other than path.
    const std::string_view fixed(path.data(), FixedLength(path, delim));
    if (IsRoot(fixed, delim)) {
        parent.assign(fixed);
        base.clear();
        return;
    }
    // "/a/b" splits into "/a" and "b", "/a" into "/" and "a", and a name without a delimiter gets
    // an empty parent.
    size_t last = fixed.rfind(delim);
    if (last == std::string_view::npos) {
        parent.clear();
        base.assign(fixed);
        return;
    }
    base.assign(fixed.substr(last + 1));
    const std::string_view folder = fixed.substr(0, last);
    parent.assign(folder);
    // A top-level item's parent is the root itself, delimiter included ("/" or a drive's "C:\").
    const bool isDrive = folder.size() == 2 && IsRoot(fixed.substr(0, 3), delim);
    if (folder.empty() || isDrive) parent += delim;
}

// True when the two paths are equal or one lies under the other; below is set only when the mount
// path lies under path. For path "/data", the mount "/data/vol" gives true with below set. For
// path "/data/vol/x" and the same mount the answer is true with below clear.
bool IsRelevantMountPath(const std::string& path, const std::string& mountPath, char delim, bool caseSensitive,
                         bool& below) {
    below = false;
    std::string a = FixPath(path, delim);
    std::string b = FixPath(mountPath, delim);
    if (!caseSensitive) {
        a = Lowered(a);
        b = Lowered(b);
    }
    if (a.empty() || b.empty()) return false;
    if (a == b) return true;
    // outer contains inner when it is a whole-component prefix of it.
    auto contains = [delim](const std::string& outer, const std::string& inner) {
        if (inner.size() <= outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
        // The prefix must end at a component border, so "/data" does not contain "/database". A
        // root already ends with the delimiter, so for it the next character needs no test.
        return outer.back() == delim || inner[outer.size()] == delim;
    };
    if (contains(a, b)) {
        below = true;
        return true;
    }
    return contains(b, a);
}

std::string FormBackupSetAndDbName(const std::string& backupSet, const std::string& dbName) {
    return backupSet + ":" + dbName;
}

std::string MangleViewComponentId(const std::string& view, const std::string& component) {
    return view + "*" + component;
}

KeskError DemangleViewComponent(const std::string& mangled, std::string& view, std::string& component) {
    // The last star separates, so a view may itself contain stars but a component may not: "v*1*c"
    // gives "v*1" and "c".
    size_t star = mangled.rfind('*');
    if (star == std::string::npos) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid view component id [%s]", mangled.c_str());
    }
    view = mangled.substr(0, star);
    component = mangled.substr(star + 1);
    return KeskError();
}

std::string MangleStreamId(const std::string& stream, const std::string& view, const std::string& component) {
    return stream + "*" + view + "*" + component;
}

KeskError DeMangleStreamId(const std::string& mangled, std::string& stream, std::string& view,
                           std::string& component) {
    // The stream ends at the first star and the component starts after the last, so stars in
    // between stay in the view: "s*v*1*c" gives "s", "v*1" and "c". A stream or component that
    // contains a star does not come back as it was.
    size_t first = mangled.find('*');
    size_t last = mangled.rfind('*');
    // Equal positions mean a single star, which leaves no room for a view.
    if (first == std::string::npos || first == last) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid mangled stream id [%s]", mangled.c_str());
    }
    stream = mangled.substr(0, first);
    view = mangled.substr(first + 1, last - first - 1);
    component = mangled.substr(last + 1);
    return KeskError();
}

// Reads 16 bytes and writes 32 digits and a terminator, so text must have room for 33 characters.
// Null bytes give an empty text.
void md5_bytes_to_str(const unsigned char* bytes, char* text) {
    if (text == nullptr) return;
    if (bytes == nullptr) {
        text[0] = '\0';
        return;
    }
    for (int i = 0; i < 16; ++i) std::memcpy(text + 2 * i, kHexPairs[bytes[i]].data(), 2);
    text[32] = '\0';
}

bool md5_str_to_bytes(const char* text, unsigned char* bytes) {
    if (text == nullptr || bytes == nullptr || std::strlen(text) != 32) return false;
    // Digits are gathered here first, so a bad one late in the text leaves the caller's bytes
    // unchanged. Both letter cases are accepted, dashes are not.
    unsigned char parsed[16];
    for (int i = 0; i < 16; ++i) {
        int high = HexValue(text[2 * i]);
        int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        parsed[i] = static_cast<unsigned char>((high << 4) | low);
    }
    std::memcpy(bytes, parsed, sizeof(parsed));
    return true;
}

namespace {

// The MD5 of FixPath(path, delim), folded to lower case when foldCase, hashed where it lies.
KeskMD5::Digest ObjectGuidDigest(const std::string& path, bool foldCase, char delim) {
    const std::string_view fixed(path.data(), FixedLength(path, delim));
    return foldCase ? KeskMD5::OfFolded(fixed) : KeskMD5::Of(fixed);
}

void AssignHex(const KeskMD5::Digest& digest, std::string& guid) {
    char text[33];
    md5_bytes_to_str(digest.data(), text);
    guid.assign(text, 32);
}

}  // namespace

int GetObjectGuid(const std::string& path, bool foldCase, char delim, std::string& guid) {
    AssignHex(ObjectGuidDigest(path, foldCase, delim), guid);
    return 0;
}

int GetVersionGuid(const std::string& path, const std::string& appGuid, uint64_t modTime, uint64_t jobId,
                   uint64_t size, uint64_t flags, bool foldCase, char delim, std::string& guid, int) {
    // The path enters only through its object digest, so two paths with the same object GUID get
    // the same version GUID when the other values match.
    AssignHex(VersionGuidDigest(ObjectGuidDigest(path, foldCase, delim), appGuid, modTime, jobId, size, flags), guid);
    return 0;
}

KeskMD5::Digest VersionGuidDigest(const KeskMD5::Digest& objectGuid, std::string_view appGuid, uint64_t modTime,
                                  uint64_t jobId, uint64_t size, uint64_t flags) {
    // The MD5 of "<object GUID>|<appGuid>|<modTime>|<jobId>|<size>|<flags>", fed in three pieces
    // instead of built as one text: a GUID is made for every item an agent sends and every version
    // the index writes.
    char head[33];  // the object GUID's text and its '|' (md5_bytes_to_str ends the text with a 0)
    md5_bytes_to_str(objectGuid.data(), head);
    head[32] = '|';
    char numbers[4 * 21];  // '|' and up to 20 digits each
    char* end = numbers;
    // The order and the separators are part of the GUID: changing either gives every version a new
    // one. Values 5, 0, 0 and 1 become "|5|0|0|1", whose first '|' also ends appGuid.
    for (uint64_t value : {modTime, jobId, size, flags}) {
        *end++ = '|';
        // to_chars writes no terminator and returns the end of the digits, where the next '|'
        // goes. The buffer holds four values of full length, so it cannot run out of room.
        end = std::to_chars(end, numbers + sizeof(numbers), value).ptr;
    }
    KeskMD5 md5;
    md5.Update(head, sizeof(head));
    md5.Update(appGuid.data(), appGuid.size());
    md5.Update(numbers, static_cast<size_t>(end - numbers));
    return md5.Final();
}

std::string UnixUserSid(uint32_t uid) { return "S-1-22-1-" + std::to_string(uid); }

std::string UnixGroupSid(uint32_t gid) { return "S-1-22-2-" + std::to_string(gid); }

std::string UnixUserAccessInfo(uint32_t uid, const std::vector<uint32_t>& gids) {
    std::string text = UnixUserSid(uid);
    // The order is user, groups as given, then everyone, parted by single blanks: uid 1000 with
    // gid 100 starts "S-1-22-1-1000 S-1-22-2-100 ".
    for (uint32_t gid : gids) text += " " + UnixGroupSid(gid);
    return text + " " + kEveryoneSid;
}

std::string makeLogfileName(uint32_t number) {
    return kLogfilePrefix + std::to_string(number) + kLogfileSuffix;
}

// The reverse of makeLogfileName, with any folder in front ignored. 0 stands for a name of another
// form, and "ActionLog_0.log" gives 0 too.
uint32_t makeLogfileNumber(const std::string& baseName) {
    size_t slash = baseName.find_last_of("/\\");
    std::string name = slash == std::string::npos ? baseName : baseName.substr(slash + 1);
    const size_t prefix = std::strlen(kLogfilePrefix);
    const size_t suffix = std::strlen(kLogfileSuffix);
    // "<=" asks for at least one character between prefix and suffix, so "ActionLog_.log" gives 0.
    if (name.size() <= prefix + suffix || name.compare(0, prefix, kLogfilePrefix) != 0 ||
        name.compare(name.size() - suffix, suffix, kLogfileSuffix) != 0) {
        return 0;
    }
    std::string digits = name.substr(prefix, name.size() - prefix - suffix);
    // Ten digits are enough for every uint32_t and keep the 64-bit sum from overflowing. Ten-digit
    // values that are still too large, such as 4294967296, are caught at the end.
    if (digits.size() > 10) return 0;
    uint64_t number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    return number > UINT32_MAX ? 0 : static_cast<uint32_t>(number);
}

int ConvertoIdxBkpType(int64_t backupLevel, bool flag, int64_t value) {
    constexpr int kFull = 0x2, kIncremental = 0x4, kSyntheticFull = 0x8, kDifferential = 0x10;
    // With flag set, value is already the type and is passed through if it is positive and fits an
    // int; otherwise the result is a full backup.
    if (flag) return value > 0 && value <= INT32_MAX ? static_cast<int>(value) : kFull;
    // Levels and types are numbered differently: level 4 is a differential and gives 0x10, while
    // type 0x4 is an incremental. The two must not be mixed.
    switch (backupLevel) {
    case 2: return kIncremental;
    case 4: return kDifferential;
    case 64: return kSyntheticFull;
    default: return kFull;
    }
}

// Pads with zeros up to width but never cuts a longer number. The buffer needs room for the larger
// of width and 13 characters, plus the terminator; as width is capped at 63, 64 bytes are enough
// for any call.
char* ExtentNameConverter::Extent_dec_to_base32_v2(uint64_t value, char* buffer, int width) {
    if (buffer == nullptr) return nullptr;
    char digits[16];  // 64 bits need 13 base-32 digits
    int count = 0;
    do {
        // Digits come out lowest first and are written back in reverse. The loop runs once even
        // for 0, which gives "0"; 33 with width 4 gives "0011".
        digits[count++] = kBase32Digits[value & 0x1F];
        value >>= 5;
    } while (value != 0);
    if (width < 0) width = 0;
    if (width > 63) width = 63;
    int length = 0;
    for (int pad = count; pad < width; ++pad) buffer[length++] = '0';
    while (count > 0) buffer[length++] = digits[--count];
    buffer[length] = '\0';
    return buffer;
}

bool ExtentNameConverter::Extent_base32_to_dec(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    uint64_t parsed = 0;
    for (char c : text) {
        char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // strchr also finds the terminator of the digit string, so a zero character in text would
        // count as digit 32 without this test.
        const char* found = upper != '\0' ? std::strchr(kBase32Digits, upper) : nullptr;
        if (found == nullptr) return false;
        // Tested before the shift, which would otherwise push set bits out of the top. Leading
        // zeros do no harm, so a padded text of any length is read.
        if (parsed > (UINT64_MAX >> 5)) return false;
        parsed = (parsed << 5) | static_cast<uint64_t>(found - kBase32Digits);
    }
    value = parsed;
    return true;
}

KeskError getMyHostName(const std::string& clientName, bool, bool, std::string& hostName) {
    // A client name given by the caller wins, and the system is not asked.
    if (!clientName.empty()) {
        hostName = clientName;
        return KeskError();
    }
    // The zero fill and the size less one keep the name terminated even when gethostname cuts a
    // long name without ending it.
    char buffer[256] = {};
    if (gethostname(buffer, sizeof(buffer) - 1) != 0) {
        return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Cannot read this machine's host name");
    }
    hostName = buffer;
    return KeskError();
}

}  // namespace I2::Utils

namespace I2 {

bool IsNewIndexDbName(const std::string& dbName) {
    // Each dash is optional on its own, so 32 plain digits match as well as the 8-4-4-4-12 form.
    // The regex is static because building one is costly.
    static const std::regex guid("^[0-9A-Fa-f]{8}-?[0-9A-Fa-f]{4}-?[0-9A-Fa-f]{4}-?[0-9A-Fa-f]{4}-?[0-9A-Fa-f]{12}$");
    return std::regex_match(dbName, guid);
}

bool isVersionsPath(const std::string& text, std::vector<uint64_t>* numbers) {
    static const std::string kPrefix = "versions:";
    if (text.compare(0, kPrefix.size(), kPrefix) != 0) return false;
    std::vector<uint64_t> found;
    size_t at = kPrefix.size();
    while (true) {
        // Without a further comma find gives npos, which min turns into the end of the text, so
        // the last element needs no case of its own.
        const size_t end = std::min(text.find(',', at), text.size());
        // This refuses "versions:" alone, "versions:1,,2" and the trailing comma of "versions:1,".
        if (end == at) return false;  // an empty element
        uint64_t value = 0;
        for (size_t i = at; i < end; ++i) {
            const char c = text[i];
            if (c < '0' || c > '9') return false;
            const uint64_t digit = static_cast<uint64_t>(c - '0');
            // Solved for value, so the test itself cannot overflow as value * 10 + digit could.
            if (value > (UINT64_MAX - digit) / 10) return false;
            value = value * 10 + digit;
        }
        found.push_back(value);
        if (end == text.size()) break;
        at = end + 1;
    }
    // Appended only once the whole list is valid, after whatever numbers already holds, with order
    // and duplicates kept: "versions:3,17" adds 3 and 17. A null numbers only checks the text.
    if (numbers != nullptr) numbers->insert(numbers->end(), found.begin(), found.end());
    return true;
}

}  // namespace I2
