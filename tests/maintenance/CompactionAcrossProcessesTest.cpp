// A job's logs played by another process while this one compacts the index. The other process is
// this test program started anew: it plays the job through the playback handler on the same index
// home, and stops after each open of the database for writing, its connection on the file then at
// the index's path, until this process has compacted the index and put a new file there. Each log
// and the job-commit file, refused in the replaced file, play again in the new one: the job commits
// whole, nothing of the index before it is lost, and the properties keep what both processes wrote.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/EvLogSink.h"
#include "core/IdxUnixFSApp.h"
#include "core/WorkerAppMaker.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "maintenance/MaintenanceRoad.h"
#include "session/CKeskNetworkServer.h"

namespace IdxTest {
namespace {

using Indexing::DbProps;

constexpr const char* kChildHome = "IDX_PLAYING_CHILD_HOME";
constexpr const char* kChildJob = "IDX_PLAYING_CHILD_JOB";
constexpr const char* kChildPipes = "IDX_PLAYING_CHILD_PIPES";
constexpr int64_t kJob4Time = kJob3Time + 100000;
constexpr int kJob4Files = 200;
constexpr char kOpened = 'o';
constexpr char kGoOn = 'g';

// A full job of its own folder, long enough for several logs.
PlayedJob FourthJob() {
    PlayedJob job;
    job.jobId = 4;
    job.backupTime = kJob4Time;
    job.endTime = kJob4Time + 10;
    job.items.push_back(FolderItem("/new"));
    for (int i = 0; i < kJob4Files; ++i) job.items.push_back(FileItem("/new/f" + std::to_string(i), 10 + i));
    return job;
}

// The child's two ends: it tells of an open on toParent and waits on fromParent.
int g_toParent = -1;
int g_fromParent = -1;

// Tells the parent of a stop and waits until it has compacted the index; a parent gone ends the child.
void StopForACompaction() {
    char answer = 0;
    if (::write(g_toParent, &kOpened, 1) != 1 || ::read(g_fromParent, &answer, 1) != 1 || answer != kGoOn) ::_exit(3);
}

// The playback's application, which stops after its first open for writing with its connection
// held on the file then at the index's path, and once more where its job's commit looks at the job's
// image, before the commit's transaction begins. A request's worker makes one; the open of the file
// that replaced the first one goes on at once.
class StoppingApp : public I2::IdxUnixFSApp {
public:
    KeskError OpenDb(const I2::db_params_t& params, I2::DBMODE mode) override {
        KeskError err = I2::IdxUnixFSApp::OpenDb(params, mode);
        if (err.IsError() || mode != I2::DBMODE_WRITE || m_stoppedAtOpen) return err;
        m_stoppedAtOpen = true;
        I2::CommonView* common = nullptr;
        err = OpenCommonView(common);
        if (err.IsError()) return err;
        StopForACompaction();
        return KeskError();
    }
    bool isImageCommitted(unsigned int imageId, bool fromDb) override {
        // A log's play asks inside its transaction, the commit before its own begins.
        std::shared_ptr<I2::IndexStore> store;
        if (!m_stoppedAtCommit && OpenIndexStore(store).IsSuccess() && !store->InTransaction()) {
            m_stoppedAtCommit = true;
            StopForACompaction();
        }
        return I2::IdxUnixFSApp::isImageCommitted(imageId, fromDb);
    }

private:
    bool m_stoppedAtOpen = false;
    bool m_stoppedAtCommit = false;
};

I2::IdxCTreeApp* MakeStoppingApp(unsigned long appType) {
    return appType == 29 ? new StoppingApp : I2::CreateIdxCTreeApp(appType);
}

// The child's whole run: plays the job the parent wrote on the parent's index home. Exit code 0
// once the job committed.
[[noreturn]] void RunPlayingChild() {
    const std::string home = std::getenv(kChildHome);
    const std::string pipes = std::getenv(kChildPipes);
    g_fromParent = std::atoi(pipes.c_str());
    g_toParent = std::atoi(pipes.c_str() + pipes.find(',') + 1);
    ActionLogJob written;
    std::ifstream in(std::getenv(kChildJob), std::ios::binary);
    std::string stream;
    std::getline(in, written.jobCommitPath);
    for (std::string line; std::getline(in, line) && !line.empty();) written.logPaths.push_back(line);
    stream.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (written.streamInfo.UnserializeBinary(stream.data(), stream.size()) != 0) ::_exit(4);

    I2::IndexDirManager::Instance()->SetIndexHome(home);
    I2::IdxCTreeDbManager::Instance()->Reset();
    I2::SetAppMakerForTests(&MakeStoppingApp);
    CKeskNetworkServer server;
    EvLogCapture log;
    KeskError err = PlayedIndex::PlayWritten(29, server, FourthJob(), written, true);
    if (err.IsError()) {
        // What went wrong, for the parent's output.
        std::fprintf(stderr, "%s\n", err.AsString().c_str());
        for (const EvLogRecord& record : log.Records()) {
            if (record.level <= 0) std::fprintf(stderr, "%s\n", record.line.c_str());
        }
    }
    I2::IdxCTreeDbManager::Instance()->GetDbPool()->WaitForIdle();
    ::_exit(err.IsSuccess() ? 0 : 5);
}

bool IsPlayingChild() { return std::getenv(kChildHome) != nullptr; }

class CompactionAcrossProcessesTest : public MaintenanceRoadTest {
protected:
    void SetUp() override {
        if (!IsPlayingChild()) MaintenanceRoadTest::SetUp();
    }

