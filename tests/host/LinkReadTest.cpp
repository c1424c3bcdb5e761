// Symbolic links through the host: the agent backs a link up as a link, browse lists it as one with
// its target, and a restore of a folder brings what its links point to, wherever that lies, link
// after link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "BackupCommand.h"
#include "ReadCommand.h"
#include "support/IndexHome.h"

namespace {

namespace fs = std::filesystem;
using IdxHost::ReadKind;

class LinkReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::weakly_canonical(m_home.file("tree")).string();
        Write("dir/plain.txt", "plain");
        Write("outside/target.txt", "target");
        Write("outside/unrelated.txt", "not pointed to");
        Write("other/absolute.txt", "absolute");
        Write("far/end.txt", "end of a chain");
        Link("dir/relative", "../outside/target.txt");
        Link("dir/absolute", m_root + "/other/absolute.txt");
        Link("dir/chain", "../outside/hop");
        Link("outside/hop", "../far/end.txt");
        Link("dir/dangling", "nothing/here");

        IdxHost::BackupOptions options;
        options.home = m_home.Path();
        options.directory = m_root;
        IdxHost::BackupResult result;
        const KeskError err = IdxHost::RunBackup(options, result);
        ASSERT_TRUE(err.IsSuccess()) << err.GetText();
    }

    void Write(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(m_root + "/" + path).parent_path());
        std::ofstream(m_root + "/" + path, std::ios::binary | std::ios::trunc) << text;
    }

    void Link(const std::string& path, const std::string& target) {
        ASSERT_EQ(::symlink(target.c_str(), (m_root + "/" + path).c_str()), 0) << path;
    }

    IdxHost::ReadAnswer Read(ReadKind kind, const std::string& path, IdxHost::ReadOptions* used = nullptr) {
        IdxHost::ReadOptions options;
        options.home = m_home.Path();
        options.kind = kind;
        options.path = path;
        IdxHost::ReadAnswer answer;
        const KeskError err = IdxHost::RunRead(options, answer);
        EXPECT_TRUE(err.IsSuccess()) << err.GetText();
        EXPECT_TRUE(answer.ended);
        if (used != nullptr) *used = options;
        return answer;
    }

    IdxTest::IndexHome m_home{"link-read"};
    std::string m_root;
};

TEST_F(LinkReadTest, BrowseListsALinkAsALinkWithItsTarget) {
    IdxHost::ReadOptions options;
    const IdxHost::ReadAnswer answer = Read(ReadKind::kBrowse, m_root + "/dir", &options);
    char* text = nullptr;
    size_t length = 0;
    std::FILE* out = ::open_memstream(&text, &length);
    ASSERT_NE(out, nullptr);
    IdxHost::PrintTable(options, answer, out);
    std::fclose(out);
    std::istringstream table(std::string(text, length));
    std::free(text);

    // Each row's name and type, as the table's columns place them.
    std::string line;
    ASSERT_TRUE(std::getline(table, line));
    const size_t typeAt = line.find("TYPE");
    ASSERT_NE(typeAt, std::string::npos) << line;
    std::map<std::string, std::string> types;
    while (std::getline(table, line) && line.rfind("page ", 0) != 0) {
        ASSERT_GT(line.size(), typeAt) << line;
        const std::string name = line.substr(0, line.find_last_not_of(' ', typeAt - 1) + 1);
        types[name] = line.substr(typeAt, line.find(' ', typeAt) - typeAt);
    }
    const std::map<std::string, std::string> expected = {
        {"absolute -> " + m_root + "/other/absolute.txt", "link"},
        {"chain -> ../outside/hop", "link"},
        {"dangling -> nothing/here", "link"},
        {"plain.txt", "file"},
        {"relative -> ../outside/target.txt", "link"},
    };
    EXPECT_EQ(types, expected);
}

TEST_F(LinkReadTest, ARestoreOfAFolderBringsWhatItsLinksPointToOutsideIt) {
    const IdxHost::ReadAnswer answer = Read(ReadKind::kRestore, m_root + "/dir");
    std::multiset<std::string> paths;
    for (const IdxHost::ReadItem& item : answer.items) paths.insert(item.path);
    // The folder and its items; the targets of its links (a relative and an absolute one); the link
    // a link points to and its own target. The file beside a target, and a target that does not
    // exist, are not restored.
    const std::multiset<std::string> expected = {
        m_root + "/dir",
        m_root + "/dir/absolute",
        m_root + "/dir/chain",
        m_root + "/dir/dangling",
        m_root + "/dir/plain.txt",
        m_root + "/dir/relative",
        m_root + "/far/end.txt",
        m_root + "/other/absolute.txt",
        m_root + "/outside/hop",
        m_root + "/outside/target.txt",
    };
    EXPECT_EQ(paths, expected);
}

}  // namespace
