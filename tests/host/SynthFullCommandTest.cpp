// The synthetic full as a person runs it, `idxhost synthfull` as a process of its own: a run after
// any change of the index is a new job that answers the index as it now is, and runs of one job at
// once each answer it whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "host/IdxhostProcess.h"
#include "support/ActionLogFixture.h"
#include "support/ArchiveContents.h"

namespace IdxTest {
namespace {

namespace fs = std::filesystem;

// The job number and the record count a synthfull printed; 0 for what it did not print.
struct SynthFullLines {
    std::string job;
    int records = -1;
};

SynthFullLines LinesOf(const std::string& out) {
    SynthFullLines lines;
    std::smatch match;
    if (std::regex_search(out, match, std::regex("synthetic full job ([0-9]+) of"))) lines.job = match[1];
    if (std::regex_search(out, match, std::regex("\n([0-9]+) records, [0-9]+ hard links\n"))) {
        lines.records = std::stoi(match[1]);
    }
    return lines;
}

class SynthFullCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(Tree() + "/dir");
        WriteWholeFile(Tree() + "/a.txt", "a");
        WriteWholeFile(Tree() + "/dir/b.txt", "bb");
        const IdxhostEnd end = Run({"backup", Tree()});
        ASSERT_EQ(end.status, 0) << end.err;
    }

    IdxhostEnd Run(const std::vector<std::string>& args) {
        IdxhostProcess process(Line(args), m_scratch.file("run"));
        return process.Wait();
    }
    std::vector<std::string> Line(const std::vector<std::string>& args) const {
        std::vector<std::string> line{"--home", Home()};
        line.insert(line.end(), args.begin(), args.end());
        return line;
    }

    std::string Home() const { return m_scratch.file("home"); }
    std::string Tree() const { return m_tree; }

    ScratchDirectory m_scratch{"host-synthfull"};
    std::string m_tree = fs::weakly_canonical(m_scratch.file("tree")).string();
};

// An erase changes neither the jobs nor the retention time, yet what the index answers: the next
// synthetic full is a job of its own, without the erased file, where a run on the same index again
// is the same job, answered from its vector.
TEST_F(SynthFullCommandTest, ARunAfterAnEraseIsANewJobWithoutTheErasedFile) {
    const IdxhostEnd first = Run({"synthfull", Tree()});
    ASSERT_EQ(first.status, 0) << first.err;
    const IdxhostEnd again = Run({"synthfull", Tree()});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(LinesOf(again.out).job, LinesOf(first.out).job);
    EXPECT_NE(again.out.find("(made by an earlier run of the job)"), std::string::npos) << again.out;

    const IdxhostEnd erased = Run({"erase", Tree() + "/dir/b.txt"});
    ASSERT_EQ(erased.status, 0) << erased.err;
    const IdxhostEnd after = Run({"synthfull", Tree()});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_NE(LinesOf(after.out).job, LinesOf(first.out).job);
    EXPECT_EQ(after.out.find("(made by an earlier run of the job)"), std::string::npos) << after.out;
    EXPECT_EQ(LinesOf(after.out).records, LinesOf(first.out).records - 1);
}

// Four runs of one job at once: each answers the whole synthetic full, the same one.
TEST_F(SynthFullCommandTest, RunsOfOneJobAtOnceEachAnswerItWhole) {
    const IdxhostEnd alone = Run({"synthfull", Tree()});
    ASSERT_EQ(alone.status, 0) << alone.err;
    // A fresh job for the runs together, of enough items that their vectors take a while to write.
    for (int folder = 0; folder < 20; ++folder) {
        const std::string path = Tree() + "/many/" + std::to_string(folder);
        fs::create_directories(path);
        for (int file = 0; file < 100; ++file) WriteWholeFile(path + "/" + std::to_string(file), "x");
    }
    ASSERT_EQ(Run({"backup", Tree()}).status, 0);
    std::vector<std::unique_ptr<IdxhostProcess>> runs;
    for (int i = 0; i < 4; ++i) {
        runs.push_back(std::make_unique<IdxhostProcess>(Line({"synthfull", Tree()}),
                                                        m_scratch.file("together" + std::to_string(i))));
    }
    std::vector<SynthFullLines> answers;
    for (const auto& run : runs) {
        const IdxhostEnd end = run->Wait();
        EXPECT_EQ(end.status, 0) << end.err;
        answers.push_back(LinesOf(end.out));
    }
    for (const SynthFullLines& answer : answers) {
        EXPECT_EQ(answer.job, answers[0].job);
        EXPECT_EQ(answer.records, LinesOf(alone.out).records + 1 + 20 + 2000);  // many, its folders and files
    }
}

}  // namespace
}  // namespace IdxTest
