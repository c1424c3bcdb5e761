// Reading an action log ahead, on the reader's own thread: the caller gets exactly what reading as
// it goes gives (every batch in order, then the same end or the same failure, nothing past the
// damage), the thread's log lines go to the caller's log, one reader serves log after log, and a
// reader left in the middle of a log stops its thread, whether it is destroyed or opens another log.
// A caller's preparation of the commands reaches each command once, before it is handed out.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "support/ActionLogFixture.h"
#include "base/EvDebug.h"
#include "base/EvLogSink.h"
#include "framework/ActionLogCommands.h"
#include "framework/ActionLogFormat.h"
#include "framework/ActionLogReader.h"
#include "framework/ActionLogWriter.h"
#include "messages/KeskMessageBaseFileHandler.h"
#include "messages/MessageClasses.h"

namespace {

using namespace I2;
using namespace I2::ActionLogCommands;

// More batches than the reader keeps ahead, so that its thread waits for the caller.
constexpr size_t kBatches = 3 * ActionLogReader::kBatchesAhead + 1;

// Batch b: b + 1 deletes, each naming its batch and place, so a batch out of order or cut short shows.
std::vector<KeskMessageBase> Batch(size_t b) {
    std::vector<KeskMessageBase> commands;
    for (size_t i = 0; i <= b; ++i)
        commands.push_back(MakeDeleteByPath("/b" + std::to_string(b) + "/c" + std::to_string(i)));
    return commands;
}

// Writes a log of kBatches batches and its end object; objectOffsets holds where each object starts.
void WriteLog(const std::string& path, std::vector<uint64_t>& objectOffsets, uint64_t& size) {
    ActionLogWriter writer(path);
    writer.header(MakeStreamInfo(StreamInfoSpec()));  // the reader plays no part of it
    for (size_t b = 0; b < kBatches; ++b) writer.batch(Batch(b));
    writer.end();
    ASSERT_TRUE(writer.status().IsSuccess()) << writer.status().AsString();
    objectOffsets = writer.GetObjectOffsets();
    size = writer.GetSize();
}

void WriteLog(const std::string& path) {
    std::vector<uint64_t> objectOffsets;
    uint64_t size = 0;
    WriteLog(path, objectOffsets, size);
}

// What a caller sees of a whole log: the batches, then the last answer (repeated once, as it must).
struct Reading {
    std::vector<std::vector<KeskMessageBase>> batches;
    std::vector<std::vector<PreparedCommand>> records;  // beside each batch's commands
    int errNo = 0;
    std::string text;
    bool endedTwice = false;  // a second read after the end or failure answered the same
};

// Reads path whole with reader; readAheadAfter: the batches read as they come before reading ahead
// (-1: never).
Reading ReadWhole(ActionLogReader& reader, const std::string& path, int readAheadAfter) {
    Reading reading;
    KeskError err = reader.Open(path);
    if (err.IsError()) {
        reading.errNo = err.GetErrNo();
        reading.text = err.GetText();
        return reading;
    }
    ActionLogReader::Next what = ActionLogReader::Next::End;
    std::vector<KeskMessageBase> commands;
    std::vector<PreparedCommand> records;
    for (int read = 0;; ++read) {
        if (read == readAheadAfter) reader.ReadAhead();
        err = reader.ReadNext(what, commands, records);
        if (err.IsError() || what == ActionLogReader::Next::End) break;
        reading.batches.push_back(commands);
        reading.records.push_back(records);
    }
    reading.errNo = err.GetErrNo();
    reading.text = err.GetText();
    const KeskError again = reader.ReadNext(what, commands);
    reading.endedTwice = again.GetErrNo() == reading.errNo && again.GetText() == reading.text &&
                         what == ActionLogReader::Next::End && commands.empty();
    return reading;
}

Reading ReadWhole(const std::string& path, int readAheadAfter) {
    ActionLogReader reader;
    return ReadWhole(reader, path, readAheadAfter);
}

// Reading ahead gave what reading as it goes gave: the same batches, then the same end or failure.
void ExpectSameReading(const Reading& asItGoes, const Reading& ahead) {
    EXPECT_EQ(asItGoes.errNo, ahead.errNo);
    EXPECT_EQ(asItGoes.text, ahead.text);
    EXPECT_TRUE(ahead.endedTwice);
    ASSERT_EQ(asItGoes.batches.size(), ahead.batches.size());
    for (size_t b = 0; b < ahead.batches.size(); ++b) EXPECT_TRUE(ahead.batches[b] == asItGoes.batches[b]) << b;
}

struct Damage {
    const char* what;
    // Damages the log at path, given its object offsets (0: the header, kBatches + 1: the end object).
    std::function<void(const std::string& path, const std::vector<uint64_t>& at, uint64_t size)> apply;
    size_t batchesBefore;  // the batches handed out before the answer
    int errNo;
};

std::vector<Damage> Damages() {
    const size_t mid = kBatches / 2;
    return {
        {"none", [](const std::string&, const std::vector<uint64_t>&, uint64_t) {}, kBatches, 0},
        {"cut inside the first batch", [](const std::string& path, const std::vector<uint64_t>& at, uint64_t size) {
             (void)ActionLogWriter::TruncateFile(path, size - at[1] - 20);
         }, 0, 1001},
        {"cut inside a middle batch", [=](const std::string& path, const std::vector<uint64_t>& at, uint64_t size) {
             (void)ActionLogWriter::TruncateFile(path, size - at[mid + 1] - 20);
         }, mid, 1001},
        {"cut after a middle batch", [=](const std::string& path, const std::vector<uint64_t>& at, uint64_t size) {
             (void)ActionLogWriter::TruncateFile(path, size - at[mid + 1]);
         }, mid, 1001},
        {"cut inside the end object", [](const std::string& path, const std::vector<uint64_t>&, uint64_t) {
             (void)ActionLogWriter::TruncateFile(path, 1);
         }, kBatches, 1001},
        {"flipped byte in a middle batch", [=](const std::string& path, const std::vector<uint64_t>& at, uint64_t) {
             (void)ActionLogWriter::FlipByte(path, at[mid + 1] + KeskMessageBaseFileHandler::kObjectHeaderSize + 5);
         }, mid, 1001},
        {"flipped byte in the last batch", [](const std::string& path, const std::vector<uint64_t>& at, uint64_t) {
             (void)ActionLogWriter::FlipByte(path, at[kBatches] + KeskMessageBaseFileHandler::kObjectHeaderSize + 5);
         }, kBatches - 1, 1001},
    };
}

TEST(ActionLogReadAheadConcurrencyTest, ReadingAheadAnswersAsReadingAsItGoes) {
    for (const Damage& damage : Damages()) {
        SCOPED_TRACE(damage.what);
        IdxTest::ScratchDirectory dir("readahead");
        const std::string path = dir.file("ActionLog_1.log");
        std::vector<uint64_t> at;
        uint64_t size = 0;
        WriteLog(path, at, size);
        damage.apply(path, at, size);

        const Reading asItGoes = ReadWhole(path, -1);
        ASSERT_EQ(damage.batchesBefore, asItGoes.batches.size());
        EXPECT_EQ(damage.errNo, asItGoes.errNo) << asItGoes.text;
        for (size_t b = 0; b < asItGoes.batches.size(); ++b) EXPECT_TRUE(asItGoes.batches[b] == Batch(b)) << b;

        for (int readAheadAfter : {0, 1, static_cast<int>(kBatches) - 1, static_cast<int>(kBatches)}) {
            SCOPED_TRACE("reading ahead after " + std::to_string(readAheadAfter) + " batches");
            ExpectSameReading(asItGoes, ReadWhole(path, readAheadAfter));
        }
    }
}

TEST(ActionLogReadAheadConcurrencyTest, TheThreadWritesToTheCallersLog) {
    IdxTest::ScratchDirectory dir("readahead");
    const std::string path = dir.file("ActionLog_1.log");
    std::vector<uint64_t> at;
    uint64_t size = 0;
    WriteLog(path, at, size);
    ASSERT_TRUE(ActionLogWriter::TruncateFile(path, size - at[2] - 20).IsSuccess());

    EvDebugFileInstance jobLog;
    jobLog.initialize("PlaybackOfJob4711", 4711, false, "");
    ThLvlEvDebugFileInstance current(jobLog);
    EvLogCapture capture;
    ActionLogReader reader;
    ASSERT_TRUE(reader.Open(path).IsSuccess());
    reader.ReadAhead();
    ActionLogReader::Next what;
    std::vector<KeskMessageBase> commands;
    ASSERT_TRUE(reader.ReadNext(what, commands).IsSuccess());
    ASSERT_EQ(1001, reader.ReadNext(what, commands).GetErrNo());

    size_t linesOfTheDamage = 0;
    for (const EvLogRecord& record : capture.Records()) {
        if (record.text.find("xml returned err code 61") == std::string::npos) continue;
        ++linesOfTheDamage;
        EXPECT_EQ("PlaybackOfJob4711", record.logName);
        EXPECT_EQ(4711u, record.jobId);
    }
    EXPECT_EQ(1u, linesOfTheDamage);
}

// One reader reading log after log ahead, as playback reads a run's logs: its thread serves each in
// turn, and a log's end or damage is that log's alone.
TEST(ActionLogReadAheadConcurrencyTest, OneReaderReadsLogAfterLogAhead) {
    IdxTest::ScratchDirectory dir("readahead");
    const std::vector<Damage> damages = Damages();
    std::vector<std::string> paths;
    for (const Damage& damage : damages) {
        paths.push_back(dir.file("ActionLog_" + std::to_string(paths.size() + 1) + ".log"));
        std::vector<uint64_t> at;
        uint64_t size = 0;
        WriteLog(paths.back(), at, size);
        damage.apply(paths.back(), at, size);
    }
    ActionLogReader reader;
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(std::string(damages[i].what) + ", round " + std::to_string(round));
            const Reading asItGoes = ReadWhole(paths[i], -1);
            ExpectSameReading(asItGoes, ReadWhole(reader, paths[i], 0));
        }
    }
}

