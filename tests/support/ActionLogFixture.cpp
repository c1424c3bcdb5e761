/*
 * Builds a backup job as a list of commands in memory, then cuts that list into log files, with an
 * optional job-commit file written last. WriteActionLogJob drives the work: JobCommands turns the
 * spec into ordered commands and records paths and the byte total in the job, using FolderTree to
 * put each folder ahead of what lies in it. The remaining functions supply a spec with small logs,
 * the commit file's name and a temporary directory. Calls share nothing but the counter that keeps
 * scratch directory names apart.
 */
#include "ActionLogFixture.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "base/IdxUtils.h"
#include "framework/ActionLogFormat.h"
#include "framework/ActionLogWriter.h"
#include "requests/Requests.h"

namespace IdxTest {

namespace {

using namespace I2::ActionLogCommands;

// Folder k of the tree: the first foldersPerFolder folders sit under the root, folder k beyond
// them under folder k / fanOut - 1, so a parent always has a lower number than its children.
class FolderTree {
public:
    // A fan-out of 0 becomes 1, since PathOf and Missing divide by it.
    FolderTree(std::string root, uint32_t fanOut) : m_root(std::move(root)), m_fanOut(std::max(1u, fanOut)) {}

    // Recurses up to the root. With a fan-out of 3, folder 7 lies under 7 / 3 - 1 = 1, which gives
    // root/dir1/dir7.
    std::string PathOf(uint32_t k) const {
        std::string parent = k < m_fanOut ? m_root : PathOf(k / m_fanOut - 1);
        return parent + "/dir" + std::to_string(k);
    }
    // Folder k and its ancestors that were not added yet, outermost first.
    std::vector<uint32_t> Missing(uint32_t k) {
        std::vector<uint32_t> chain;
        // The climb can stop at the first added folder, because its ancestors were added along
        // with it. The break at a top-level folder keeps k / m_fanOut - 1 from wrapping below
        // zero.
        while (!Added(k)) {
            chain.push_back(k);
            if (k < m_fanOut) break;
            k = k / m_fanOut - 1;
        }
        std::reverse(chain.begin(), chain.end());
        // Recorded at once, so a later call does not return these folders again and each is sent a
        // single time.
        for (uint32_t f : chain) m_added.push_back(f);
        return chain;
    }

private:
    bool Added(uint32_t k) const { return std::find(m_added.begin(), m_added.end(), k) != m_added.end(); }

    std::string m_root;
    uint32_t m_fanOut;
    std::vector<uint32_t> m_added;
};

FSItemSpec FolderItem(const std::string& path, const ActionLogJobSpec& spec) {
    FSItemSpec item;
    item.path = path;
    item.flags = 0x1;
    item.modTime = spec.backupTime;
    item.backupTime = spec.backupTime;
    item.archiveFileNumber = spec.archiveFileNumber;
    return item;
}

// Also fills the job's folderPaths, filePaths and dataBytes, in the same order as the commands.
std::vector<KeskMessageBase> JobCommands(const ActionLogJobSpec& spec, ActionLogJob& job) {
    std::vector<KeskMessageBase> commands;
    AfileInfoSpec afile;
    afile.orbinNumber = spec.stream.orbinNumber;
    afile.archiveFileNumber = spec.archiveFileNumber;
    afile.flags = spec.archiveFileFlags;
    afile.time = spec.backupTime;
    afile.jobId = static_cast<int64_t>(spec.stream.jobId);
    commands.push_back(MakeAfileInfo(I2::ActionLogFormat::AFILE_INFO, afile));

    if (!spec.rootPath.empty()) {
        MetadataSpec rootMetadata;
        rootMetadata.securityText = spec.rootSecurityText;
        commands.push_back(
            MakeAddItem(FolderItem(spec.rootPath, spec), spec.rootSecurityText.empty() ? nullptr : &rootMetadata));
        job.folderPaths.push_back(spec.rootPath);
    }

    FolderTree tree(spec.rootPath, spec.foldersPerFolder);
    const uint32_t perFolder = std::max(1u, spec.filesPerFolder);
    uint64_t offset = 0;
    for (uint32_t i = 0; i < spec.fileCount; ++i) {
        // With 4 files per folder, files 0 to 3 go to folder 0 and file 4 opens folder 1.
        const uint32_t folder = i / perFolder;
        for (uint32_t f : tree.Missing(folder)) {
            job.folderPaths.push_back(tree.PathOf(f));
            commands.push_back(MakeAddItem(FolderItem(job.folderPaths.back(), spec)));
        }
        FSItemSpec file;
        file.path = tree.PathOf(folder) + "/file" + std::to_string(i) + ".dat";
        file.appSize = 1000 + i;
        file.modTime = spec.backupTime - i;
        file.backupTime = spec.backupTime;
        file.offset = static_cast<int64_t>(offset);
        file.archiveFileNumber = spec.archiveFileNumber;
        // Comes after the path, time and size are set, because the GUID is made from them and the
        // job's id.
        I2::Utils::GetVersionGuid(file.path, "", static_cast<uint64_t>(file.modTime), spec.stream.jobId,
                                  static_cast<uint64_t>(file.appSize), 0, false, '/', file.versionGuid, 0);
        commands.push_back(MakeAddItem(file));
        job.filePaths.push_back(file.path);
        // Sizes 1000, 1001 and 1002 put the files at offsets 0, 1000 and 2001, and leave 3003 as
        // the total.
        offset += static_cast<uint64_t>(file.appSize);
    }
    job.dataBytes = offset;

    for (const KeskMessageBase& extra : spec.extraCommands) commands.push_back(extra);
    // The commit reuses the opening command's fields, so both name the same archive file and job;
    // only the valid offset is new.
    afile.validOffset = static_cast<int64_t>(offset);
    commands.push_back(MakeAfileInfo(I2::ActionLogFormat::AFILE_COMMIT, afile));
    return commands;
}

}  // namespace

ScratchDirectory::ScratchDirectory(const std::string& tag, bool inMemory) {
    // The process id separates test processes running side by side, the counter the directories
    // within one process.
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    const std::filesystem::path base = inMemory && std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    m_path = (base /
              (tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++)))
                 .string();
    // Clears what an earlier process with the same id may have left. Errors here are not reported;
    // they show when a test uses the directory.
    std::filesystem::remove_all(m_path, ec);
    std::filesystem::create_directories(m_path, ec);
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);  // best effort: a leftover temp directory harms no test
}

