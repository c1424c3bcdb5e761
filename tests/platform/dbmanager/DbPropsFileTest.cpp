// Database properties on disk: what is written reads back, damage is refused, and a crash in the
// middle of a write leaves the old or the new properties, never a torn file.
#include "dbmanager/DbPropsFile.h"
#include "messages/MessageClasses.h"
#include "support/ActionLogFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

using namespace I2;

namespace {


// Properties large enough by default that a write takes several system calls.
Indexing::DbProps MakeProps(int64_t version, char fill, size_t size = 256 * 1024) {
    Indexing::DbProps props;
    props.set(Indexing::DbProps::kDbVersion, version);
    props.set(Indexing::DbProps::kDbId, std::string(size, fill));
    return props;
}

class DbPropsFileTest : public ::testing::Test {
protected:
    void TearDown() override { Utils::SetDbPropsBeforeRenameHook(nullptr); }
    // Runs body in a child process and returns how it ended (waitpid status).
    template <class Body>
    int RunInChild(Body body) {
        pid_t child = ::fork();
        if (child == 0) {
            body();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return status;
    }
    std::string Dir() const { return m_dir.path(); }

    IdxTest::ScratchDirectory m_dir{"dbprops"};
};

void KillSelf(const std::string&) { ::raise(SIGKILL); }

}  // namespace

TEST_F(DbPropsFileTest, WhatIsWrittenReadsBack) {
    Indexing::DbProps written = MakeProps(12, 'a');
    ASSERT_TRUE(Utils::DumpDbPropsToDisk(Dir(), written).IsSuccess());
    Indexing::DbProps read;
    ASSERT_TRUE(Utils::ReadDbPropsFromDisk(Dir(), read).IsSuccess());
    EXPECT_TRUE(read == written);
    EXPECT_FALSE(std::filesystem::exists(Utils::DbPropsFilePath(Dir()) + ".tmp"));
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.path())) {
        EXPECT_EQ(entry.path().filename(), "dbprops.xml") << "left behind";
    }
}

// Two writers of one directory at once (two commits of one database, or a commit beside a
// component's creation) each write through a temporary file of their own: every write succeeds,
// a reader always finds whole properties, and no temporary file is left.
TEST_F(DbPropsFileTest, WritersAtOnceNeverTearTheFile) {
    const Indexing::DbProps props[2] = {MakeProps(1, 'p', 8192), MakeProps(2, 'q', 8192)};
    ASSERT_TRUE(Utils::DumpDbPropsToDisk(Dir(), props[0]).IsSuccess());
    constexpr int kWritesEach = 50;
    std::atomic<int> writersLeft{2};
    std::vector<std::string> failures[2];
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kWritesEach; ++i) {
                KeskError err = Utils::DumpDbPropsToDisk(Dir(), props[w]);
                if (err.IsError()) failures[w].push_back(err.AsString());
            }
            --writersLeft;
        });
    }
    std::string badRead;
    while (writersLeft.load() > 0 && badRead.empty()) {
        Indexing::DbProps read;
        KeskError err = Utils::ReadDbPropsFromDisk(Dir(), read);
        if (err.IsError()) badRead = err.AsString();
        else if (!(read == props[0] || read == props[1])) badRead = "properties of neither writer";
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(badRead, "");
    for (const auto& list : failures) EXPECT_TRUE(list.empty()) << list.front();
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.path())) {
        EXPECT_EQ(entry.path().filename(), "dbprops.xml") << "left behind";
    }
}

TEST_F(DbPropsFileTest, MissingOrDamagedPropertiesAreRefused) {
    Indexing::DbProps props = MakeProps(7, 'x');
    EXPECT_EQ(Utils::ReadDbPropsFromDisk(Dir(), props).GetErrNo(), 2);
    EXPECT_EQ(Utils::DumpDbPropsToDisk("", props).GetErrNo(), 22);

    const std::string wrongClass = "<Indexing.DbView><viewId>v</viewId></Indexing.DbView>";
    for (const std::string& damaged : {std::string("<Indexing.DbProps><dbVer"), std::string("not xml at all"),
                                       std::string(), wrongClass}) {
        std::ofstream(Utils::DbPropsFilePath(Dir()), std::ios::binary | std::ios::trunc) << damaged;
        EXPECT_EQ(Utils::ReadDbPropsFromDisk(Dir(), props).GetErrNo(), 1001) << damaged;
        EXPECT_EQ(props.get(Indexing::DbProps::kDbVersion), 7);  // left as it was
    }
}

TEST_F(DbPropsFileTest, ACrashBeforeTheRenameKeepsTheOldProperties) {
    const Indexing::DbProps oldProps = MakeProps(11, 'o');
    ASSERT_TRUE(Utils::DumpDbPropsToDisk(Dir(), oldProps).IsSuccess());

    int status = RunInChild([&] {
        Utils::SetDbPropsBeforeRenameHook(KillSelf);
        (void)Utils::DumpDbPropsToDisk(Dir(), MakeProps(12, 'n'));
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    Indexing::DbProps read;
    ASSERT_TRUE(Utils::ReadDbPropsFromDisk(Dir(), read).IsSuccess());
    EXPECT_TRUE(read == oldProps);
    // The next write replaces the leftover temporary file and wins.
    const Indexing::DbProps newProps = MakeProps(13, 'm');
    ASSERT_TRUE(Utils::DumpDbPropsToDisk(Dir(), newProps).IsSuccess());
    ASSERT_TRUE(Utils::ReadDbPropsFromDisk(Dir(), read).IsSuccess());
    EXPECT_TRUE(read == newProps);
}

TEST_F(DbPropsFileTest, KillingAWriterAtAnyMomentLeavesWholeProperties) {
    const Indexing::DbProps first = MakeProps(1, 'p');
    const Indexing::DbProps second = MakeProps(2, 'q');
    ASSERT_TRUE(Utils::DumpDbPropsToDisk(Dir(), first).IsSuccess());
    std::mt19937 random(12345);
    for (int round = 0; round < 25; ++round) {
        pid_t child = ::fork();
        if (child == 0) {
            for (int i = 0;; ++i) (void)Utils::DumpDbPropsToDisk(Dir(), i % 2 == 0 ? second : first);
        }
        ::usleep(500 + random() % 5000);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        Indexing::DbProps read;
        KeskError err = Utils::ReadDbPropsFromDisk(Dir(), read);
        ASSERT_TRUE(err.IsSuccess()) << "round " << round << ": " << err.AsString();
        ASSERT_TRUE(read == first || read == second) << "round " << round;
    }
}