// The path a delete command of Batch names.
std::string PathOf(const KeskMessageBase& command) {
    return Indexing::IdxCommand::CRef(command)
        .get(Indexing::IdxCommand::kItem)
        .get(Indexing::IdxItem::kFsItem)
        .get(Indexing::FSItem::kPath);
}

// Every command is prepared exactly once and before the caller sees it, into a cleared record that
// is handed out beside it, whether the batches were read as they came, ahead, or some of each; a
// log read after another is prepared as well.
TEST(ActionLogReadAheadConcurrencyTest, EachCommandIsPreparedOnceBeforeItIsHandedOut) {
    IdxTest::ScratchDirectory dir("readahead");
    const std::string path = dir.file("ActionLog_1.log");
    WriteLog(path);
    size_t commandsInLog = 0;
    for (size_t b = 0; b < kBatches; ++b) commandsInLog += Batch(b).size();

    for (int readAheadAfter : {-1, 0, 1, static_cast<int>(kBatches) - 1}) {
        SCOPED_TRACE("reading ahead after " + std::to_string(readAheadAfter) + " batches");
        std::atomic<size_t> prepared{0};
        ActionLogReader reader;
        reader.SetCommandPreparation([&prepared](const KeskMessageBase&, KeskMessageBase& command,
                                                 PreparedCommand& record) {
            // The record keeps what its command was, found beside it again or the path shows.
            EXPECT_FALSE(record.hasPathDigest);
            record.hasPathDigest = true;
            record.path = PathOf(command);
            Indexing::IdxCommand::Ref(command)
                .edit(Indexing::IdxCommand::kItem)
                .edit(Indexing::IdxItem::kFsItem)
                .set(Indexing::FSItem::kPath, PathOf(command) + "+");
            ++prepared;
        });
        for (int round = 0; round < 2; ++round) {
            const Reading reading = ReadWhole(reader, path, readAheadAfter);
            EXPECT_EQ(0, reading.errNo) << reading.text;
            ASSERT_EQ(kBatches, reading.batches.size());
            for (size_t b = 0; b < kBatches; ++b) {
                const std::vector<KeskMessageBase> written = Batch(b);
                ASSERT_EQ(written.size(), reading.batches[b].size());
                ASSERT_EQ(written.size(), reading.records[b].size());
                for (size_t i = 0; i < written.size(); ++i) {
                    EXPECT_EQ(PathOf(written[i]) + "+", PathOf(reading.batches[b][i])) << b << "/" << i;
                    EXPECT_TRUE(reading.records[b][i].hasPathDigest) << b << "/" << i;
                    EXPECT_EQ(PathOf(written[i]), reading.records[b][i].path) << b << "/" << i;
                }
            }
            EXPECT_EQ((round + 1) * commandsInLog, prepared.load());
        }
    }
}

