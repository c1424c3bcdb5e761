// Job-commit files: written and read back whole; anything that is not one job-commit message is
// refused with 1001 "Invalid job commit file [path]".
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "framework/ActionLogCommands.h"
#include "framework/JobCommitFile.h"
#include "messages/IndexingMessages.h"
#include "support/ActionLogFixture.h"

namespace {

using I2::JobCommitFile;
using Indexing::JobCommit;

// Fills the job id and the two flags and leaves the streams of the spec alone; a test that needs
// streams assigns them afterwards. The two flags are neighbouring int64_t parameters, so swapping
// them still compiles: Spec(77, 1, 0) means synthFullCataloged 1 and delayedCatalog 0.
I2::JobCommitSpec Spec(uint64_t jobId, int64_t synthFullCataloged, int64_t delayedCatalog) {
    I2::JobCommitSpec spec;
    spec.jobId = jobId;
    spec.synthFullCataloged = synthFullCataloged;
    spec.delayedCatalog = delayedCatalog;
    return spec;
}

TEST(JobCommitFileTest, RoundTrip) {
    IdxTest::ScratchDirectory dir("jobcommit");
    const std::string path = dir.file("JobCommit_77.xml");
    KeskMessageBase written = JobCommitFile::Make(Spec(77, 1, 0));
    ASSERT_TRUE(JobCommitFile::Write(path, written).IsSuccess());

    KeskMessageBase read;
    ASSERT_TRUE(JobCommitFile::Read(path, read).IsSuccess());
    // Whole-message equality catches a field lost on the way through the file. The typed reads
    // after it pin each value to its own field, which comparing two equally wrong messages would
    // not show.
    EXPECT_TRUE(read == written);
    const JobCommit::CRef typed(read);
    EXPECT_EQ(1, typed.get(JobCommit::kSynthFullCataloged));
    EXPECT_EQ(0, typed.get(JobCommit::kDelayedCatalog));
    EXPECT_EQ(77, typed.get(JobCommit::kJob));

    // Each stream's last log travels with the file.
    I2::JobCommitSpec withStreams = Spec(78, 0, 0);
    // The last member of each entry is the number of the stream's last log, so the second entry
    // must come back as stream "s2" with 5.
    withStreams.streams = {{"s1", "default", "1", 3}, {"s2", "default", "2", 5}};
    ASSERT_TRUE(JobCommitFile::Write(path, JobCommitFile::Make(withStreams)).IsSuccess());
    ASSERT_TRUE(JobCommitFile::Read(path, read).IsSuccess());
    const KeskListCRef<Indexing::JobCommitStream> streams = JobCommit::CRef(read).get(JobCommit::kStreams);
    ASSERT_EQ(2u, streams.size());
    EXPECT_EQ("s2", streams[1].get(Indexing::JobCommitStream::kStreamId));
    EXPECT_EQ(5, streams[1].get(Indexing::JobCommitStream::kLastLog));

    // Rewriting replaces the file whole.
    ASSERT_TRUE(JobCommitFile::Write(path, JobCommitFile::Make(Spec(77, 0, 1))).IsSuccess());
    // The file held two streams before and the new message has none, so a leftover tail of the old
    // content would spoil this read. Both earlier writes had delayedCatalog 0, hence a 1 can only
    // come from the new file.
    ASSERT_TRUE(JobCommitFile::Read(path, read).IsSuccess());
    EXPECT_EQ(1, JobCommit::CRef(read).get(JobCommit::kDelayedCatalog));
}

TEST(JobCommitFileTest, BadFilesAreInvalidJobCommitFiles) {
    IdxTest::ScratchDirectory dir("jobcommit");
    std::string streamXml;
    // This is well-formed XML of another message type, so its refusal rests on the type and not on
    // the syntax.
    ASSERT_EQ(0, I2::ActionLogCommands::MakeStreamInfo({}).serialize(streamXml, true));
    std::string goodXml;
    ASSERT_EQ(0, JobCommitFile::Make(Spec(5, 1, 1)).serialize(goodXml, true));

    struct Case {
        const char* what;
        const char* content;  // null: no file at all
        // Written when content is null. With content null and this empty no file is created,
        // whereas an empty content string creates a file of zero bytes.
        std::string text;
    };
    const Case cases[] = {
        {"missing", nullptr, ""},
        {"empty", "", ""},
        {"not XML", "\x01\x02 binary", ""},
        {"another message", nullptr, streamXml},
        {"cut short", nullptr, goodXml.substr(0, goodXml.size() / 2)},
        {"unknown field", "<Indexing.JobCommit><noSuchField>1</noSuchField></Indexing.JobCommit>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file(std::string(c.what) + ".xml");
        // The stream is a temporary that closes at the end of this statement, so the content is on
        // disk before Read opens the file.
        if (c.content || !c.text.empty()) std::ofstream(path, std::ios::binary) << (c.content ? c.content : c.text.c_str());
        // The target starts as a valid message for job 9, so a failing Read that cleared or half
        // filled it would no longer equal the saved copy.
        KeskMessageBase read = JobCommitFile::Make(Spec(9, 0, 0));
        const KeskMessageBase before = read;
        KeskError err = JobCommitFile::Read(path, read);
        EXPECT_EQ(1001, err.GetErrNo());
        EXPECT_EQ("Invalid job commit file [" + path + "]", err.GetText());
        EXPECT_TRUE(read == before);  // untouched
    }
}

TEST(JobCommitFileTest, OnlyJobCommitMessagesAreWritten) {
    IdxTest::ScratchDirectory dir("jobcommit");
    // Here the directory exists and the message type is wrong; in the next line the message is
    // right and the directory is missing, so each failure has one cause.
    EXPECT_EQ(22, JobCommitFile::Write(dir.file("x.xml"), I2::ActionLogCommands::MakeStreamInfo({})).GetErrNo());
    EXPECT_TRUE(JobCommitFile::Write(dir.file("no/dir/x.xml"), JobCommitFile::Make(Spec(1, 0, 0))).IsError());
}

}  // namespace
