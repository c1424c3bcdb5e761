// A job's deferred-command logs: commands kept per stream in numbered, counted action-log files;
// the replay hands them back in order, streams in ascending mangled id, and refuses damaged files
// with a clear error; a later writer of the same stream never writes over a counted file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/ActionLogFixture.h"
#include "base/EvLogSink.h"
#include "base/IdxUtils.h"
#include "framework/ActionLogCommands.h"
#include "framework/ActionLogReader.h"
#include "framework/ActionLogWriter.h"
#include "framework/BackupJobInfo.h"
#include "framework/DeferredLogReplay.h"
#include "framework/DeferredLogWriter.h"
#include "messages/MessageClasses.h"

using namespace I2;

namespace {

// The stream information, the job objects and the directory lookup all have to use the same id, or
// Dir() would name another directory than the one written to.
constexpr uint64_t kJobId = 5;

KeskMessageBase StreamOf(const std::string& streamId, const std::string& view, const std::string& component) {
    ActionLogCommands::StreamInfoSpec spec;
    spec.jobId = kJobId;
    spec.streamId = streamId;
    spec.viewName = view;
    spec.componentName = component;
    return ActionLogCommands::MakeStreamInfo(spec);
}

// The path is the only field set, so it is what identifies a command when PathOf() reads it back
// after the replay.
KeskMessageBase Command(const std::string& path) {
    ActionLogCommands::FSItemSpec spec;
    spec.path = path;
    return ActionLogCommands::MakeAddItem(spec);
}

std::string PathOf(const KeskMessageBase& command) {
    return Indexing::IdxCommand::CRef(command)
        .get(Indexing::IdxCommand::kItem)
        .get(Indexing::IdxItem::kFsItem)
        .get(Indexing::FSItem::kPath);
}

// What a replay handed to its player: "stream|view|component|path" per command.
struct Replayed {
    std::vector<std::string> commands;
    // The default is never reached, so nothing fails. The number of commands recorded so far
    // doubles as the index of the next one: with failAt 1 the first command is recorded and the
    // second is refused without being recorded.
    size_t failAt = SIZE_MAX;  // the player fails this command (0-based)

    DeferredCommandPlayer Player() {
        // The player holds a pointer to this object, so the object must outlive the replay and
        // must not be moved meanwhile.
        return [this](const std::string& stream, const std::string& view, const std::string& component,
                      Indexing::IdxCommand& command) {
            if (commands.size() == failAt) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1012, "version add failed");
            commands.push_back(stream + "|" + view + "|" + component + "|" + PathOf(command));
            return KeskError();
        };
    }
};

// The tests write commands through BackupJobInfo, play them back with ReplayDeferredLogs() into a
// Replayed, and look at the files on disk through Dir(), which derives a stream's directory from
// the same job id and mangled stream id as the writer.
class DeferredLogTest : public ::testing::Test {
protected:
    std::string DbPath() const { return m_home.file("db"); }
    std::string Dir(const std::string& stream, const std::string& view, const std::string& component) const {
        return DeferredLogWriter::DirectoryFor(DbPath(), kJobId, Utils::MangleStreamId(stream, view, component));
    }
    // View and component are fixed, so streams differ by their id alone. The assertion leaves only
    // this helper; the calling test goes on after a failure.
    void Defer(BackupJobInfo& job, const std::string& stream, const std::string& path) {
        ASSERT_TRUE(job.AddCommandtoDeferredLogFile(StreamOf(stream, "v", "c"), Command(path), DbPath()).IsSuccess());
    }

    // Belongs to the fixture and not to a job object, so the files outlast a BackupJobInfo and a
    // second one in the same test finds them.
    IdxTest::ScratchDirectory m_home{"deferred-logs"};
};

