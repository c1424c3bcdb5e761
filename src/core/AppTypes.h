// The application types: the number of the agent that backed an index's data up, which stream
// information, database properties and browse requests carry, and by which the factory picks the
// application class. Each number and each family of numbers is written here once: the subsystems
// register their classes by these lists, and a road that treats a family apart asks IsIn instead
// of listing numbers of its own.
#pragma once

#include <cstdint>
#include <span>

namespace I2::AppTypes {

// A family is a list of the factory's key type; a single number is signed, so that it compares
// with the signed and the unsigned fields that carry types alike.
using AppType = unsigned long;

// --- The families the factory makes, by class.
// The Windows file-system application.
constexpr AppType kWindowsFileSystem[] = {1, 11, 33, 34, 42, 43, 200102, 200106};
// The Windows application's types whose items' paths lose their leading delimiter ("/C:/dir" reads
// "C:/dir"). The two later numbers are not among them: what their agents write is answered as written.
constexpr AppType kDropsLeadingDelimiter[] = {1, 11, 33, 34, 42, 43};
constexpr AppType kUnixFileSystem[] = {17,     18,     19,     20,     21,     29,     36,     38,     63,
                                       64,     74,     200104, 200105, 200109, 200110, 200116, 200117, 200119,
                                       200120, 200121, 200124, 200125, 200126, 200129, 200130, 200131};
constexpr int64_t kSqlServer = 81;
constexpr int64_t kExtendedDatabase = 200101;
constexpr AppType kUnixOracle[] = {3, 5, 22, 61, 62, 80, 103, 104, 125, 128, 135};
constexpr AppType kWindowsOracle[] = {37, 200103, 200111, 200112, 200113, 200114, 200122, 200123};
constexpr int64_t kNas = 13;
constexpr int64_t kExchangeDatabase = 53;
// The two virtual-machine types, one application class.
constexpr int64_t kVirtualServer = 106;
constexpr int64_t kVirtualMachine = 200108;
constexpr AppType kVirtualMachines[] = {kVirtualServer, kVirtualMachine};
constexpr int64_t kVCenter = 200107;

// --- Families the roads treat apart.
// The Mac file system, one of the Unix file-system types: its ACL check lets a last deny of
// everyone pass, and an upgrade derives its object GUIDs again without regard to case.
constexpr int64_t kMac = 63;
// The types whose items take the database item form.
constexpr AppType kDatabaseItems[] = {3, 5, 22, 37, 61, 62, 80, 103, 104, 125, 128, 135};
// The types whose indexes have a file-system view validator.
constexpr AppType kFileSystemValidated[] = {1,  11, 17, 18, 19, 20, 21, 29, 33, 34, 36, 38, 42, 43, 63,
                                            64, 74, 135, 200102, 200104, 200105, 200106, 200126};

// Whether appType is one of family; a negative number is none.
constexpr bool IsIn(int64_t appType, std::span<const AppType> family) {
    if (appType < 0) return false;
    for (AppType member : family) {
        if (static_cast<AppType>(appType) == member) return true;
    }
    return false;
}

}  // namespace I2::AppTypes