ActionLogJobSpec JobOfLogsSpec(const std::string& directory, uint64_t jobId, uint32_t logCount) {
    ActionLogJobSpec spec;
    spec.directory = directory;
    spec.stream.jobId = jobId;
    spec.stream.dbGroup = kRequestBackupSet;
    spec.stream.dbName = kRequestDbName;
    spec.fileCount = logCount * 4 - 3;  // archive-file information, root and commit fill the rest
    spec.commandsPerLog = 4;
    spec.commandsPerBatch = 2;
    return spec;
}

std::string JobCommitFileName(uint64_t jobId) { return "JobCommit_" + std::to_string(jobId) + ".xml"; }

KeskError WriteActionLogJob(const ActionLogJobSpec& spec, ActionLogJob& job) {
    // Drops results of an earlier call. After a failure the job stays partly filled: logPaths then
    // holds just the logs that were completed.
    job = ActionLogJob();
    std::error_code ec;
    std::filesystem::create_directories(spec.directory, ec);
    if (ec)
        return FXErrorUtil::ErrorErrNo(IDX_HERE, ec.value(), "Cannot create log directory [%s]", spec.directory.c_str());

    job.streamInfo = MakeStreamInfo(spec.stream);
    const std::vector<KeskMessageBase> commands = JobCommands(spec, job);
    // At least 1, since a step of 0 would keep the loops below from advancing.
    const size_t perLog = std::max(1u, spec.commandsPerLog);
    const size_t perBatch = std::max(1u, spec.commandsPerBatch);

    for (size_t first = 0, log = 0; first < commands.size(); first += perLog, ++log) {
        const std::string path =
            spec.directory + "/" + I2::Utils::makeLogfileName(spec.firstLogNumber + static_cast<uint32_t>(log));
        I2::ActionLogWriter writer(path);
        writer.header(job.streamInfo);
        const size_t last = std::min(commands.size(), first + perLog);
        // A batch never crosses into the next log. Ten commands with 4 per log and 3 per batch
        // give logs of 4, 4 and 2, the first cut into batches of 3 and 1.
        for (size_t b = first; b < last; b += perBatch)
            writer.batch(std::vector<KeskMessageBase>(commands.begin() + b, commands.begin() + std::min(last, b + perBatch)));
        writer.end();
        if (writer.status().IsError()) return FXErrorUtil::Push(writer.status(), IDX_HERE);
        job.logPaths.push_back(path);
    }

    if (spec.writeJobCommit) {
        I2::JobCommitSpec commit = spec.jobCommit;
        commit.jobId = spec.stream.jobId;
        // An agent names each stream's last log, so the job waits for it even when the job-commit
        // file is played first.
        if (commit.streams.empty() && !job.logPaths.empty()) {
            // Three logs starting at number 5 end at 5 + 3 - 1 = 7. Streams given by the spec are
            // left as they are.
            const uint32_t lastLog = spec.firstLogNumber + static_cast<uint32_t>(job.logPaths.size()) - 1;
            commit.streams.push_back(
                {spec.stream.streamId, spec.stream.viewName, spec.stream.componentName, lastLog});
        }
        job.jobCommitPath = spec.directory + "/" + JobCommitFileName(spec.stream.jobId);
        KeskError err = I2::JobCommitFile::Write(job.jobCommitPath, I2::JobCommitFile::Make(commit));
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return {};
}

}  // namespace IdxTest
