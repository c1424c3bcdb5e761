// A damaged index file read through the browse road, as a requester reads it: with a byte changed
// at seeded places of its data pages, index pages and first page, browse, find, all versions,
// restore and list media each answer the damaged-index error or exactly what they answer of the
// sound file, never fewer items or media with a clean end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "browse/BrowseRoadSuite.h"
#include "indexdb/IndexStore.h"
#include "messages/BrowseEnums.h"

namespace I2::BrowseRoad {
namespace {

namespace fs = std::filesystem;
using databrowse::BrowseData;
using IdxTest::FileItem;
using IdxTest::FolderItem;
using IdxTest::RequestBuilder;

constexpr int kPageBytes = 16384;
constexpr int kFolders = 12;
constexpr int kFilesPerFolder = 40;
constexpr int kChangedFiles = 5;  // files 0 to 4 of each folder have a second version

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// Writes over the file in place: the same file, as a disk that changed a byte under it.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string FilePath(int folder, int file) {
    return "/data/folder" + std::to_string(folder) + "/file-" + std::to_string(file) + ".txt";
}

std::vector<IdxTest::PlayedJob> Jobs() {
    IdxTest::PlayedJob full;
    full.backupTime = 1700000000;
    IdxTest::PlayedJob incremental;
    incremental.jobId = 2;
    incremental.backupType = 0x4;
    incremental.backupTime = 1700001000;
    full.items.push_back(FolderItem("/data"));
    for (int folder = 0; folder < kFolders; ++folder) {
        full.items.push_back(FolderItem("/data/folder" + std::to_string(folder)));
        for (int file = 0; file < kFilesPerFolder; ++file) full.items.push_back(FileItem(FilePath(folder, file), 100 + file));
        for (int file = 0; file < kChangedFiles; ++file) incremental.items.push_back(FileItem(FilePath(folder, file), 900 + file));
    }
    return {full, incremental};
}

// What a requester makes of one answer: failed (an error reply came), or the items and media it
// listed, in order.
struct Outcome {
    bool failed = false;
    std::string failure;  // the log's word on why
    std::string listed;
};

Outcome OutcomeOf(const Received& received) {
    Outcome outcome;
    for (const Answer& answer : received.answers) outcome.failed |= answer.type == databrowse::BROWSE_RESPONSE_ERROR;
    outcome.failure = received.failure;
    for (const BrowseData& item : received.items) {
        outcome.listed += std::string(item.get(BrowseData::kPath)) + " " + std::to_string(item.get(BrowseData::kSize)) + "\n";
    }
    for (const databrowse::LogicalMedia& medium : received.media) {
        outcome.listed += "medium " + std::to_string(medium.get(databrowse::LogicalMedia::kMediaAfileId)) + "\n";
    }
    if (!received.answers.empty() && received.answers.back() != End()) outcome.listed += "no end\n";
    return outcome;
}

class DamagedIndexRoadTest : public BrowseRoadSuite {
protected:
    static void SetUpTestSuite() {
        PlayEachAtItsTime("damaged-road", Jobs());
        // The log is copied into the file by the last connection's close: the file alone holds
        // the index, and a byte changed in it is a byte changed in what every read meets.
        IndexStore::CloseAllIdle();
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(s_index->Home())) {
            if (entry.path().filename() == IndexStore::kFileName) s_file = entry.path().string();
        }
        ASSERT_FALSE(s_file.empty());
        s_sound = ReadBytes(s_file);
        ASSERT_EQ(s_sound.size() % kPageBytes, 0u);
    }
    static void TearDownTestSuite() {
        s_file.clear();
        s_sound.clear();
        PlayedIndexSuite::TearDownTestSuite();
    }

