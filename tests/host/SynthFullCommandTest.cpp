// The synthetic full as a person runs it, `idxhost synthfull` as a process of its own: a run after
// any change of the index is a new job that answers the index as it now is.
#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
}  // namespace IdxTest
