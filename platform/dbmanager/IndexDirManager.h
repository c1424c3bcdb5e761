// IndexDirManager hands out the directories of the index home: the index directory (one
// directory per database below it, "<index dir>/<backup set>/<database>"), the temporary
// directory, restore-vector directories per job, report directories and the NAS inode stores.
// The index home is "./idxhome" unless the host or a test sets another. A thread that runs a
// request of another index server of this process (the index client's loopback) works in that
// server's home for the length of a ThreadIndexHome scope: every directory handed out on the thread
// then lies in that home.
//
// Names taken from requests become path components; a component that is no plain name
// (KeskPath::IsPlainName: empty, "." or "..", or holding '/' or NUL) is refused with 22, so a
// request can never reach outside the home.
// Directories are created when handed out. Only engine type 1 is served (22 otherwise).
//
// Threads: every operation is safe from any thread.
#pragma once

#include "base/KeskError.h"
#include "base/Mutex.h"

#include <cstdint>
#include <string>

namespace I2 {

class IndexDirManager {
public:
    // The engine type of this index's own databases, the only one served.
    static constexpr int kIndexEngineType = 1;

    static IndexDirManager* Instance();

    // The index home (the calling thread's, inside a ThreadIndexHome scope); SetIndexHome also
    // serves tests that each want their own.
    void SetIndexHome(const std::string& home);
    std::string GetIndexHome() const;

    // The calling thread works in home until the scope ends; scopes nest.
    class ThreadIndexHome {
    public:
        explicit ThreadIndexHome(const std::string& home);
        ~ThreadIndexHome();
        ThreadIndexHome(const ThreadIndexHome&) = delete;
        ThreadIndexHome& operator=(const ThreadIndexHome&) = delete;

    private:
        std::string m_previous;
    };

    // Creates the index home.
    KeskError Initialize(const std::string& clientName, int engineType);

    KeskError GetIndexDir(const std::string& clientName, int engineType, std::string& out);
    KeskError GetIndexTempDir(const std::string& clientName, int engineType, std::string& out, bool create);
    // The restore-vector directory of a job, and of a key text below it (an empty key text: the
    // job's). A writer has it made (create); a read only names it, and makes nothing in the home.
    KeskError GetRstVecDir(const std::string& clientName, int engineType, uint64_t jobId, std::string& out,
                           bool create = true);
    KeskError GetRstVecDir(const std::string& clientName, int engineType, uint64_t jobId, const std::string& keyText,
                           std::string& out, bool create = true);
    KeskError GetSynthFullReportsDir(const std::string& clientName, uint32_t orbinId, const std::string& backupSetGuid,
                                     uint64_t jobId, std::string& out);
    KeskError GetReportsDir(const std::string& clientName, std::string& out);
    // "<dbPath>/Runtime_temp/<orbin id>/<job id>/<store>".
    KeskError GetNASInodeStore(const std::string& dbPath, uint32_t orbinId, uint64_t jobId, const std::string& store,
                               std::string& out);
    // The management server's name; the stand-in's is "localhost".
    KeskError GetVelmarName(const std::string& clientName, std::string& out);
    // Free bytes on the file system of the index home (or of path when given).
    KeskError CalculateDiskSpace(bool unused, const std::string& path, std::string& mountPoint, uint64_t& freeBytes);

    // 22 unless name can be one path component (see above).
    static KeskError CheckPathComponent(const std::string& name);
    // 22 unless name can be the directory of a backup set in the home: one path component, without
    // ':' (which ends the group in a database's joined name "group:name"), that is not a folder
    // the home keeps for itself ("Temp", "RstVec", "Reports", "Snapshots"), whose contents are made
    // and removed without regard to databases.
    static KeskError CheckBackupSetName(const std::string& name);
    // The folder of a server's index home that holds the snapshots its server mounts, one folder
    // per snapshot by the snapshot's name: "<home>/Snapshots".
    static std::string SnapshotsDir(const std::string& home);

private:
    IndexDirManager() = default;
    KeskError MakeDir(const std::string& path, bool create, std::string& out);

    mutable Mutex m_mutex;
    std::string m_home GUARDED_BY(m_mutex) = "./idxhome";
};

}  // namespace I2