    // Starts this program again as the child that plays written; its pipes are given back.
    pid_t StartPlayingChild(const ActionLogJob& written, int& fromChild, int& toChild) {
        const std::string jobFile = s_index->Home() + "/../child-job";
        {
            std::ofstream out(jobFile, std::ios::binary);
            out << written.jobCommitPath << "\n";
            for (const std::string& path : written.logPaths) out << path << "\n";
            out << "\n";
            std::string stream;
            (void)written.streamInfo.SerializeBinary(stream);  // always 0
            out << stream;
        }
        int down[2], up[2];
        if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return -1;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
        // The child's ends keep their numbers across the exec; the parent's ends close at it.
        constexpr int kChildReads = 100, kChildWrites = 101;
        std::vector<std::string> environment = {std::string(kChildHome) + "=" + s_index->Home(),
                                                std::string(kChildJob) + "=" + jobFile,
                                                std::string(kChildPipes) + "=" + std::to_string(kChildReads) + "," +
                                                    std::to_string(kChildWrites)};
        for (char** variable = environ; *variable != nullptr; ++variable) environment.emplace_back(*variable);
        std::vector<char*> envp;
        for (std::string& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, down[0], kChildReads);
        posix_spawn_file_actions_adddup2(&actions, up[1], kChildWrites);
        pid_t child = -1;
        const int spawned = ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(down[0]);
        ::close(up[1]);
        if (spawned != 0) {
            ::close(down[1]);
            ::close(up[0]);
            return -1;
        }
        fromChild = up[0];
        toChild = down[1];
        return child;
    }
};

TEST_F(CompactionAcrossProcessesTest, AJobPlayedByAnotherProcessWhileTheIndexIsCompactedEndsWhole) {
    if (IsPlayingChild()) RunPlayingChild();
    ChangeProps([](DbProps& props) { props.set(DbProps::kDbState, 2); });
    ASSERT_EQ(Age({1}), 0);
    const std::vector<I2::BrowseRoad::Received> before = ReadsAfterJob1();
    ActionLogJob written;
    ASSERT_TRUE(s_index->Write(FourthJob(), written).IsSuccess());
    ASSERT_GE(written.logPaths.size(), 3u);

    int fromChild = -1, toChild = -1;
    const pid_t child = StartPlayingChild(written, fromChild, toChild);
    ASSERT_GT(child, 0);
    // Each open of the child's is answered with a compaction that puts a new file in its place.
    int compactions = 0;
    for (char said = 0; ::read(fromChild, &said, 1) == 1;) {
        ASSERT_EQ(said, kOpened);
        Compact(CompactRequest(true));
        ++compactions;
        ASSERT_EQ(::write(toChild, &kGoOn, 1), 1);
    }
    ::close(fromChild);
    ::close(toChild);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Every compaction replaced the file, while the child held it open: once at each log, twice at
    // the job-commit file.
    EXPECT_EQ(CompactionStatuses(), std::vector<int64_t>(static_cast<size_t>(compactions), 1));
    EXPECT_EQ(compactions, static_cast<int>(written.logPaths.size()) + 2);
    // The parent loads the database anew, as the child left it.
    I2::IdxCTreeDbManager::Instance()->Reset();
    I2::IndexStore::CloseAllIdle();
    m_app.reset(I2::CreateIdxCTreeApp(s_index->AppType()));
    EXPECT_EQ(IntegrityOf(), "ok");
    std::vector<I2::BrowseRoad::Received> now = ReadsAfterJob1();
    ASSERT_EQ(now.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(SameReads(before[i], now[i])) << "read " << i;
    const I2::BrowseRoad::Received played =
        Read(RequestBuilder::Browse("/new").View("default", "1").Times(kJob4Time, kJob4Time + 10));
    EXPECT_EQ(PathsOf(played).size(), static_cast<size_t>(kJob4Files));
    // What the compactions wrote of the properties stays beside what the job's commit wrote.
    const Indexing::DbProps props = PropsOnDisk();
    EXPECT_EQ(props.get(DbProps::kCompactedOnce), 1);
    EXPECT_EQ(ComponentsOf(props), std::vector<std::string>{"default/1"});
}

}  // namespace
}  // namespace IdxTest