TEST_F(DeferredLogTest, CommandsComeBackInOrderPerStreamStreamsInAscendingMangledId) {
    BackupJobInfo job("job", "bs", "db", kJobId);
    EXPECT_FALSE(job.AreDeferredLogsPresent());
    EXPECT_TRUE(job.GetStreamInfoMap().empty());
    // The streams are interleaved and the higher id comes first, so the order of arrival, /b/1,
    // /a/1, /b/2, differs from the expected replay order, /a/1, /b/1, /b/2.
    Defer(job, "2", "/b/1");
    Defer(job, "1", "/a/1");
    Defer(job, "2", "/b/2");
    ASSERT_TRUE(job.AreDeferredLogsPresent());
    const auto streams = job.GetStreamInfoMap();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams.at(Utils::MangleStreamId("2", "v", "c")).deferredLogDir, Dir("2", "v", "c"));
    EXPECT_TRUE(streams.at(Utils::MangleStreamId("2", "v", "c")).hasDeferredLogs);

    Replayed replayed;
    // Starts as true to show that a successful replay clears the flag itself.
    bool commandFailed = true;
    KeskError err = ReplayDeferredLogs(job, replayed.Player(), commandFailed);
    ASSERT_TRUE(err.IsSuccess()) << err.GetText();
    EXPECT_FALSE(commandFailed);
    EXPECT_EQ(replayed.commands, (std::vector<std::string>{"1|v|c|/a/1", "2|v|c|/b/1", "2|v|c|/b/2"}));

    // Each stream's file is whole (header, batches, end) and counted once.
    for (const char* stream : {"1", "2"}) {
        StreamCommitFileLocker locker;
        Indexing::StreamFilesCount record;
        ASSERT_TRUE(locker.read(Dir(stream, "v", "c"), record).IsSuccess());
        // The record counts files, not commands: stream 2 holds two commands and still counts 1.
        EXPECT_EQ(StreamCommitFileLocker::CountOf(record), 1);
        ActionLogContents contents;
        ASSERT_TRUE(ReadActionLog(Dir(stream, "v", "c") + "/" + Utils::makeLogfileName(1), contents).IsSuccess());
        EXPECT_TRUE(contents.reachedEnd);
    }
}

TEST_F(DeferredLogTest, ALaterWriterOfTheStreamNumbersOnAndReplaysEveryCountedFile) {
    {
        // The first job object replays before it goes out of scope, which closes and counts file
        // 1. Its successor has only the files on disk to go by.
        BackupJobInfo first("job", "bs", "db", kJobId);
        Defer(first, "1", "/first");
        Replayed replayed;
        bool commandFailed = false;
        ASSERT_TRUE(ReplayDeferredLogs(first, replayed.Player(), commandFailed).IsSuccess());
    }
    // A job information made again for the same job (a restarted service) keeps file 1.
    BackupJobInfo again("job", "bs", "db", kJobId);
    // File 1 is already counted, so this command goes to file 2. The replay then plays both files,
    // lower number first, although this object wrote only the second.
    Defer(again, "1", "/second");
    Replayed replayed;
    bool commandFailed = false;
    ASSERT_TRUE(ReplayDeferredLogs(again, replayed.Player(), commandFailed).IsSuccess());
    EXPECT_EQ(replayed.commands, (std::vector<std::string>{"1|v|c|/first", "1|v|c|/second"}));
    EXPECT_TRUE(std::filesystem::exists(Dir("1", "v", "c") + "/" + Utils::makeLogfileName(2)));
}

TEST_F(DeferredLogTest, AFailingCommandEndsTheReplayAtOnce) {
    BackupJobInfo job("job", "bs", "db", kJobId);
    Defer(job, "1", "/a/1");
    Defer(job, "1", "/a/2");
    Defer(job, "2", "/b/1");
    Replayed replayed;
    // The second command of stream 1 fails, so one command is recorded and stream 2 is never
    // reached.
    replayed.failAt = 1;
    bool commandFailed = false;
    // Has to exist before the replay, since it is the replay that logs the line checked below.
    EvLogCapture logs;
    KeskError err = ReplayDeferredLogs(job, replayed.Player(), commandFailed);
    // The player's own error number comes through unchanged. Together with the flag it tells a
    // command that failed from a log that could not be read, which gives 1001 and leaves the flag
    // false.
    EXPECT_EQ(err.GetErrNo(), 1012);
    EXPECT_TRUE(commandFailed);
    EXPECT_EQ(replayed.commands, (std::vector<std::string>{"1|v|c|/a/1"}));
    EXPECT_TRUE(logs.Contains("Deferred logs failed for stream [" + Dir("1", "v", "c") + "] with error ["));
}

