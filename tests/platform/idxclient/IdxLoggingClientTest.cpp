// The index-log writer: a stream of real action logs, one folder per view and component, finished
// by its job-commit file, and nothing left of a stream that was not finished.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "framework/ActionLogCommands.h"
#include "framework/ActionLogFormat.h"
#include "framework/ActionLogReader.h"
#include "framework/JobCommitFile.h"
#include "idxclient/IdxLoggingClient.h"
#include "messages/MessageClasses.h"
#include "support/IndexHome.h"

namespace I2 {
namespace {

// Identify gives its writers this job number, which is what makes two writers in one test belong
// to the same job. Where a second job is needed, kJob + 1 is used.
constexpr uint64_t kJob = 31;

// View and component together decide which log an item lands in: two items sent with ("default",
// "1") share a log, while one sent with ("default", "2") goes to another.
IdxMetadata::IdxDbInfo DbInfo(const std::string& view, const std::string& component) {
    IdxMetadata::IdxDbInfo dbInfo;
    dbInfo.set(IdxMetadata::IdxDbInfo::kView, view);
    dbInfo.set(IdxMetadata::IdxDbInfo::kComponent, component);
    return dbInfo;
}

// The path is the one field set, and it is the field Contents reads back, so tests tell logged
// items apart by path alone.
Indexing::IdxCommand Item(const std::string& path) {
    ActionLogCommands::FSItemSpec spec;
    spec.path = path;
    return Indexing::IdxCommand(ActionLogCommands::MakeAddItem(spec));
}

// The type chooses between opening an archive file (AFILE_INFO) and committing it (AFILE_COMMIT).
// Contents prints both as "afile N", so a test tells them apart by their place in the log, not by
// their text.
Indexing::IdxCommand Afile(int64_t type, int64_t number) {
    ActionLogCommands::AfileInfoSpec spec;
    spec.archiveFileNumber = number;
    return Indexing::IdxCommand(ActionLogCommands::MakeAfileInfo(type, spec));
}

// The values differ from one another so that a header field filled from the wrong argument shows
// up: 7 is read back as kOrbinNo, 29 as kAppType and 0x8 as kBackupType. The result is dropped on
// purpose; a test that passes a bad stream id looks for the error at its first LogItem.
void Identify(IdxLoggingClient& writer, const std::string& stream = "s1") {
    (void)writer.InitializeParams(kJob, 0, stream, "sub1", 7, 1007, 29, 0x8, "server1", "client1", "bs1", true, false,
                                  nullptr, false, false);
}

// What a log holds: its commands, as "path" for items and "afile N" for archive-file commands.
std::vector<std::string> Contents(const std::string& path) {
    ActionLogContents contents;
    // EXPECT is used because ASSERT returns without a value and so does not compile in a function
    // that returns one. After a failed read the function goes on and returns whatever commands
    // were read.
    EXPECT_TRUE(ReadActionLog(path, contents).IsSuccess()) << path;
    // Checked apart from the read's own result, so that a log whose end was not reached fails the
    // test even when reading it gave no error.
    EXPECT_TRUE(contents.reachedEnd) << path;
    std::vector<std::string> lines;
    for (const auto& batch : contents.batches) {
        for (const KeskMessageBase& message : batch) {
            const Indexing::IdxCommand::CRef command(message);
            // The presence of archive-file info is the sole test of a command's kind; whatever
            // lacks it is read as an item.
            if (command.has(Indexing::IdxCommand::kAfileInfo)) {
                lines.push_back("afile " +
                                std::to_string(command.get(Indexing::IdxCommand::kAfileInfo).get(Indexing::IdxAfileInfo::kAfileNumber)));
            } else {
                lines.push_back(command.get(Indexing::IdxCommand::kItem).get(Indexing::IdxItem::kFsItem).get(Indexing::FSItem::kPath));
            }
        }
    }
    return lines;
}

// Returns bare file names, without their folders and in no set order. A directory that does not
// exist gives an empty list rather than an exception, so an empty result means "no files" whether
// or not the folder is there.
std::vector<std::string> FilesBelow(const std::string& directory) {
    std::vector<std::string> files;
    std::error_code ec;
    // With the error code passed in, a failed open or step sets ec instead of throwing, and the
    // loop then stops with the names found so far.
    for (auto it = std::filesystem::recursive_directory_iterator(directory, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) files.push_back(it->path().filename().string());
    }
    return files;
}

class IdxLoggingClientTest : public ::testing::Test {
protected:
    // The failure setting is static and would carry over into the next test, so it is put back to
    // 0 here, also when a test stopped early at an ASSERT.
    void TearDown() override { IdxLoggingClient::FailCallForTests(0); }
    // As a fixture member it is built anew for each test and destroyed after TearDown has run.
    IdxTest::IndexHome m_home{"logging-client"};
};

// Items for two components are interleaved with the opening and the commit of one archive file.
// The folder is then read back to check the split into logs, the order inside them, the headers
// and the job-commit file.
TEST_F(IdxLoggingClientTest, StreamIsOneLogPerComponentWithItsArchiveFilesAndJobCommit) {
    std::string directory;
    {
        // The writer lives in its own scope, so the files are read back after its destructor has
        // run. This shows that destroying a finished writer does not remove its stream.
        IdxLoggingClient writer;
        Identify(writer);
        // Kept outside the scope because the writer is gone when the folder is read.
        directory = writer.GetStreamDirectory();
        // The archive file is opened before any item has named a component. It is still expected
        // as the first command of component 1's log, the one that gets the first item, and not in
        // component 2's.
        Indexing::IdxCommand info = Afile(ActionLogFormat::AFILE_INFO, 5);
        ASSERT_TRUE(writer.GotAfileInfo(info).IsSuccess());
        ASSERT_TRUE(writer.LogItem(DbInfo("default", "1"), Item("/a")).IsSuccess());
        ASSERT_TRUE(writer.LogItem(DbInfo("default", "2"), Item("/b")).IsSuccess());
        ASSERT_TRUE(writer.LogItem(DbInfo("default", "1"), Item("/c")).IsSuccess());
        // Expected at the end of component 1's log, after "/c". Component 2's log, which holds
        // just "/b", gets neither archive-file command.
        Indexing::IdxCommand commit = Afile(ActionLogFormat::AFILE_COMMIT, 5);
        ASSERT_TRUE(writer.GotAfileInfo(commit).IsSuccess());
        // Until the stream is finished, no log carries a name playback takes.
        for (const std::string& file : FilesBelow(directory)) EXPECT_NE(file.find(".partial"), std::string::npos) << file;
        ASSERT_TRUE(writer.DoneLogging(true).IsSuccess());
    }
    std::string expectedDirectory;
    // The folder follows from client, job and stream id alone, so a reader can find it without a
    // writer.
    ASSERT_TRUE(IdxLoggingClient::StreamDirectory("client1", kJob, "s1", expectedDirectory).IsSuccess());
    EXPECT_EQ(directory, expectedDirectory);

    WrittenIndexStream stream;
    ASSERT_TRUE(IdxLoggingClient::ReadWrittenStream(directory, stream).IsSuccess());
    // Three items make two logs, because "/a" and "/c" share a component. This is an ASSERT
    // because the lines below index into the list.
    ASSERT_EQ(stream.logs.size(), 2u);
    EXPECT_EQ(Contents(stream.logs[0].path), (std::vector<std::string>{"afile 5", "/a", "/c", "afile 5"}));
    EXPECT_EQ(Contents(stream.logs[1].path), (std::vector<std::string>{"/b"}));
    // Each header carries the writer's identity and its own view and component.
    const Indexing::StreamInfo::CRef header(stream.logs[1].streamInfo);
    // The cast makes both sides signed, as kJob is unsigned and the field is compared as int64_t.
    EXPECT_EQ(header.get(Indexing::StreamInfo::kJob), static_cast<int64_t>(kJob));
    EXPECT_EQ(header.get(Indexing::StreamInfo::kBackupType), 0x8);
    EXPECT_EQ(header.get(Indexing::StreamInfo::kAppType), 29);
    EXPECT_EQ(header.get(Indexing::StreamInfo::kSubclientGuid), "sub1");
    EXPECT_EQ(header.get(Indexing::StreamInfo::kGroup), "bs1");
    EXPECT_EQ(header.get(Indexing::StreamInfo::kClientName), "client1");
    EXPECT_EQ(header.get(Indexing::StreamInfo::kStreamId), "s1");
    EXPECT_EQ(header.get(Indexing::StreamInfo::kOrbinNo), 7);
    EXPECT_EQ(header.get(Indexing::StreamInfo::kDatabaseInfo).get(IdxMetadata::IdxDbInfo::kView), "default");
    EXPECT_EQ(header.get(Indexing::StreamInfo::kDatabaseInfo).get(IdxMetadata::IdxDbInfo::kComponent), "2");
    // The job-commit file names each component's last log.
    KeskMessageBase jobCommit;
    ASSERT_TRUE(JobCommitFile::Read(stream.jobCommitPath, jobCommit).IsSuccess());
    const auto streams = Indexing::JobCommit::CRef(jobCommit).get(Indexing::JobCommit::kStreams);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[1].get(Indexing::JobCommitStream::kComponentId), "2");
    // Log numbers start at 1, so a component with a single log has 1 as its last log.
    EXPECT_EQ(streams[1].get(Indexing::JobCommitStream::kLastLog), 1);
}

// A log takes at most kCommandsPerLog commands; the item after that must open a second log for the
// same component without being lost or written twice.
TEST_F(IdxLoggingClientTest, FullLogIsEndedAndTheNextOneNumbered) {
    IdxLoggingClient writer;
    Identify(writer);
    // The <= is deliberate: it logs kCommandsPerLog + 1 items, one more than a log holds.
    for (size_t i = 0; i <= IdxLoggingClient::kCommandsPerLog; ++i) {
        ASSERT_TRUE(writer.LogItem(DbInfo("default", "1"), Item("/f" + std::to_string(i))).IsSuccess());
    }
    ASSERT_TRUE(writer.DoneLogging(true).IsSuccess());
    WrittenIndexStream stream;
    ASSERT_TRUE(IdxLoggingClient::ReadWrittenStream(writer.GetStreamDirectory(), stream).IsSuccess());
    ASSERT_EQ(stream.logs.size(), 2u);
    EXPECT_EQ(Contents(stream.logs[0].path).size(), IdxLoggingClient::kCommandsPerLog);
    // Items are numbered from 0, so the full log ends with number kCommandsPerLog - 1 and the
    // overflowing item carries kCommandsPerLog itself.
    EXPECT_EQ(Contents(stream.logs[1].path), (std::vector<std::string>{"/f" + std::to_string(IdxLoggingClient::kCommandsPerLog)}));
}

// A stream that is not finished leaves nothing: the writer destroyed before DoneLogging, or told
// the stream failed.
TEST_F(IdxLoggingClientTest, UnfinishedStreamLeavesNoLog) {
    for (bool toldFailed : {false, true}) {
        SCOPED_TRACE(toldFailed ? "told failed" : "destroyed");
        std::string directory;
        {
            IdxLoggingClient writer;
            // The two rounds use different stream ids and so different folders; files left by one
            // round cannot affect the other.
            Identify(writer, toldFailed ? "failed" : "destroyed");
            directory = writer.GetStreamDirectory();
            ASSERT_TRUE(writer.LogItem(DbInfo("default", "1"), Item("/a")).IsSuccess());
            // Reporting a failed stream is a normal way to end it, so the call itself is expected
            // to succeed.
            if (toldFailed) { ASSERT_TRUE(writer.DoneLogging(false).IsSuccess()); }
        }
        EXPECT_EQ(FilesBelow(directory), std::vector<std::string>{});
        WrittenIndexStream stream;
        // An unfinished stream must read as an error, not as a finished stream that happens to
        // have no logs.
        EXPECT_TRUE(IdxLoggingClient::ReadWrittenStream(directory, stream).IsError());
    }
}

// The streams a job-commit file names, as "stream view*component last log".
std::vector<std::string> CommittedStreams(const std::string& jobCommitPath) {
    // An entry such as "s1 default*1 1" reads as stream s1, view default, component 1, last log
    // number 1.
    KeskMessageBase jobCommit;
    EXPECT_TRUE(JobCommitFile::Read(jobCommitPath, jobCommit).IsSuccess()) << jobCommitPath;
    std::vector<std::string> streams;
    using S = Indexing::JobCommitStream;
    for (S::CRef entry : Indexing::JobCommit::CRef(jobCommit).get(Indexing::JobCommit::kStreams)) {
        streams.push_back(std::string(entry.get(S::kStreamId)) + " " + std::string(entry.get(S::kViewId)) + "*" +
                          std::string(entry.get(S::kComponentId)) + " " + std::to_string(entry.get(S::kLastLog)));
    }
    return streams;
}

// The writers of one job write one job-commit file, once the last of them has ended, naming every
// finished stream: a file naming only the first stream would let playback commit the job before
// the others' logs. A writer of another job is not held back by them.
TEST_F(IdxLoggingClientTest, WritersOfOneJobCommitItOnceTheLastHasEnded) {
    struct Case {
        const char* name;
        // When false, the last writer gets no DoneLogging call and ends through its destructor.
        bool lastFinished;
        std::vector<std::string> committed;
    };
    const Case cases[] = {
        {"the last writer finished", true, {"s1 default*1 1", "s2 default*2 1"}},
        {"the last writer destroyed unfinished", false, {"s1 default*1 1"}},
    };
    // Both rounds use the same job, stream ids and home, hence the same folders. The second round
    // still expects no commit file early on and an error for s2, although the first round left
    // both streams finished there, so a new writer must not let old files count as its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string first;
        std::string last;
        {
            // Both writers are set up and have logged before the first one finishes, so the job
            // still has an open writer at that moment.
            IdxLoggingClient firstWriter;
            IdxLoggingClient lastWriter;
            Identify(firstWriter, "s1");
            Identify(lastWriter, "s2");
            first = firstWriter.GetStreamDirectory();
            last = lastWriter.GetStreamDirectory();
            ASSERT_TRUE(firstWriter.LogItem(DbInfo("default", "1"), Item("/a")).IsSuccess());
            ASSERT_TRUE(lastWriter.LogItem(DbInfo("default", "2"), Item("/b")).IsSuccess());
            ASSERT_TRUE(firstWriter.DoneLogging(true).IsSuccess());
            WrittenIndexStream stream;
            EXPECT_EQ(IdxLoggingClient::ReadWrittenStream(first, stream).GetErrNo(), 22);  // no commit file yet

            // Client and stream id match the first writer's, so the job number alone keeps the two
            // apart. It finishes while lastWriter is still open and must get its commit file at
            // once.
            IdxLoggingClient otherJob;
            (void)otherJob.InitializeParams(kJob + 1, 0, "s1", "sub1", 7, 1007, 29, 0x8, "server1", "client1", "bs1",
                                            true, false, nullptr, false, false);
            ASSERT_TRUE(otherJob.LogItem(DbInfo("default", "1"), Item("/c")).IsSuccess());
            ASSERT_TRUE(otherJob.DoneLogging(true).IsSuccess());
            ASSERT_TRUE(IdxLoggingClient::ReadWrittenStream(otherJob.GetStreamDirectory(), stream).IsSuccess());
            EXPECT_EQ(CommittedStreams(stream.jobCommitPath), std::vector<std::string>{"s1 default*1 1"});

            // If this is skipped, lastWriter is destroyed unfinished at the end of the scope. That
            // too counts as the last writer ending, and the commit file is then written with s1
            // alone.
            if (c.lastFinished) { ASSERT_TRUE(lastWriter.DoneLogging(true).IsSuccess()); }
        }
        // Each finished stream reads back its own logs; its copy of the file names them all.
        WrittenIndexStream stream;
        ASSERT_TRUE(IdxLoggingClient::ReadWrittenStream(first, stream).IsSuccess());
        ASSERT_EQ(stream.logs.size(), 1u);
        EXPECT_EQ(Contents(stream.logs[0].path), std::vector<std::string>{"/a"});
        EXPECT_EQ(CommittedStreams(stream.jobCommitPath), c.committed);
        const KeskError lastRead = IdxLoggingClient::ReadWrittenStream(last, stream);
        EXPECT_EQ(lastRead.IsSuccess(), c.lastFinished);
        if (c.lastFinished) {
            // The same stream object was filled from the first folder before; a size of 1 shows
            // that the second read replaced those logs instead of adding to them.
            ASSERT_EQ(stream.logs.size(), 1u);
            EXPECT_EQ(Contents(stream.logs[0].path), std::vector<std::string>{"/b"});
            EXPECT_EQ(CommittedStreams(stream.jobCommitPath), c.committed);
        }
    }
}

