// The host's qualification commands on the index that `backup` made of a directory:
//   prune      applies one subclient's retention rules to the index: an index-pruning request
//              handed to ProcessIdxPruningRequestMsg, as a management server sends it. Nothing
//              answers a pruning request, so the command waits until the pools are idle and reads
//              what the routine did from its job log (the summary line of each component) and from
//              the database's properties (the last retention-routine time);
//   synthfull  asks for the synthetic full of the index's current cycle: a synthetic-full browse
//              request handed to HandleBrowseReqMsg under a job number of its own, and reads back
//              the restore vector the answer names, record by record.
// Both name the tree's subclient by its path's GUID (SubclientOf), as the host's jobs do.
//
// REQUIRES: the index home is set (IndexDirManager) and is the options' home. The calls run on
// the caller's thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ReadCommand.h"
#include "base/KeskError.h"

namespace IdxHost {

struct PruneOptions {
    std::string home;            // the index home
    unsigned long appType = 29;  // a Unix file-system agent
    std::string directory;       // the backed-up directory (absolute, normalised)
    // The rule for the versions older than an item's latest: at most one of the three kinds.
    // None: only each item's latest version stays. An item deleted by the reference time keeps no
    // version whatever the rule.
    int64_t keepVersions = 0;           // above 0: the newest this many versions, the latest included
    std::optional<int64_t> keepDays;    // the older versions modified within this many days
    std::optional<int64_t> dailyWeeks;  // sparse windows: any of the three given chooses them, the
    std::optional<int64_t> weeklyMonths;   // others keeping their defaults (1 week, 1 and 6
    std::optional<int64_t> monthlyMonths;  // months)
    int64_t at = ReadOptions::kNow;  // the reference time the ages count back from; kNow now
};

struct PruneResult {
    std::string root;  // the directory
    std::string dbName;
    int64_t referenceTime = 0;
    std::vector<std::string> summaries;   // the routine's summary lines, as its job log holds them
    std::string finished;                 // the routine's finishing line; empty when it failed
    int64_t lastRetentionRoutineTime = 0;  // the database's, after the run
    // The index's images name their subclient by the directory's path, as earlier builds' jobs
    // did: no retention rule can name it.
    bool earlierBuild = false;
    std::vector<std::string> serverErrors;  // the error lines the index logged while it ran
};

// Reads prune's options, argv[first] onwards; false with why (a text for the user) for one it
// cannot use, or two kinds of older-version rule at once.
bool ReadPruneOptions(int argc, const char* const* argv, int first, PruneOptions& options, std::string& why);

// Runs the retention routine on the index of options.directory and reads what it did. Fails with
// 2 when the directory has no index of its own, with the handler's error when it refuses the
// request, and with 1001 and the routine's own error line when the routine failed or did not
// run; result holds what was read in every case.
KeskError RunPrune(const PruneOptions& options, PruneResult& result);

// The summary lines, the finishing line and the last retention-routine time.
void PrintPrune(const PruneResult& result, std::FILE* out);

struct SynthFullOptions {
    std::string home;
    unsigned long appType = 29;
    std::string directory;           // the backed-up directory (absolute, normalised)
    int64_t at = ReadOptions::kNow;  // the synthetic full's time; kNow now
};

// One record of the vector, in the vector's order.
struct SynthFullRecord {
    uint64_t afileNumber = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    bool folder = false;
    std::string versionGuid;             // 32 hexadecimal digits
    std::vector<std::string> hardLinks;  // the paths of a hard-linked file's other names
};

struct SynthFullArchiveFile {
    uint64_t afileNumber = 0;
    int64_t installationId = 0;
    int64_t records = 0;
    int64_t size = 0;  // the application size of its records
};

struct SynthFullComponent {
    int64_t index = 0;  // what a record's view/component index refers to
    std::string view;
    std::string component;
};

struct SynthFullResult {
    std::string root;
    std::string dbName;
    uint64_t jobId = 0;  // the synthetic full's own job number
    int64_t referenceTime = 0;
    uint64_t fullJobId = 0;  // the backup job that began the cycle
    uint64_t lastJobId = 0;  // the cycle's newest job
    std::string vectorDir;
    bool reused = false;       // answered from the vector an earlier run of the job made
    int64_t recordCount = 0;   // as the restore-vector information gives it
    std::vector<SynthFullArchiveFile> archiveFiles;
    std::vector<SynthFullComponent> components;
    std::vector<SynthFullRecord> records;
    std::vector<std::string> serverErrors;
};

// Reads synthfull's options, argv[first] onwards; false with why for one it cannot use.
bool ReadSynthFullOptions(int argc, const char* const* argv, int first, SynthFullOptions& options, std::string& why);

// The job number of the synthetic full of database dbName whose newest job is lastJobId, after
// the retention routine of lastRetentionRoutineTime, of the index file as indexStamp (IndexStamp)
// finds it: the same for as long as the index holds the same jobs and versions, so that a second
// run is the same job and is answered from its vector, and different for every other index of the
// home (restore vectors are kept by job number) and after any write of the index (an erase, say,
// which changes neither the jobs nor the retention time).
uint64_t SynthFullJobNumber(const std::string& dbName, uint64_t lastJobId, int64_t lastRetentionRoutineTime,
                            const std::string& indexStamp);

// What tells one state of the index file of dbDir from another: the size and modification time of
// the file and of its write-ahead log. A read leaves it as it is; every commit changes it.
std::string IndexStamp(const std::string& dbDir);

// Runs the synthetic full of the index of options.directory at options.at and reads its vector
// back. Fails with 2 when the directory has no index of its own, 61 when no job of it ended by
// then, with the answer's error, or with the vector reader's when the vector does not read back.
KeskError RunSynthFull(const SynthFullOptions& options, SynthFullResult& result);

// The job, the vector's directory, its archive files, component map, records and hard links.
void PrintSynthFull(const SynthFullResult& result, std::FILE* out);

}  // namespace IdxHost
