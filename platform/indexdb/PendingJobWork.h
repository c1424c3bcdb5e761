// PendingJobWork is what a backup job's playback leaves in the index for the job's commit: the
// commands kept for the commit (in the order they were kept) and the job-commit information. It
// lives in the same file as the job's views and played-log records, so it is written in the unit
// of the log (or job-commit file) that brought it and goes with that unit's outcome: a restart
// between a log and the commit loses none of it, and a log played again after a failure does not
// keep its commands twice. The commit reads it and clears it inside its own unit.
//
// Entries are opaque bytes under a job key (the job's identifier); the caller chooses the form.
// Table "pending_job_work": (job_key, seq) -> kind, body; seq 0 holds the job-commit information,
// commands take 1, 2, ... in the order kept.
//
// Stateless: every operation works on the store it is given, on the caller's thread, and joins the
// store's open transaction (a write outside one commits on its own).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/KeskError.h"

namespace I2 {

class IndexStore;

class PendingJobWork {
public:
    // Appends a command for the job's commit, after every command kept before.
    static KeskError AddCommand(IndexStore& store, const std::string& jobKey, const std::string& command);
    // The job's commands, in the order they were kept.
    static KeskError ReadCommands(IndexStore& store, const std::string& jobKey, std::vector<std::string>& commands);
    // Keeps the job's commit information, replacing what was kept before.
    static KeskError SetCommitInfo(IndexStore& store, const std::string& jobKey, const std::string& commitInfo);
    // The job's commit information; found is false when none is kept.
    static KeskError ReadCommitInfo(IndexStore& store, const std::string& jobKey, std::string& commitInfo,
                                    bool& found);
    // Forgets everything kept for the job. Harmless when nothing is.
    static KeskError Clear(IndexStore& store, const std::string& jobKey);
    // Forgets everything kept for every job whose key starts with keyPrefix.
    static KeskError ClearKeysStartingWith(IndexStore& store, const std::string& keyPrefix);

    // Makes the table in a file being made (REQUIRES: the file's birth transaction is open). A
    // file made with it never changes its schema for a job's first kept work: a schema change
    // makes every statement prepared on the file's connections prepare again, in the middle of
    // the job. A file made before it gets the table at its first use.
    static KeskError MakeTable(IndexStore& store);

private:
    // Makes the table when the file has none (one made before it); a statement otherwise.
    static KeskError EnsureTable(IndexStore& store);
    // Deletes the rows meeting condition, whose ?1 is text.
    static KeskError DeleteWhere(IndexStore& store, const char* condition, const std::string& text);
};

}  // namespace I2
