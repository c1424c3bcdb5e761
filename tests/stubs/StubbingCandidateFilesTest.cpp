// The files of a stubbing-candidate request: the candidate list copied in, the answer copied back,
// the session directory they live in, and what each failure leaves; and the progress the client
// is told of while a long list is answered.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "core/IdxUnixFSApp.h"
#include "core/WorkerAppMaker.h"
#include "stubs/StubbingCandidatesSuite.h"
#include "support/ArchiveContents.h"

namespace I2::StubbingRoad {
namespace {

using IdxTest::CandidateListEntry;
using IdxTest::CandidateListHeader;
using IdxTest::ObjectCandidate;
using Transfers = std::vector<std::pair<int64_t, std::string>>;

namespace fs = std::filesystem;

const Transfers kNone = {};
const Transfers kDownloadOnly = {{1, "list"}};
const Transfers kBoth = {{1, "list"}, {2, "answer"}};

class StubbingFilesTest : public StubbingCandidatesSuite {
protected:
    std::vector<CandidateListEntry> ThreeCandidates() {
        return {CandidateListHeader("default", "1"), ObjectCandidate("/d/plain", ObjectGuidOf("/d/plain")),
                ObjectCandidate("/e/other", ObjectGuidOf("/e/other")), ObjectCandidate("/nowhere", kUnknownGuid)};
    }
};

TEST_F(StubbingFilesTest, EachFailureIsAnsweredAndLeavesNoAnswer) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& clientDir)> prepare;
        std::string failure;  // empty: the request succeeds
        Transfers transfers;
        bool sessionDirGone;
    };
    const std::string staleCopy = SessionDir() + "/list";
    const std::vector<Case> cases = {
        {"a stale copy that can be removed",
         [&](const fs::path&) {
             fs::create_directories(SessionDir());
             std::ofstream(staleCopy) << "left by an earlier request";
         },
         "", kBoth, true},
        {"a stale copy that cannot be removed",
         [&](const fs::path&) {
             fs::create_directories(staleCopy);
             std::ofstream(staleCopy + "/inside") << "x";
         },
         "File already exists [" + staleCopy + "].", kNone, false},
        {"a download that fails", [](const fs::path& clientDir) { fs::remove(clientDir / "in" / "list"); },
         "Failed to copy file", kDownloadOnly, false},
        {"an upload that fails", [](const fs::path& clientDir) { fs::remove_all(clientDir / "out"); },
         "Failed to copy file", kBoth, true},
        {"a list cut in the middle",
         [](const fs::path& clientDir) {
             const fs::path list = clientDir / "in" / "list";
             fs::resize_file(list, fs::file_size(list) - 5);
         },
         "Failed to read the stub candidates list", kDownloadOnly, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteList(ThreeCandidates());
        c.prepare(m_clientDir);
        const Outcome outcome = Send(Request(false));
        if (c.failure.empty()) {
            EXPECT_EQ(outcome.failure, "");
            EXPECT_EQ(ReadItems().size(), 3u);
        } else {
            EXPECT_NE(outcome.failure.find(c.failure), std::string::npos) << outcome.failure;
            EXPECT_FALSE(fs::exists(AnswerPath()));
        }
        EXPECT_EQ(outcome.transfers, c.transfers);
        if (c.sessionDirGone) { EXPECT_FALSE(fs::exists(SessionDir())); }
        fs::remove_all(SessionDir());
        fs::remove(AnswerPath());
        fs::create_directories(m_clientDir / "out");
    }
}

// An answer that cannot be written fails the request: the client is not sent an answer file that
// leaves candidates out.
TEST_F(StubbingFilesTest, AnAnswerThatCannotBeWrittenFailsTheRequest) {
    WriteList(ThreeCandidates());
    // The answer file of the session is a device whose writes fail for want of room.
    fs::create_directories(SessionDir());
    fs::create_symlink("/dev/full", SessionDir() + "/answer");
    const Outcome outcome = Send(Request(false));
    EXPECT_NE(outcome.failure.find("Failed to add object to stub collect file"), std::string::npos) << outcome.failure;
    EXPECT_EQ(outcome.transfers, kDownloadOnly);
    EXPECT_FALSE(fs::exists(AnswerPath()));
    EXPECT_FALSE(fs::exists(SessionDir()));
}