    // The requests, each of a session of its own: the browse job's filters are filled from the
    // file as it is then.
    std::vector<Outcome> Ask(const std::string& round) {
        IndexStore::CloseIdle(fs::path(s_file).parent_path().string());
        std::vector<RequestBuilder> requests;
        requests.push_back(RequestBuilder::Browse("/data/folder7").DataQuery("q", 0, 1000, {}, 1));
        requests.push_back(RequestBuilder::Find("/data/**/*").DataQuery("q", 0, 1000, {}, 1));
        requests.push_back(RequestBuilder::AllVersions(FilePath(3, 2)));
        requests.push_back(RequestBuilder::Restore("/data"));
        requests.push_back(RequestBuilder::ListMedia("/data").DataQuery("q", 0, 1000, {}, 1));
        std::vector<Outcome> outcomes;
        for (size_t i = 0; i < requests.size(); ++i) {
            outcomes.push_back(OutcomeOf(Send(requests[i], m_session + "-" + round + "-" + std::to_string(i))));
        }
        return outcomes;
    }

    static std::string s_file;
    static std::string s_sound;
};

std::string DamagedIndexRoadTest::s_file;
std::string DamagedIndexRoadTest::s_sound;

const char* const kRequestNames[] = {"browse", "find", "all versions", "restore", "list media"};

TEST_F(DamagedIndexRoadTest, EveryReadOfADamagedPageAnswersTheDamagedIndexNeverFewerItems) {
    const std::vector<Outcome> sound = Ask("sound");
    ASSERT_EQ(sound.size(), std::size(kRequestNames));
    // What the sound file answers, counted from the jobs played.
    const size_t expectedLines[] = {kFilesPerFolder, kFolders * (kFilesPerFolder + 1), 2,
                                    1 + kFolders * (kFilesPerFolder + 1), 0};
    for (size_t r = 0; r < sound.size(); ++r) {
        SCOPED_TRACE(kRequestNames[r]);
        ASSERT_FALSE(sound[r].failed) << sound[r].failure;
        if (expectedLines[r] != 0) {
            EXPECT_EQ(static_cast<size_t>(std::count(sound[r].listed.begin(), sound[r].listed.end(), '\n')),
                      expectedLines[r]);
        }
    }
    EXPECT_NE(sound[4].listed.find("medium "), std::string::npos) << sound[4].listed;

    // Sixteen places in pages of rows (b-tree page types 13 and 5) and of indexes (10 and 2),
    // seeded, and two in the first page.
    std::vector<size_t> pages;
    for (size_t page = 1; page < s_sound.size() / kPageBytes; ++page) {
        const unsigned char type = static_cast<unsigned char>(s_sound[page * kPageBytes]);
        if (type == 13 || type == 5 || type == 10 || type == 2) pages.push_back(page);
    }
    ASSERT_FALSE(pages.empty());
    std::mt19937 random(71);
    std::vector<size_t> places;
    for (int i = 0; i < 16; ++i) places.push_back(pages[random() % pages.size()] * kPageBytes + random() % kPageBytes);
    for (int i = 0; i < 2; ++i) places.push_back(random() % kPageBytes);

    size_t failed = 0;
    for (size_t p = 0; p < places.size(); ++p) {
        SCOPED_TRACE("byte " + std::to_string(places[p]) + " of page " + std::to_string(places[p] / kPageBytes + 1));
        std::string damaged = s_sound;
        damaged[places[p]] = static_cast<char>(damaged[places[p]] ^ (1 + random() % 255));
        WriteBytes(s_file, damaged);
        const std::vector<Outcome> outcomes = Ask("flip" + std::to_string(p));
        for (size_t r = 0; r < outcomes.size(); ++r) {
            SCOPED_TRACE(kRequestNames[r]);
            if (outcomes[r].failed) {
                ++failed;
                EXPECT_NE(outcomes[r].failure.find("is damaged"), std::string::npos) << outcomes[r].failure;
            } else {
                EXPECT_EQ(outcomes[r].listed, sound[r].listed);
            }
        }
    }
    WriteBytes(s_file, s_sound);
    IndexStore::CloseIdle(fs::path(s_file).parent_path().string());
    // The places reach what the requests read: most of them fail.
    EXPECT_GT(failed, places.size());
}

}  // namespace
}  // namespace I2::BrowseRoad
