// Shared by the playback tests: an application that records the commands it plays, the commands
// a log file holds, and a child process killed at a fixed point of a run.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "core/IdxUnixFSApp.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "messages/KeskMessageBaseFileHandler.h"
#include "messages/MessageClasses.h"
#include "playback/JobStatsReport.h"
#include "reports/ReportFileHandler.h"

namespace IdxTest {

// Plays each command as one new archive-file row of the index, so that what a log left in the
// index is visible after commits and rollbacks: a command applied twice leaves two rows, and rows
// of a log that did not commit are gone. failPostLogCommands makes the end of a log fail; noImage
// makes the job's image unknown.
class RecordingApp : public I2::IdxUnixFSApp {
public:
    KeskError PlayCommand(databrowse::DatabaseInfo&, unsigned int imageId, Indexing::IdxCommand* command,
                          I2::PlayBackDebugInfo&, const char*) override {
        I2::CommonView* common = nullptr;
        KeskError err = OpenCommonView(common);
        if (err.IsError()) return err;
        uint32_t afileId = 0;
        err = common->GetOrCreateAfileId(common->GetMaxAFile() + 1, 0, imageId, afileId);
        if (err.IsError()) return err;
        played.push_back(command->AsString());
        return KeskError();
    }
    KeskError PlayPostLogFileCmds(unsigned int, databrowse::DatabaseInfo&, I2::PlayBackDebugInfo&) override {
        if (failPostLogCommands) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "post-log commands failed");
        return KeskError();
    }
    unsigned int GetImageId(Indexing::StreamInfo& stream) override {
        return noImage ? 0 : I2::IdxUnixFSApp::GetImageId(stream);
    }

    std::vector<std::string> played;
    bool failPostLogCommands = false;
    bool noImage = false;
};

// Ends this process at once, as a crash would: where a forked child's run is killed.
[[noreturn]] inline void DieHere() {
    raise(SIGKILL);
    _exit(99);  // not reached
}

// Runs run in a forked child, which must be killed (DieHere) before run returns. The caller lets go
// of every database connection first, so that none is carried into the child.
inline void RunInAChildKilledOnTheWay(const std::function<void()>& run) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        run();
        _exit(0);  // the kill point was never reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed: " << status;
}

// The commands of a log file in playing order, as text.
inline std::vector<std::string> CommandsOfLog(const std::string& path) {
    std::vector<std::string> texts;
    KeskMessageBaseFileHandler reader;
    EXPECT_TRUE(reader.Open(path, "rb").IsSuccess());
    for (;;) {
        KeskMessageBase* raw = nullptr;
        if (reader.GetObjectFromFile(raw) != KeskMessageBaseFileHandler::kObjectRead) break;
        std::unique_ptr<KeskMessageBase> object(raw);
        if (object->getTagID() != Indexing::ActionLogBatch::kClassHash) continue;
        for (Indexing::IdxCommand::CRef command :
             Indexing::ActionLogBatch::CRef(*object).get(Indexing::ActionLogBatch::kCommands)) {
            texts.push_back(command.message().AsString());
        }
    }
    return texts;
}

// Versions the index holds of path (0 when the path is not there).
inline size_t VersionsOf(I2::FSView& view, const std::string& path) {
    const uint32_t node = view.PathExists(path);
    if (node == 0) return 0;
    size_t count = 0;
    I2::VersionTableCursor* version = view.GetVersionTable()->SearchByNodeOrderBy(node, UINT64_MAX, I2::kCompareNextDown);
    for (; version->IsOK() && version->GetNodeId() == node; (*version)++) ++count;
    return count;
}

// The rows of the job-statistics report at path, in file order; none when it cannot be opened.
inline std::vector<I2::JobStatsRecord> JobStatsRowsOf(const std::string& path) {
    I2::JobStatsReport report;
    I2::ReportFileHandler handler;
    std::vector<I2::JobStatsRecord> rows;
    if (handler.Open(path, std::ios_base::in).IsError()) return rows;
    EXPECT_TRUE(report
                    .ForEach(
                        [&rows](I2::JobStatsRecord& record) {
                            rows.push_back(record);
                            return KeskError();
                        },
                        handler, true)
                    .IsSuccess());
    return rows;
}

}  // namespace IdxTest