// A reader left after some batches: its thread may be waiting for room, reading, or done.
TEST(ActionLogReadAheadConcurrencyTest, AReaderLeftInTheMiddleStopsItsThread) {
    IdxTest::ScratchDirectory dir("readahead");
    const std::string first = dir.file("ActionLog_1.log");
    const std::string second = dir.file("ActionLog_2.log");
    std::vector<uint64_t> at;
    uint64_t size = 0;
    WriteLog(first, at, size);
    WriteLog(second, at, size);

    for (size_t taken : {size_t{0}, size_t{1}, ActionLogReader::kBatchesAhead, kBatches}) {
        for (bool reopen : {false, true}) {
            SCOPED_TRACE(std::to_string(taken) + " batches taken, then " + (reopen ? "another log" : "destroyed"));
            ActionLogReader reader;
            ASSERT_TRUE(reader.Open(first).IsSuccess());
            reader.ReadAhead();
            ActionLogReader::Next what;
            std::vector<KeskMessageBase> commands;
            for (size_t b = 0; b < taken; ++b) {
                ASSERT_TRUE(reader.ReadNext(what, commands).IsSuccess());
                ASSERT_TRUE(commands == Batch(b));
            }
            if (!reopen) continue;

            ASSERT_TRUE(reader.Open(second).IsSuccess());
            reader.ReadAhead();
            for (size_t b = 0; b < kBatches; ++b) {
                ASSERT_TRUE(reader.ReadNext(what, commands).IsSuccess());
                ASSERT_EQ(ActionLogReader::Next::Batch, what);
                ASSERT_TRUE(commands == Batch(b)) << b;
            }
            ASSERT_TRUE(reader.ReadNext(what, commands).IsSuccess());
            EXPECT_EQ(ActionLogReader::Next::End, what);
        }
    }
}

}  // namespace