// Damage done to a stream's files after they were closed and counted; each is refused with its own
// error. Commands read before the damage have been played: the commit fails all the same.
TEST_F(DeferredLogTest, DamagedFilesAreRefusedWithAClearError) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; each gets the
        // stream's directory and the path of its first log, and uses what it needs.
        void (*damage)(const std::string& dir, const std::string& log);
        const char* text;  // expected in the error, with "%s" standing for the log's path
    };
    const Case cases[] = {
        {"end object cut off", [](const std::string&, const std::string& log) {
             // One byte less is enough: the commands are still complete, but the object that
             // closes the file is not.
             ASSERT_TRUE(ActionLogWriter::TruncateFile(log, 1).IsSuccess());
         }, "XML file read error [%s]"},
        {"command batch corrupted", [](const std::string&, const std::string& log) {
             // The position is counted back from the end, so it depends on the length of what
             // closes the file. If that grew, the flipped byte could fall outside the command
             // batch.
             ASSERT_TRUE(ActionLogWriter::FlipByte(log, std::filesystem::file_size(log) - 20).IsSuccess());
         }, "XML file read error [%s]"},
        {"not an object file", [](const std::string&, const std::string& log) {
             // Damage to the very first byte means the file is not recognised as an action log, so
             // the error is the same as for a missing file.
             ASSERT_TRUE(ActionLogWriter::FlipByte(log, 0).IsSuccess());
         }, "This is not a valid action log [%s]"},
        {"file missing", [](const std::string&, const std::string& log) { std::filesystem::remove(log); },
         "This is not a valid action log [%s]"},
        {"count record damaged", [](const std::string& dir, const std::string&) {
             // The log itself stays intact; only the count is unreadable, and that alone must stop
             // the replay. The temporary stream closes at the end of the statement, so the text is
             // on disk before the replay reads it.
             std::ofstream(dir + "/" + StreamCommitFileLocker::kCountFileName, std::ios::trunc) << "garbage";
         }, "Deferred log count ["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory for each case, because all of them use the same job and stream ids and would
        // otherwise meet the damage of the case before.
        IdxTest::ScratchDirectory home("deferred-damage");
        const std::string dbPath = home.file("db");
        BackupJobInfo job("job", "bs", "db", kJobId);
        ASSERT_TRUE(job.AddCommandtoDeferredLogFile(StreamOf("1", "v", "c"), Command("/a"), dbPath).IsSuccess());
        ASSERT_TRUE(job.AddCommandtoDeferredLogFile(StreamOf("1", "v", "c"), Command("/b"), dbPath).IsSuccess());
        // The first replay closes and counts the file.
        Replayed whole;
        bool commandFailed = false;
        ASSERT_TRUE(ReplayDeferredLogs(job, whole.Player(), commandFailed).IsSuccess());
        // Shows that both commands were readable before the damage, so the refusal below can only
        // come from the damage. It also relies on a job's logs being replayable more than once.
        ASSERT_EQ(whole.commands.size(), 2u);

        const std::string dir = DeferredLogWriter::DirectoryFor(dbPath, kJobId, Utils::MangleStreamId("1", "v", "c"));
        const std::string log = dir + "/" + Utils::makeLogfileName(1);
        c.damage(dir, log);
        Replayed replayed;
        KeskError err = ReplayDeferredLogs(job, replayed.Player(), commandFailed);
        EXPECT_EQ(err.GetErrNo(), 1001);
        EXPECT_FALSE(commandFailed);
        std::string expected = c.text;
        // The count case has no placeholder, so its text is used as it is. Each text is searched
        // for as part of the error, not compared with the whole.
        const size_t at = expected.find("%s");
        if (at != std::string::npos) expected.replace(at, 2, log);
        EXPECT_NE(err.GetText().find(expected), std::string::npos) << err.GetText();
    }
}

TEST_F(DeferredLogTest, BadArgumentsAndAnUnwritableDirectoryAreErrors) {
    BackupJobInfo job("job", "bs", "db", kJobId);
    EXPECT_EQ(job.AddCommandtoDeferredLogFile(StreamOf("1", "v", "c"), Command("/a"), "").GetErrNo(), 22);
    // The second argument must be a command; a stream information message in its place is refused
    // with the same error as the empty database path.
    EXPECT_EQ(job.AddCommandtoDeferredLogFile(StreamOf("1", "v", "c"), StreamOf("1", "v", "c"), DbPath()).GetErrNo(), 22);
    // A file where the database directory should be.
    std::ofstream(m_home.file("file")) << "x";
    // No directory can be created beneath a regular file, so the log cannot be opened.
    EXPECT_TRUE(job.AddCommandtoDeferredLogFile(StreamOf("1", "v", "c"), Command("/a"), m_home.file("file")).IsError());
    // None of the three failed calls may leave the job claiming logs that a replay would then look
    // for.
    EXPECT_FALSE(job.AreDeferredLogsPresent());
}

}  // namespace