// Names that would lead out of the folder they are appended to are refused before any file is
// touched: the session directory is not made, nothing is copied, nothing is removed.
TEST_F(StubbingFilesTest, ANameThatLeadsElsewhereIsRefused) {
    std::string tempDir;
    ASSERT_TRUE(IndexDirManager::Instance()
                    ->GetIndexTempDir(IdxTest::kStubbingClient, IndexDirManager::kIndexEngineType, tempDir, false)
                    .IsSuccess());
    struct Case {
        const char* name;
        std::string candidateFile;
        std::string answerFile;
        std::string session;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"answer file", "list", "../x", m_session, "Invalid answer file name [../x]"},
        {"candidate file", "../x", "answer", m_session, "Invalid candidate file name [../x]"},
        {"session id", "list", "answer", "../x", "Invalid session id [../x]"},
        {"a backslash", "list", "..\\x", m_session, "Invalid answer file name [..\\x]"},
    };
    WriteList(ThreeCandidates());
    std::ofstream(m_clientDir / "x") << "kept";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome =
            Send(IdxTest::StubbingRequest(InDir(), c.candidateFile, OutDir(), c.answerFile, false), c.session);
        EXPECT_NE(outcome.failure.find(c.failure), std::string::npos) << outcome.failure;
        EXPECT_EQ(outcome.transfers, kNone);
        EXPECT_FALSE(fs::exists(SessionDir()));
        EXPECT_FALSE(fs::exists(fs::path(tempDir) / "x"));
        EXPECT_FALSE(fs::exists(fs::path(tempDir).parent_path() / "x"));
        EXPECT_TRUE(fs::exists(m_clientDir / "x"));
        EXPECT_TRUE(fs::exists(m_clientDir / "in" / "list"));
    }
}

// The client's folders are those the configuration names: a list or an answer folder elsewhere
// (outright, by "..", or through a link) is refused with 22 before any file is touched, and the
// file of that name there stays as it was.
TEST_F(StubbingFilesTest, AFolderOutsideTheClientsFoldersIsRefused) {
    const fs::path elsewhere = m_clientDir.string() + "-elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "answer") << "kept";
    std::ofstream(elsewhere / "list") << "kept";
    fs::create_directory_symlink(elsewhere, m_clientDir / "link");
    struct Case {
        const char* name;
        std::string candidateDir;
        std::string answerDir;
        std::string folder;  // the one refused
    };
    const std::vector<Case> cases = {
        {"an answer folder elsewhere", InDir(), elsewhere.string(), elsewhere.string()},
        {"an answer folder above", InDir(), OutDir() + "/../..", OutDir() + "/../.."},
        {"an answer folder through a link", InDir(), (m_clientDir / "link").string(), (m_clientDir / "link").string()},
        {"a relative answer folder", InDir(), "out", "out"},
        {"a list folder elsewhere", elsewhere.string(), OutDir(), elsewhere.string()},
    };
    WriteList(ThreeCandidates());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Send(IdxTest::StubbingRequest(c.candidateDir, "list", c.answerDir, "answer", false));
        EXPECT_NE(outcome.failure.find("The requester's folder [" + c.folder + "] lies outside its folders"),
                  std::string::npos)
            << outcome.failure;
        EXPECT_EQ(outcome.transfers, kNone);
        EXPECT_FALSE(fs::exists(SessionDir()));
        EXPECT_EQ(IdxTest::ReadWholeFile((elsewhere / "answer").string()), "kept");
        EXPECT_EQ(IdxTest::ReadWholeFile((elsewhere / "list").string()), "kept");
    }
    fs::remove_all(elsewhere);
}

// A verify-archive request the management server does not answer fails, and leaves neither the
// list nor the report in its session folder.
TEST_F(StubbingFilesTest, AFailedVerifyArchiveLeavesNoSessionFiles) {
    WriteList(ThreeCandidates());
    const Outcome outcome = Send(Request(true));
    EXPECT_NE(outcome.failure, "");
    EXPECT_EQ(outcome.transfers, kDownloadOnly);
    EXPECT_FALSE(fs::exists(AnswerPath()));
    EXPECT_FALSE(fs::exists(SessionDir()));
}

TEST_F(StubbingFilesTest, AnEmptyListIsAnsweredEmpty) {
    WriteList({CandidateListHeader("default", "1")});
    Outcome outcome = Send(Request(false));
    ASSERT_EQ(outcome.failure, "");
    EXPECT_TRUE(outcome.Logged("WARNING: there are no items read from input file"));
    EXPECT_EQ(outcome.transfers, kBoth);
    ASSERT_TRUE(fs::exists(AnswerPath()));
    EXPECT_TRUE(ReadItems().empty());

    fs::remove(AnswerPath());
    Utils::VelmarCallHelper::Instance(false)->QueueAnswer(Indexing::ArchFileValidateForStubbing::kClassHash,
                                                          ValidationAnswer({}));
    outcome = Send(Request(true));
    ASSERT_EQ(outcome.failure, "");
    const std::vector<std::string> headerOnly = {"File path,Modified Timestamp,Size in Bytes,Stubbed by Subclient"};
    EXPECT_EQ(ReadLines(), headerOnly);
    EXPECT_EQ(outcome.countInFileQuery, 0);
}

