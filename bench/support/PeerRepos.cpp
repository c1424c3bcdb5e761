/*
 * Prepares restic and borg repositories of a tree and builds the listing commands to time against
 * them. Restic and Borg each find the program, choose paths and environment under the given
 * folder, then let MakeOnce run the init and backup steps through RunProcess. The Peer they return
 * keeps the program, repository and environment, from which List composes a command without
 * running it.
 */
#include "PeerRepos.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace Bench {

namespace fs = std::filesystem;

namespace {

// The repository is whole once the marker is written; a run killed while making it starts again.
bool MakeOnce(const std::string& name, const std::string& repo, const std::vector<Command>& steps) {
    // The marker lies beside the repository, as in "restic-repo.made", so clearing the repository
    // does not touch it. Once it exists the tree is not looked at again: a changed tree needs the
    // marker removed.
    const fs::path marker = fs::path(repo).string() + ".made";
    if (fs::exists(marker)) return true;
    std::error_code ec;
    fs::remove_all(repo, ec);
    std::printf("making the %s repository %s (once) ...\n", name.c_str(), repo.c_str());
    for (const Command& step : steps) {
        if (!RunProcess(step).ok) {
            std::printf("%s: '%s %s' failed: peer figures skipped\n", name.c_str(), step.argv[0].c_str(),
                        step.argv.size() > 1 ? step.argv[1].c_str() : "");
            return false;
        }
    }
    std::ofstream(marker) << "made\n";
    return true;
}

// A path as a regular expression that matches it alone.
std::string RegexOf(const std::string& text) {
    std::string out;
    for (char c : text) {
        // A dot in a name would otherwise match any character: "a.b" becomes "a\.b".
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string Located(const std::string& program) {
    std::string path = FindProgram(program);
    if (path.empty()) std::printf("%s not installed: peer figures skipped\n", program.c_str());
    return path;
}

}  // namespace

std::optional<Peer> Peer::Restic(const std::string& tree, const std::string& dir) {
    Peer peer;
    peer.m_name = "restic";
    peer.m_program = Located("restic");
    if (peer.m_program.empty()) return std::nullopt;
    fs::create_directories(dir);
    peer.m_repo = (fs::path(dir) / "restic-repo").string();
    // The same environment goes to init, backup and later listings, so they share one password and
    // one cache, kept under dir.
    peer.m_env = {{"RESTIC_PASSWORD", "bench"}, {"RESTIC_CACHE_DIR", (fs::path(dir) / "restic-cache").string()}};
    const Command init{{peer.m_program, "-r", peer.m_repo, "--quiet", "init"}, peer.m_env};
    const Command backup{{peer.m_program, "-r", peer.m_repo, "--quiet", "backup", tree}, peer.m_env};
    if (!MakeOnce(peer.m_name, peer.m_repo, {init, backup})) return std::nullopt;
    return peer;
}

std::optional<Peer> Peer::Borg(const std::string& tree, const std::string& dir) {
    Peer peer;
    peer.m_name = "borg";
    peer.m_program = Located("borg");
    if (peer.m_program.empty()) return std::nullopt;
    fs::create_directories(dir);
    peer.m_repo = (fs::path(dir) / "borg-repo").string();
    // The access setting answers the question borg asks before it opens an unencrypted repository
    // it does not know, which would otherwise hold up a run. The base folder keeps borg's cache
    // and settings under dir.
    peer.m_env = {{"BORG_PASSPHRASE", ""},
                  {"BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"},
                  {"BORG_BASE_DIR", (fs::path(dir) / "borg-base").string()}};
    const Command init{{peer.m_program, "init", "--encryption", "none", peer.m_repo}, peer.m_env};
    // The archive name after "::" must match the one List asks for.
    const Command create{{peer.m_program, "create", peer.m_repo + "::bench", tree}, peer.m_env};
    if (!MakeOnce(peer.m_name, peer.m_repo, {init, create})) return std::nullopt;
    return peer;
}

// The name chooses the command syntax: "restic" takes the first branch, and a peer of another name
// is treated as borg.
Command Peer::List(const std::string& folder, bool recursive, bool detailed) const {
    Command command{{m_program}, m_env};
    if (m_name == "restic") {
        command.argv.insert(command.argv.end(), {"-r", m_repo, "ls"});
        if (detailed) command.argv.push_back("--long");
        if (recursive) command.argv.push_back("--recursive");
        command.argv.insert(command.argv.end(), {"latest", folder});
        return command;
    }
    // borg names items without the leading slash and lists everything below a path it is given; a
    // listing of one level keeps the folder's direct children only.
    const std::string relative = fs::path(folder).relative_path().string();
    command.argv.push_back("list");
    // Borg's default line already carries modes, sizes and times, so the plain listing is the one
    // that needs a format.
    if (!detailed) command.argv.insert(command.argv.end(), {"--format", "{path}{NL}"});
    if (!recursive) {
        // The first matching pattern decides, so the keeping one must precede the one that drops
        // everything. For "/t/d0500" it keeps "t/d0500/f0007" but not "t/d0500/x/y", as the last
        // part may hold no slash.
        command.argv.push_back("--pattern=+ re:^" + RegexOf(relative) + "/[^/]+$");
        command.argv.push_back("--pattern=- re:.*");
    }
    command.argv.push_back(m_repo + "::bench");
    command.argv.push_back(relative);
    return command;
}

}  // namespace Bench
