// The peers a read is measured against: restic's and borg's repositories of the same tree, made once
// under the benchmark's own folder and reused by later runs. A peer that is not installed is said so
// and its figures are skipped; nothing here runs in CI.
#pragma once

#include <optional>
#include <string>

#include "BenchProcess.h"

namespace Bench {

class Peer {
public:
    // The repository of tree under dir, made when it is not there yet (this takes minutes for a large
    // tree). Empty when the program is missing (printed) or the repository could not be made (printed).
    static std::optional<Peer> Restic(const std::string& tree, const std::string& dir);
    static std::optional<Peer> Borg(const std::string& tree, const std::string& dir);

    const std::string& Name() const { return m_name; }

    // Lists folder's children (recursive: every item below it; detailed: with sizes, times and modes),
    // as the peer's own listing command does.
    Command List(const std::string& folder, bool recursive, bool detailed) const;

private:
    std::string m_name;
    std::string m_program;
    std::string m_repo;
    Command::Env m_env;
};

}  // namespace Bench