// The client may give the answer the list's own name (in another of its folders): both live in
// the session directory under that name, and the answer must still cover the whole list.
TEST_F(StubbingFilesTest, AnAnswerNamedAsTheListAnswersTheWholeList) {
    const fs::path answer = m_clientDir / "out" / "list";
    struct Case {
        const char* name;
        bool verifyArchive;
        size_t answerLines;  // verify-archive mode: the header and one row for /nowhere
    };
    const std::vector<Case> cases = {{"stub collect", false, 0}, {"verify archive", true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteList(ThreeCandidates());
        if (c.verifyArchive) {
            Utils::VelmarCallHelper::Instance(false)->QueueAnswer(Indexing::ArchFileValidateForStubbing::kClassHash,
                                                                  ValidationAnswer({}));
        }
        const Outcome outcome = Send(IdxTest::StubbingRequest(InDir(), "list", OutDir(), "list", c.verifyArchive));
        ASSERT_EQ(outcome.failure, "");
        const Transfers transfers = {{1, "list"}, {2, "list"}};
        EXPECT_EQ(outcome.transfers, transfers);
        EXPECT_FALSE(fs::exists(SessionDir()));
        if (c.verifyArchive) {
            EXPECT_EQ(outcome.countInFileQuery, 1);
            std::ifstream in(answer);
            size_t lines = 0;
            for (std::string line; std::getline(in, line);) ++lines;
            EXPECT_EQ(lines, c.answerLines);
        } else {
            fs::rename(answer, AnswerPath());
            EXPECT_EQ(ReadItems().size(), 3u);
        }
        fs::remove(answer);
        fs::remove(AnswerPath());
        Utils::VelmarCallHelper::Instance(false)->Reset();
    }
}

// A test application whose answers each take 61 seconds of the clock.
Utils::FakeClock* g_clock = nullptr;

class SlowApp : public IdxUnixFSApp {
public:
    KeskError FillMetaDataForStubbingPhase(VersionTableCursor& version, databrowse::BrowseData& item,
                                           FSView* view) override {
        if (g_clock != nullptr) g_clock->Advance(61);
        return IdxUnixFSApp::FillMetaDataForStubbingPhase(version, item, view);
    }
};

IdxCTreeApp* MakeSlowApp(unsigned long appType) {
    return appType == 29 ? new SlowApp : CreateIdxCTreeApp(appType);
}

TEST_F(StubbingFilesTest, TheClientIsToldOfProgressOncePerMinute) {
    Utils::FakeClock clock(kJob3Time + 1000);
    g_clock = &clock;
    SetAppMakerForTests(&MakeSlowApp);
    // Three candidates with data (each answer takes a minute), then two without (no time passes).
    WriteList({CandidateListHeader("default", "1"), ObjectCandidate("/d/plain", ObjectGuidOf("/d/plain")),
               ObjectCandidate("/nowhere", kUnknownGuid), ObjectCandidate("/e/other", ObjectGuidOf("/e/other")),
               ObjectCandidate("/d/large", ObjectGuidOf("/d/large")), ObjectCandidate("/nowhere2", kUnknownGuid)});
    const Outcome outcome = Send(Request(false));
    SetAppMakerForTests(nullptr);
    g_clock = nullptr;
    ASSERT_EQ(outcome.failure, "");
    // Before the candidate after each slow one is read: the answers written so far.
    const std::vector<int64_t> counts = {1, 3, 4};
    EXPECT_EQ(outcome.progressCounts, counts);
    // Progress goes out between the two file transfers.
    std::vector<int64_t> kinds;
    for (int64_t type : outcome.responseTypes) {
        if (type == databrowse::BROWSE_RESPONSE_PROGRESS || type == databrowse::BROWSE_RESPONSE_FILE_TRANSFER) {
            kinds.push_back(type);
        }
    }
    const std::vector<int64_t> order = {7, 6, 6, 6, 7};
    EXPECT_EQ(kinds, order);
    EXPECT_EQ(ReadItems().size(), 5u);
}

}  // namespace
}  // namespace I2::StubbingRoad
