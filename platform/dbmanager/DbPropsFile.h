// The database properties on disk: one Indexing::DbProps in its XML form, in the file
// "dbprops.xml" of the database directory. A write goes to a temporary file of its own beside it
// ("dbprops.xml.tmp." and a unique suffix), which is flushed to the disk and then renamed over
// the old file, so a crash at any moment leaves the old properties or the new ones, never a mix;
// a leftover temporary file is ignored by readers.
//
// Threads: any thread or process may write or read at any time and always finds whole
// properties; the last rename wins. Writers that change what they read must serialise among
// themselves (DbCache::ChangeDbProps does, for one database).
#pragma once

#include "base/KeskError.h"

#include <string>

namespace Indexing {
class DbProps;
}

namespace I2::Utils {

constexpr const char* kDbPropsFileName = "dbprops.xml";
constexpr const char* kDbPropsWorkFileInfix = ".tmp.";

// The properties file of a database directory.
std::string DbPropsFilePath(const std::string& dbDir);
// Whether name (of a database directory's entry) is the temporary file of a properties write,
// which is renamed away or removed at any moment.
bool IsDbPropsWorkFile(const std::string& name);

// The lock file beside the properties that writers of several processes hold while they read,
// change and write them (DbCache::ChangeDbProps), and how long one waits for it.
std::string DbPropsLockPath(const std::string& dbDir);
constexpr int kDbPropsLockSeconds = 30;

// Writes props to dbDir/dbprops.xml atomically. 22 for an empty directory name.
KeskError DumpDbPropsToDisk(const std::string& dbDir, const Indexing::DbProps& props);

// Reads what DumpDbPropsToDisk wrote: 2 when there is no properties file, 1001 when it does not
// read as a properties message or its version is no 32-bit one (props then unchanged).
KeskError ReadDbPropsFromDisk(const std::string& dbDir, Indexing::DbProps& props);

// Test hook: called with the temporary file's path after it is written and flushed, before the
// rename. Null to remove.
void SetDbPropsBeforeRenameHook(void (*hook)(const std::string& tempPath));

}  // namespace I2::Utils
