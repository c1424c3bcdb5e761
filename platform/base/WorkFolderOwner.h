// WorkFolderOwner is a run's claim on a work folder it fills below the index's temporary folder (a
// compaction's copy, an export's archive): the run holds an exclusive flock(2) on a mark file in
// the folder for as long as it lives. The lock goes with the process, so a later run tells a folder
// that a killed run left (no one holds its mark) from one that a live run of any process, or of
// this one, still fills (the mark is held), and removes only the former. A folder without a mark
// is never taken for left: it is being claimed, or was made by no run that claims.
//
// Ownership: the claim owns the mark's descriptor; movable, not copyable. One thread at a time.
#pragma once

#include <functional>
#include <string>

#include "base/KeskError.h"

namespace I2::Utils {

class WorkFolderOwner {
public:
    WorkFolderOwner() = default;
    ~WorkFolderOwner();  // gives the claim up; the folder stays
    WorkFolderOwner(WorkFolderOwner&& other) noexcept;
    WorkFolderOwner& operator=(WorkFolderOwner&& other) noexcept;
    WorkFolderOwner(const WorkFolderOwner&) = delete;
    WorkFolderOwner& operator=(const WorkFolderOwner&) = delete;

    // Makes folder (with the folders above it) and claims it. 1001 when another live run holds it.
    // REQUIRES: this object claims nothing yet.
    KeskError Claim(const std::string& folder);
    // Gives the claim up; the folder stays, for its run to remove.
    void Release();
    bool IsClaimed() const { return m_fd >= 0; }

    // Removes each folder directly below parent whose name isWorkFolder accepts and whose mark no
    // live run holds. What cannot be removed is left for the next run.
    static void RemoveLeft(const std::string& parent, const std::function<bool(const std::string& name)>& isWorkFolder);

    // The mark's name in a claimed folder.
    static constexpr const char* kMarkName = ".run-owner";

private:
    int m_fd = -1;
};

}  // namespace I2::Utils
