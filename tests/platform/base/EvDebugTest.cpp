/*
 * Checks the logger from the level test down to the finished line in the log file. Most tests set
 * up an EvDebug, write while an EvLogCapture is alive and then look at the captured records for
 * text, log name, job id and caller. Two tests also give EvLogSink a directory and compare the
 * files written there. That directory and the event log are shared by the whole process, so a test
 * that uses one has to set or clear it itself.
 */
#include "base/EvDebug.h"
#include "support/ActionLogFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>


TEST(EvDebug, WritesALineWhenTheCurrentLevelIsAtLeastItsLevel) {
    struct Case {
        int current;
        int level;
        bool written;
    };
    // From level 0 up the current level must reach the line's level: 1 is written at 2, but 2 is
    // not written at 1. A negative level is written even when the current level is lower, as -1 at
    // -5 shows, so this is not a plain comparison of the two numbers.
    const Case cases[] = {
        {0, 0, true},   {0, 1, false}, {1, 1, true},   {2, 1, true},  {1, 2, false},
        {5, 5, true},   {4, 5, false}, {-1, 0, false}, {-1, -1, true}, {-2, -2, true},
        {-5, -1, true}, {0, -2, true},
    };
    for (const Case& c : cases) {
        EvDebug log;
        log.setDebugLevel(c.current);
        // A new capture for each case, so that a line from an earlier case cannot satisfy
        // Contains.
        EvLogCapture capture;
        log.DebugLvl(c.level, "", "line %d at %d", c.level, c.current);
        log.DebugJob(c.level, 77u, "", "job line");
        SCOPED_TRACE("current " + std::to_string(c.current) + " level " + std::to_string(c.level));
        EXPECT_EQ(capture.Contains("line " + std::to_string(c.level) + " at " + std::to_string(c.current)), c.written);
        EXPECT_EQ(capture.Contains("job line"), c.written);
        EXPECT_EQ(log.IsWritten(c.level), c.written);
    }
}

TEST(EvDebug, DebugIsUnconditionalAndLinesCarryLogJobAndFunction) {
    EvDebug log;
    log.setDebugLevel(-10);
    log.initialize(EvDebug::getLogId("Browse"), 0, false, "");
    EvLogCapture capture;
    // Debug takes no level, so this line must appear although the current level is -10.
    log.Debug("void F()", "value [%s] [%llu]", "abc", 12ull);
    log.setJobId(42);
    // Raised from -10 because the level 0 line below would otherwise not be written, and three
    // records are expected.
    log.setDebugLevel(0);
    // A job id given with the call goes on this line alone: the record carries 9, and the next
    // line carries the logger's own 42 again.
    log.DebugJob(uint64_t{9}, "SFULLSummary", "summary");
    log.DebugLvl(0, "", "tagged");

    std::vector<EvLogRecord> records = capture.Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].logName, "Browse");
    EXPECT_EQ(records[0].function, "void F()");
    EXPECT_EQ(records[0].text, "value [abc] [12]");
    EXPECT_EQ(records[0].jobId, 0u);
    EXPECT_EQ(records[1].jobId, 9u);
    EXPECT_EQ(records[1].function, "SFULLSummary");
    EXPECT_EQ(records[2].jobId, 42u);
    EXPECT_NE(records[2].line.find(" 42 "), std::string::npos);
    EXPECT_NE(records[2].line.find("tagged"), std::string::npos);
}