TEST_F(IdxLoggingClientTest, RefusesWhatItCannotWrite) {
    {
        // A stream id that is no plain name would lead out of the stream's folder.
        IdxLoggingClient writer;
        // Identify drops the result of InitializeParams, so the refusal is looked for at the first
        // LogItem.
        Identify(writer, "../elsewhere");
        EXPECT_EQ(writer.LogItem(DbInfo("default", "1"), Item("/a")).GetErrNo(), 22);
    }
    {
        // Nor may a view.
        IdxLoggingClient writer;
        Identify(writer);
        EXPECT_EQ(writer.LogItem(DbInfo("a/b", "1"), Item("/a")).GetErrNo(), 22);
    }
    {
        // Set before the writer is made. Calls count from 1 and Identify is not among them:
        // Initialize is call 1 and succeeds, LogItem is call 2 and fails with a text naming both
        // the number and the method.
        IdxLoggingClient::FailCallForTests(2);
        IdxLoggingClient writer;
        Identify(writer);
        EXPECT_TRUE(writer.Initialize().IsSuccess());
        const KeskError failed = writer.LogItem(DbInfo("default", "1"), Item("/a"));
        EXPECT_EQ(failed.GetErrNo(), 1001);
        EXPECT_EQ(failed.GetText(), "Index log writer failed at call [2] (LogItem)");
    }
}

}  // namespace
}  // namespace I2
