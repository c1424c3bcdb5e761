// The synthetic full as a person runs it, `idxhost synthfull` as a process of its own: a run after
// any change of the index is a new job that answers the index as it now is, runs of one job at
// once each answer it whole, and a file of several names is carried once with its other names.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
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

// The rows of a table the output printed under its header line, each split at runs of spaces.
std::vector<std::vector<std::string>> TableRows(const std::string& out, const std::string& header) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(out);
    bool inTable = false;
    for (std::string line; std::getline(in, line);) {
        if (!inTable) {
            inTable = std::regex_replace(line, std::regex(" +"), " ") == header;
            continue;
        }
        if (line.empty() || line.find("  ") == std::string::npos) break;
        std::vector<std::string> cells;
        const std::regex gap("  +");
        for (std::sregex_token_iterator cell(line.begin(), line.end(), gap, -1), end; cell != end; ++cell) {
            if (!cell->str().empty()) cells.push_back(*cell);
        }
        rows.push_back(cells);
    }
    return rows;
}

// A file of three names, two of them made after the first backup: the backup sends its data once,
// the other names as hard links to it, and the synthetic full carries one record of the data and
// lists the two links beside it, where each name took a record of its own and no link was listed;
// a restore still reads every name, all at the data's one place.
TEST_F(SynthFullCommandTest, AFileOfSeveralNamesIsCarriedOnceWithItsHardLinks) {
    const IdxhostEnd before = Run({"synthfull", Tree()});
    ASSERT_EQ(before.status, 0) << before.err;
    fs::create_directories(Tree() + "/other");
    fs::create_hard_link(Tree() + "/a.txt", Tree() + "/dir/a-again.txt");
    fs::create_hard_link(Tree() + "/a.txt", Tree() + "/other/a-third.txt");
    const IdxhostEnd backup = Run({"backup", Tree()});
    ASSERT_EQ(backup.status, 0) << backup.err;

    const IdxhostEnd after = Run({"synthfull", Tree()});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(LinesOf(after.out).records, LinesOf(before.out).records + 1) << after.out;  // the folder other
    EXPECT_NE(after.out.find(" records, 2 hard links\n"), std::string::npos) << after.out;
    const auto links = TableRows(after.out, "AFILE OFFSET HARD LINK");
    ASSERT_EQ(links.size(), 2u) << after.out;
    std::set<std::string> linked;
    for (const auto& link : links) {
        ASSERT_EQ(link.size(), 3u);
        EXPECT_EQ(link[0], links[0][0]);
        EXPECT_EQ(link[1], links[0][1]);
        linked.insert(link[2]);
    }
    EXPECT_EQ(linked, (std::set<std::string>{Tree() + "/dir/a-again.txt", Tree() + "/other/a-third.txt"}));

    const IdxhostEnd restore = Run({"restore", Tree()});
    ASSERT_EQ(restore.status, 0) << restore.err;
    std::map<std::string, std::pair<std::string, std::string>> places;  // path -> (archive file, offset)
    for (const auto& row : TableRows(restore.out, "PATH SIZE MODIFIED AFILE OFFSET")) {
        ASSERT_EQ(row.size(), 5u);
        places[row[0]] = {row[3], row[4]};
    }
    const std::pair<std::string, std::string> data{links[0][0], links[0][1]};
    for (const char* name : {"/a.txt", "/dir/a-again.txt", "/other/a-third.txt"}) {
        EXPECT_EQ(places[Tree() + name], data) << name << "\n" << restore.out;
    }
}

}  // namespace
}  // namespace IdxTest