// A line begins with the ids of the process and thread that wrote it: those of a thread of its own,
// and those of a child process after a fork, not the ones its parent wrote its lines with.
TEST(EvDebug, ALineNamesTheProcessAndThreadThatWroteIt) {
    // Captures only while write runs and returns an empty text when nothing was written, which
    // then fails the prefix checks instead of reading a record that does not exist.
    const auto firstLine = [](const std::function<void()>& write) {
        EvLogCapture capture;
        write();
        const std::vector<EvLogRecord> records = capture.Records();
        return records.empty() ? std::string() : records[0].line;
    };
    const auto idsOf = [](long pid, long tid) { return std::to_string(pid) + " " + std::to_string(tid) + " "; };
    EvDebug log;
    // With position 0, rfind can match only at the start of the text, so a result of 0 means that
    // the line begins with these ids.
    EXPECT_EQ(firstLine([&] { log.Debug("", "parent"); }).rfind(idsOf(getpid(), gettid()), 0), 0u);
    long otherThread = 0;
    const std::string fromThread = firstLine([&] {
        std::thread writer([&] {
            otherThread = gettid();
            log.Debug("", "thread");
        });
        // The join must come before otherThread is read below, and before the capture goes out of
        // scope.
        writer.join();
    });
    EXPECT_EQ(fromThread.rfind(idsOf(getpid(), otherThread), 0), 0u) << fromThread;

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string line = firstLine([&] { log.Debug("", "child"); });
        // The child reports through its exit status, since a test failure recorded in the child
        // would stay in its own copy of memory. It leaves by _exit so that it neither goes on with
        // the remaining tests nor runs the exit handlers and buffer flushes inherited from the
        // parent.
        _exit(line.rfind(idsOf(getpid(), gettid()), 0) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status means something only after a normal exit, so a child ended by a signal stops
    // the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's line named other ids";
}

TEST(EvDebug, LogIdsAreStableAndBrowseHasItsFixedId) {
    EXPECT_EQ(EvDebug::getLogId("Browse"), 203775417u);
    uint32_t id = EvDebug::getLogId("IndexServer");
    EXPECT_EQ(EvDebug::getLogId("IndexServer"), id);
    EXPECT_NE(EvDebug::getLogId("Other"), id);
    EXPECT_EQ(EvDebug::getLogName(id), "IndexServer");
}

TEST(EvDebug, AnUnboundLoggerWritesToTheThreadsLogForTheScope) {
    EvDebugFileInstance jobLog;
    jobLog.initialize(EvDebug::getLogId("IndexServer"), 5, false, "");
    EvDebugFileInstance browseLog;
    browseLog.initialize("Browse", 0, false, "");
    // Left without initialize, so it has no log of its own and follows the scopes below.
    EvDebug log;
    EvLogCapture capture;
    {
        ThLvlEvDebugFileInstance scope(jobLog);
        {
            // The scopes nest: "inner" goes to Browse, the end of this block brings back
            // IndexServer with job 5 for "outer", and after both have ended "after" carries job 0.
            ThLvlEvDebugFileInstance inner(browseLog);
            log.Debug("", "inner");
        }
        log.Debug("", "outer");
    }
    log.Debug("", "after");
    std::vector<EvLogRecord> records = capture.Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].logName, "Browse");
    EXPECT_EQ(records[1].logName, "IndexServer");
    EXPECT_EQ(records[1].jobId, 5u);
    EXPECT_EQ(records[2].jobId, 0u);
}

TEST(EvLogSink, WritesOneFilePerLogNameAndCapturesFromAllThreads) {
    IdxTest::ScratchDirectory scratch("evlogsink");
    const std::string directory = scratch.file("logs");
    EvLogSink::SetDirectory(directory);
    EvLogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            EvDebug log;
            // Threads 0 and 2 share the Browse log, 1 and 3 the IndexServer log, so two threads
            // write to the same file at once.
            log.initialize(t % 2 == 0 ? "Browse" : "IndexServer", 0, false, "");
            for (int i = 0; i < 50; ++i) log.Debug("", "thread %d line %d", t, i);
        });
    }
    // The files are read and the lines counted only after every writer has ended: 4 threads of 50
    // lines make 200.
    for (std::thread& thread : threads) thread.join();
    EvLogSink::SetDirectory("");

    EXPECT_EQ(capture.Count("thread"), 200u);
    size_t lines = 0;
    for (const char* name : {"Browse", "IndexServer"}) {
        std::ifstream file(directory + "/" + name + ".log");
        std::string line;
        while (std::getline(file, line)) {
            EXPECT_NE(line.find(" line "), std::string::npos) << line;
            ++lines;
        }
    }
    EXPECT_EQ(lines, 200u);
}

TEST(EvEvent, MajorEventRecordsArgumentsInOrder) {
    // Events of earlier tests in the same process would otherwise be counted below.
    EvEventLog::Clear();
    EvEvent event;
    event << 3 << uint64_t{77} << "path" << std::string("client");
    event.MajorEvent(0xE000132, 77, 0);
    std::vector<EvEventRecord> events = EvEventLog::Events();
    ASSERT_EQ(events.size(), 1u);
    // The same number as 0xE000132, written in decimal.
    EXPECT_EQ(events[0].id, 234881330u);
    EXPECT_EQ(events[0].jobId, 77u);
    EXPECT_EQ(events[0].arguments, (std::vector<std::string>{"3", "77", "path", "client"}));
    // Raising the event uses up its arguments, so they do not turn up in a later event of the same
    // object.
    EXPECT_TRUE(event.Arguments().empty());
}

TEST(EvDebug, CallerNameIsTheSignatureFromLevelTwoOn) {
    EvDebug log;
    for (int level : {-1, 0, 1}) {
        log.setDebugLevel(level);
        EXPECT_STREQ(log.CallerName("void F()"), "") << level;
    }
    log.setDebugLevel(2);
    EXPECT_STREQ(log.CallerName("void F()"), "void F()");
}

// Lines written as one batch read as DebugLvl writes them one by one: the same text, log, job and
// caller, in order, in the captures and in the file. A batch larger than one piece loses none
// between its pieces nor at its end, and a level not written writes nothing.
TEST(EvDebugLines, LinesReadAsTheLoggerWritesThemOneByOneAndAllReachTheLog) {
    IdxTest::ScratchDirectory scratch("evdebuglines");
    const std::string directory = scratch.file("logs");
    EvLogSink::SetDirectory(directory);
    EvDebug log;
    log.initialize("Browse", 42, false, "");
    log.setDebugLevel(1);
    EvLogCapture capture;
    // This line from the plain logger is the reference: its leading ids are compared with those of
    // the batch lines.
    log.DebugLvl(1, "fn", "Erased file: [%s]", "/a/one");
    constexpr int kLines = 20000;  // some megabyte: several pieces
    const std::string longName(600, 'x');
    const auto textOf = [&](int i) { return "Erased file: [/a/" + std::to_string(i) + (i == 7 ? longName : "") + "]"; };
    {
        // The block ends the batch before the directory is changed and the records are read.
        // Nothing else is called to send on the lines still held, so leaving the scope has to do
        // it.
        EvDebugLines lines(log, 1, "fn");
        for (int i = 0; i < kLines; ++i) lines.Add("Erased file: [/a/%d%s]", i, i == 7 ? longName.c_str() : "");
        EvDebugLines notWritten(log, 2, "fn");
        notWritten.Add("not written");
    }
    EvLogSink::SetDirectory("");

    const std::vector<EvLogRecord> records = capture.Records();
    ASSERT_EQ(records.size(), static_cast<size_t>(kLines) + 1);
    // Keeps the line up to and including its second space. For "12 34 rest" the inner find gives
    // 2, the outer one 5, and substr keeps the six characters "12 34 ".
    const std::string ids = records[0].line.substr(0, records[0].line.find(' ', records[0].line.find(' ') + 1) + 1);
    for (int i = 0; i < kLines; ++i) {
        // Record 0 is the reference line, so batch line i is record i + 1.
        const EvLogRecord& record = records[static_cast<size_t>(i) + 1];
        SCOPED_TRACE("line " + std::to_string(i));
        EXPECT_EQ(record.text, textOf(i));
        EXPECT_EQ(record.logName, "Browse");
        EXPECT_EQ(record.jobId, 42u);
        EXPECT_EQ(record.function, "fn");
        EXPECT_EQ(record.level, 1);
        EXPECT_EQ(record.line.rfind(ids, 0), 0u);
        // The line is compared at its beginning and its end; what stands between the ids and the
        // job id is left out of the comparison.
        const std::string end = " 42 fn " + textOf(i);
        ASSERT_GE(record.line.size(), end.size());
        EXPECT_EQ(record.line.substr(record.line.size() - end.size()), end);
        // Stops at the first bad line, or one common fault would be reported 20000 times.
        if (::testing::Test::HasFailure()) break;
    }
    std::ifstream file(directory + "/Browse.log");
    std::vector<std::string> written;
    for (std::string line; std::getline(file, line);) written.push_back(line);
    ASSERT_EQ(written.size(), records.size());
    for (size_t i = 0; i < written.size(); ++i) ASSERT_EQ(written[i], records[i].line) << i;
}
