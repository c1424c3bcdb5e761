// Restore vectors: what CreateRestoreVector leaves in its directory for a sorted set of restore
// records (the records written, the header read back), how an incomplete vector is answered, and
// the reading of a vector file that was damaged.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <tuple>
#include <map>
#include <string>
#include <vector>

#include "base/EvLogSink.h"
#include "base/KeskDirectory.h"
#include "base/KeskFile.h"
#include "base/KeskPath.h"
#include "core/ConfigKeys.h"
#include "core/IdxUnixFSApp.h"
#include "core/RestoreRecord.h"
#include "core/RestoreVector.h"
#include "framework/BrowseResponseHandler.h"
#include "indexdb/TVarlenSortCache.h"
#include "messages/KeskMessageBaseFileHandler.h"
#include "messages/MessageClasses.h"
#include "support/ActionLogFixture.h"

namespace I2 {
namespace {

using Indexing::RestoreVectorHeader;
using Indexing::RestoreVectorInfo;
namespace Flags = RestoreRecordFlags;

// A record that is to win its run needs both bits: kPreferred gets it chosen, and a chosen
// preferred record without kQualified is refused, as FailuresLeaveNoHeader shows.
constexpr uint32_t kBoth = Flags::kPreferred | Flags::kQualified;

// The application, logging at the level the vector's counts are logged at.
class VectorApp : public IdxUnixFSApp {
public:
    // The first test counts the log line about skipped duplicates, which has to be let through by
    // the logger.
    VectorApp() { m_logger.setDebugLevel(4); }
};

// A stream that keeps the responses instead of sending them.
class KeepingHandler : public BrowseResponseHandler {
public:
    KeskError HandleBrowseResponse(databrowse::BrowseResponse& response) override {
        responses.push_back(response);
        return KeskError();
    }
    std::vector<databrowse::BrowseResponse> responses;
};

// A record; for a hard link (flag bit 1) extOffset names the link by its index in the fixture's cache.
RestoreRecord Rec(uint64_t afile, uint64_t offset, uint64_t appSize, uint32_t flags = 0, int64_t extOffset = 0,
                  uint32_t orbin = 7) {
    RestoreRecord record;
    record.SetAfileId(afile);
    record.SetAfileOffset(offset);
    record.SetAppSize(appSize);
    record.SetFlags(flags);
    // For a hard link this is still an index from 0 to 2; Create replaces it with the real offset
    // in the path cache.
    record.SetExtdPropFileOff(extOffset);
    record.SetOrbinId(orbin);
    return record;
}

// What one written record shows: where it lies, which of a run it was (by its size), its links.
struct Written {
    uint64_t afile;
    uint64_t offset;
    uint64_t appSize;
    std::vector<std::string> links;
    bool operator==(const Written&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Written& w) {
    out << "{" << w.afile << ", " << w.offset << ", " << w.appSize << ", [";
    for (const std::string& link : w.links) out << link << " ";
    return out << "]}";
}

// One archive-file entry of the header. The sum covers the written records only: in the hard-link
// case sizes 4 and 5 give 9, while the members of sizes 1, 2 and 3 are left out.
struct Entry {
    int64_t afile;
    int64_t records;
    int64_t sizeSum;
    int64_t firstOffset;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << "{afile " << e.afile << ", records " << e.records << ", size " << e.sizeSum << ", first "
               << e.firstOffset << "}";
}

// Create writes a vector into m_dir; HasHeader, Header and Records look at what lies on disk
// afterwards. Since m_dir stays the same within a test, a second Create meets the files of the
// first.
class RestoreVectorTest : public ::testing::Test {
protected:
    // Rec names a link by its position here. Create accepts indexes below 3, so that bound has to
    // follow the length of this array.
    static constexpr const char* kLinkNames[] = {"/d/link-a", "/d/link-b", "/d/link-c"};

    void SetUp() override {
        m_dir = m_scratch.file("vector");
        ASSERT_TRUE(KeskDirectory::Create(m_dir, true).IsSuccess());
        // The hard-link path cache as the synthetic-full qualifier leaves it: one path object each.
        KeskMessageBaseFileHandler writer;
        ASSERT_TRUE(writer.Open(KeskPath::Append(m_dir, HardLinksPathCacheFileName), "wb").IsSuccess());
        uint64_t offset = 0;
        for (const char* name : kLinkNames) {
            databrowse::BrowseData item;
            item.set(databrowse::BrowseData::kName, name);
            uint32_t bytes = 0;
            ASSERT_EQ(writer.AddObjectToFile(item, bytes), 0);
            // The offset is noted before the object's size is added, so it is where the object
            // starts: 0 for the first link, and for each later one the sum of the sizes before it.
            m_linkOffsets.push_back(static_cast<int64_t>(offset));
            offset += bytes;
        }
        // The path cache has to be closed before Create, whose hard-link records are resolved from
        // this file.
        writer.Close();
    }

    // Sorts the records as both callers key them and writes the vector from them.
    KeskError Create(std::vector<RestoreRecord> records, std::map<std::string, unsigned int>* viewMap = nullptr) {
        TVarlenSortCache cache;
        // The sorter works in the scratch directory itself and not in the vector directory, so its
        // files do not mix with those under test.
        EXPECT_EQ(cache.Initialize(3, sizeof(RestoreRecord), "rv", m_scratch.path(), true, true, nullptr), 0);
        for (RestoreRecord& record : records) {
            // Values of 3 and above pass unchanged. That lets a test plant an offset at which no
            // object starts, such as 9 in FailuresLeaveNoHeader.
            if ((record.GetFlags() & Flags::kHardLink) != 0 && record.GetExtdPropFileOff() < 3) {
                record.SetExtdPropFileOff(m_linkOffsets[static_cast<size_t>(record.GetExtdPropFileOff())]);
            }
            // Archive file, offset and installation id form the key, and records equal in all
            // three make up a run. The expectations count on a run keeping the input order, as in
            // "the first is written".
            cache.AddFieldToKey(static_cast<uint64_t>(record.GetAfileId()));
            cache.AddFieldToKey(static_cast<uint64_t>(record.GetAfileOffset()));
            cache.AddFieldToKey(static_cast<uint32_t>(record.GetOrbinId()));
            EXPECT_TRUE(cache.FinishKey().IsSuccess());
            EXPECT_EQ(cache.StoreCurrentKeywithVal(&record), 0);
        }
        // Closing comes before CreateRestoreVector, which reads the records back in key order.
        EXPECT_EQ(cache.Close(true), 0);
        // A fresh message each time, so that entries and counts of an earlier Create in the same
        // test cannot show up in this header.
        m_info = RestoreVectorInfo();
        m_info.set(RestoreVectorInfo::kJob, "4242");
        return m_app.CreateRestoreVector(&cache, m_dir, &m_info, &m_handler, "", viewMap);
    }

    // The header is what marks a vector as complete: after a failed write the records file may
    // exist without it.
    bool HasHeader() const { return KeskPath::Exists(KeskPath::Append(m_dir, REST_VEC_HEADER_NAME)); }

    // Reads from disk through a new RestoreVector, not from m_info, so that the two can be
    // compared.
    RestoreVectorInfo Header() const {
        RestoreVectorInfo info;
        EXPECT_TRUE(RestoreVector(m_dir).ReadHeaderFile(info).IsSuccess());
        return info;
    }

    std::vector<Written> Records() const {
        std::vector<Written> written;
        // Reads only the file with the suffix _1, which is enough because the vectors written here
        // consist of a single file.
        RestoreVectorFile file(m_dir, std::string(REST_VEC_FILE_NAME) + "_1");
        EXPECT_TRUE(file.InitializeRestoreVectorFile(false, nullptr).IsSuccess());
        for (;;) {
            // Record and list are new on each pass, so the links of one record cannot be carried
            // over to the next.
            RestoreRecord record;
            databrowse::BrowseDataList list;
            bool hasList = false;
            bool end = false;
            EXPECT_TRUE(file.ReadRecord(record, list, hasList, end).IsSuccess());
            // The call that reaches the end delivers no record, so the flag is checked before
            // anything is taken from it.
            if (end) break;
            Written w{record.GetAfileId(), record.GetAfileOffset(), record.GetAppSize(), {}};
            for (auto item : list.get(databrowse::BrowseDataList::kItems)) {
                w.links.push_back(item.get(databrowse::BrowseData::kName));
            }
            written.push_back(w);
        }
        return written;
    }

    static std::vector<Entry> Entries(const RestoreVectorInfo& info) {
        std::vector<Entry> entries;
        for (auto e : info.get(RestoreVectorInfo::kAfileEntries)) {
            // The two counts must agree for each entry. They are checked here, which lets Entry
            // carry just one of them.
            EXPECT_EQ(e.get(RestoreVectorHeader::kItemCount), e.get(RestoreVectorHeader::kRecordCount));
            entries.push_back(Entry{e.get(RestoreVectorHeader::kAfileEntryId), e.get(RestoreVectorHeader::kRecordCount),
                                    e.get(RestoreVectorHeader::kAppSizeTotal), e.get(RestoreVectorHeader::kFirstOffset)});
        }
        return entries;
    }

    IdxTest::ScratchDirectory m_scratch{"restore-vector"};
    std::string m_dir;
    std::vector<int64_t> m_linkOffsets;
    VectorApp m_app;
    KeepingHandler m_handler;
    RestoreVectorInfo m_info;
};

struct VectorCase {
    const char* name;
    std::vector<RestoreRecord> input;
    std::vector<Written> written;
    std::vector<Entry> entries;
    // Written records that are neither folder nor extent: the case with two archive files writes
    // four, of which one folder and one extent are left out, giving 2.
    int64_t fileRecords;
    // Members dropped as duplicates: 2 for three equal records, but 0 for the hard-link run,
    // although its four members also shrink to one record.
    int skipped;
};

TEST_F(RestoreVectorTest, WritesOneRecordPerRunAndSumsUpEachArchiveFile) {
    // Two cases worth tracing. With sizes 1, 2, 3 and the last two preferred, size 2 is written:
    // the first preferred member wins, not the last. In the hard-link run the links come from
    // members 1 and 3, but the record written is the one of size 4, the last that is not a hard
    // link itself.
    const std::vector<VectorCase> cases = {
        {"empty input", {}, {}, {}, 0, 0},
        {"three equal records: the first is written",
         {Rec(1, 10, 1), Rec(1, 10, 2), Rec(1, 10, 3)},
         {{1, 10, 1, {}}},
         {{1, 1, 1, 10}},
         1,
         2},
        {"three equal records: the preferred one is written",
         {Rec(1, 10, 1), Rec(1, 10, 2, kBoth), Rec(1, 10, 3, kBoth)},
         {{1, 10, 2, {}}},
         {{1, 1, 2, 10}},
         1,
         2},
        {"a hard-link run: every link in order, the last member without bit 1 written",
         {Rec(1, 10, 1, Flags::kHardLink, 0), Rec(1, 10, 2), Rec(1, 10, 3, Flags::kHardLink, 2), Rec(1, 10, 4),
          Rec(1, 20, 5)},
         {{1, 10, 4, {"/d/link-a", "/d/link-c"}}, {1, 20, 5, {}}},
         {{1, 2, 9, 10}},
         2,
         0},
        {"two archive files, extents and folders not counted as file records",
         {Rec(2, 500, 50), Rec(1, 30, 3, Flags::kFolder), Rec(1, 10, 1), Rec(2, 100, 10, Flags::kExtent | Flags::kQualified)},
         {{1, 10, 1, {}}, {1, 30, 3, {}}, {2, 100, 10, {}}, {2, 500, 50, {}}},
         {{1, 2, 4, 10}, {2, 2, 60, 100}},
         2,
         0},
        {"archive-file id 0 first keeps an entry of its own",
         {Rec(0, 5, 1), Rec(0, 6, 2), Rec(3, 7, 4)},
         {{0, 5, 1, {}}, {0, 6, 2, {}}, {3, 7, 4, {}}},
         {{0, 2, 3, 5}, {3, 1, 4, 7}},
         3,
         0},
    };
    // The cases share one directory, so each also shows that a new vector fully replaces the one
    // before. The empty input comes first and still has to give a header and a valid vector.
    for (const VectorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture for each case, so that the count of 1 further down covers this case's lines
        // only.
        EvLogCapture logs;
        ASSERT_TRUE(Create(c.input).IsSuccess());
        ASSERT_TRUE(HasHeader());
        EXPECT_EQ(Records(), c.written);
        const RestoreVectorInfo header = Header();
        EXPECT_EQ(Entries(header), c.entries);
        EXPECT_EQ(header.get(RestoreVectorInfo::kRecordCount), static_cast<int64_t>(c.written.size()));
        EXPECT_EQ(header.get(RestoreVectorInfo::kFileRecordCount), c.fileRecords);
        // One records file is listed even when there were no records to write.
        EXPECT_EQ(header.get(RestoreVectorInfo::kVectorSizes).size(), 1u);
        EXPECT_TRUE(header.get(RestoreVectorInfo::kCacheMapEntries).empty());
        // The line is expected with 0 too, so it is logged whether or not anything was skipped.
        EXPECT_EQ(logs.Count("Number of duplicate restore records skipped from sorter = [" + std::to_string(c.skipped) + "]"),
                  1u);
        // Starts with the opposite of the expected value, so the check passes only if the call
        // sets it.
        bool valid = false;
        EXPECT_TRUE(Utils::IsRstVectorValid(m_dir, valid, "").IsSuccess());
        EXPECT_TRUE(valid);
    }
}

TEST_F(RestoreVectorTest, CompleteHeaderReadsBackFieldByField) {
    // Each key holds view id and component id joined by '*', and the value becomes the component
    // index. "default*2" with 1 must come back as ("default", "2", 1).
    std::map<std::string, unsigned int> viewMap{{"default*2", 1}, {"default*1", 0}};
    // Two archive files with different installation ids, 3 and 5, so that an entry filled from the
    // wrong record would be noticed. The second entry is checked in full: one record at offset 8
    // with size 1.
    ASSERT_TRUE(Create({Rec(9, 40, 4, 0, 0, 3), Rec(9, 80, 6, 0, 0, 3), Rec(12, 8, 1, 0, 0, 5)}, &viewMap).IsSuccess());
    const RestoreVectorInfo header = Header();
    EXPECT_EQ(header, m_info);  // what the caller's message holds is what the file holds
    EXPECT_EQ(header.get(RestoreVectorInfo::kJob), "4242");
    EXPECT_EQ(header.get(RestoreVectorInfo::kVectorFileCount), 1);
    EXPECT_EQ(header.get(RestoreVectorInfo::kRecordCount), 3);
    EXPECT_EQ(header.get(RestoreVectorInfo::kFileRecordCount), 3);
    const std::string fileName = std::string(REST_VEC_FILE_NAME) + "_1";
    ASSERT_EQ(header.get(RestoreVectorInfo::kAfileEntries).size(), 2u);
    const auto second = header.get(RestoreVectorInfo::kAfileEntries)[1];
    EXPECT_EQ(second.get(RestoreVectorHeader::kRecordCount), 1);
    EXPECT_EQ(second.get(RestoreVectorHeader::kItemCount), 1);
    EXPECT_EQ(second.get(RestoreVectorHeader::kAfileEntryId), 12);
    EXPECT_EQ(second.get(RestoreVectorHeader::kFirstOffset), 8);
    EXPECT_EQ(second.get(RestoreVectorHeader::kAppSizeTotal), 1);
    EXPECT_EQ(second.get(RestoreVectorHeader::kInstallationId), 5);
    EXPECT_EQ(second.get(RestoreVectorHeader::kVectorFileName), fileName);
    const auto size = header.get(RestoreVectorInfo::kVectorSizes)[0];
    EXPECT_EQ(size.get(Indexing::RestoreVectorSize::kVectorFileName), fileName);
    uint64_t onDisk = 0;
    {
        KeskFile file;
        ASSERT_TRUE(file.Open(KeskPath::Append(m_dir, fileName), "r").IsSuccess());
        ASSERT_TRUE(file.GetSize(onDisk).IsSuccess());
    }
    // The recorded size must match the file exactly, since a file whose length has changed makes
    // the vector invalid, as the last test shows.
    EXPECT_EQ(size.get(Indexing::RestoreVectorSize::kVectorFileSize), static_cast<int64_t>(onDisk));
    std::vector<std::tuple<std::string, std::string, int64_t>> maps;
    for (auto entry : header.get(RestoreVectorInfo::kCacheMapEntries)) {
        maps.emplace_back(entry.get(Indexing::RestoreCacheMap::kViewId), entry.get(Indexing::RestoreCacheMap::kComponentId),
                          entry.get(Indexing::RestoreCacheMap::kComponentIndex));
    }
    // The map iterates in key order, so component "1" comes before "2" although it was listed
    // second.
    EXPECT_EQ(maps, (std::vector<std::tuple<std::string, std::string, int64_t>>{{"default", "1", 0}, {"default", "2", 1}}));
}

TEST_F(RestoreVectorTest, FailuresLeaveNoHeader) {
    struct FailureCase {
        const char* name;
        std::vector<RestoreRecord> input;
        int errNo;
        std::string text;
    };
    // In the first case the check fails on the member that opens the run, even though the next one
    // carries the bit. In the last case offset 9 lies inside the first path object, so no object
    // can be read there.
    const std::vector<FailureCase> cases = {
        {"extent without bit 5 first in its run",
         {Rec(1, 10, 1, Flags::kExtent), Rec(1, 10, 2, Flags::kExtent | Flags::kQualified)},
         5,
         "Mismatched flags detected in Restore vector. RestoreVector needs to be regenerated."},
        // A later member is not checked as the first of a run, but it is the record chosen to be written.
        {"preferred member without bit 5 chosen for writing",
         {Rec(1, 10, 1), Rec(1, 10, 2, Flags::kPreferred)},
         5,
         "Mismatched flags detected in Restore vector. RestoreVector needs to be regenerated."},
        {"hard-link path that does not read at its offset",
         {Rec(1, 10, 1, Flags::kHardLink, 9), Rec(1, 10, 2)},
         22,
         "Failed to read xml from file from offset [9] readCode [22]"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // With this header in place beforehand, the failing Create has to remove it; if it stayed,
        // the vector of the previous call would pass for the result of this one.
        ASSERT_TRUE(Create({Rec(1, 1, 1)}).IsSuccess());  // an earlier vector in the same directory
        KeskError err = Create(c.input);
        EXPECT_EQ(err.GetErrNo(), c.errNo);
        EXPECT_NE(err.GetText().find(c.text), std::string::npos) << err.GetText();
        EXPECT_FALSE(HasHeader());
        // Set to true first, so that false has to come from the call. An incomplete vector is
        // reported through this flag while the call itself succeeds.
        bool valid = true;
        EXPECT_TRUE(Utils::IsRstVectorValid(m_dir, valid, "").IsSuccess());
        EXPECT_FALSE(valid);
    }
    // The cache is null as well, yet the error names the header info.
    KeskError err = m_app.CreateRestoreVector(nullptr, m_dir, nullptr, &m_handler, "", nullptr);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_EQ(err.GetText(), "Header info is NULL");
}

TEST_F(RestoreVectorTest, AnIncompleteVectorIsRemovedAndAnsweredWithTheOpenError) {
    // An injected failure breaks off the writing of the records. The state to be tested is what
    // remains: a records file and no header.
    RestoreVectorFile::FailAddRecordForTests(2);
    EXPECT_EQ(Create({Rec(1, 10, 1), Rec(1, 20, 1), Rec(1, 30, 1)}).GetErrNo(), 5);
    EXPECT_FALSE(HasHeader());
    EXPECT_TRUE(KeskPath::Exists(KeskPath::Append(m_dir, std::string(REST_VEC_FILE_NAME) + "_1")));

    // Begins as true because the call has to reset it: with false the caller knows that nothing
    // was answered.
    bool sent = true;
    KeskError err = m_app.SendResultsFromRestVector(&m_handler, m_dir, sent);
    EXPECT_EQ(err.GetErrNo(), 2);
    EXPECT_FALSE(sent);
    // The whole directory is removed, including the records file that was still there before the
    // call.
    EXPECT_FALSE(KeskPath::Exists(m_dir));
    EXPECT_TRUE(m_handler.responses.empty());
}

TEST_F(RestoreVectorTest, AnswersFromAVectorThatExistsAndRemovesOneWhoseHeaderDoesNotRead) {
    ASSERT_TRUE(Create({Rec(1, 10, 1), Rec(2, 20, 1)}).IsSuccess());
    bool sent = false;
    ASSERT_TRUE(m_app.SendResultsFromRestVector(&m_handler, m_dir, sent).IsSuccess());
    EXPECT_TRUE(sent);
    ASSERT_EQ(m_handler.responses.size(), 1u);
    const auto result = m_handler.responses[0].get(databrowse::BrowseResponse::kResult);
    // The message sent must equal the header as read from disk, not merely the one kept in m_info.
    EXPECT_EQ(RestoreVectorInfo(result.get(databrowse::BrowseResult::kRestoreVectorInfo).message()), Header());

    // The XML is cut off inside its first field: the file exists but cannot be parsed, unlike the
    // missing header of the previous test. The stream is a temporary, so it is flushed and closed
    // at the end of the statement.
    std::ofstream(KeskPath::Append(m_dir, REST_VEC_HEADER_NAME)) << "<Indexing.RestoreVectorInfo><recordCount>1";
    const std::string headerPath = KeskPath::Append(m_dir, REST_VEC_HEADER_NAME);
    KeskError err = m_app.SendResultsFromRestVector(&m_handler, m_dir, sent);
    EXPECT_EQ(err.GetErrNo(), 22);
    EXPECT_EQ(err.GetText(), "Failed to read restore vector header info from file [" + headerPath + "]");
    EXPECT_FALSE(sent);
    EXPECT_FALSE(KeskPath::Exists(m_dir));
    // Still the one response from the first half: the failed attempt sent nothing to the handler.
    EXPECT_EQ(m_handler.responses.size(), 1u);
}

TEST_F(RestoreVectorTest, DamagedVectorFileIsRefusedAtTheDamageAndNotValid) {
    // The first record has no links and the second, a run at offset 20, has one. This order
    // matters for the position computed below.
    ASSERT_TRUE(Create({Rec(1, 10, 1), Rec(1, 20, 2, Flags::kHardLink, 1), Rec(1, 20, 3)}).IsSuccess());
    const std::string path = KeskPath::Append(m_dir, std::string(REST_VEC_FILE_NAME) + "_1");
    std::string bytes;
    {
        // The file is read in full and the stream closed by the end of the block, before the same
        // path is truncated and written again.
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Skips the file header and the first record with its own header. The sum holds only because
    // the first record is followed by no link list.
    const size_t secondRecord = RestoreVectorFile::kFileHeaderSize + RestoreVectorFile::kRecordHeaderSize +
                                RestoreVectorFile::kRecordSize;
    // Flips one bit in the second byte after the second record's header. The length of the file
    // stays the same, so only reading the content can reveal the damage.
    bytes[secondRecord + RestoreVectorFile::kRecordHeaderSize + 1] ^= 0x40;  // inside the second record
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

    RestoreVectorFile file(m_dir, std::string(REST_VEC_FILE_NAME) + "_1");
    // Opening still succeeds, and so does reading the first record: damage is reported when the
    // reader reaches the record concerned.
    ASSERT_TRUE(file.InitializeRestoreVectorFile(false, nullptr).IsSuccess());
    RestoreRecord record;
    databrowse::BrowseDataList list;
    bool hasList = false;
    bool end = false;
    EXPECT_TRUE(file.ReadRecord(record, list, hasList, end).IsSuccess());
    EXPECT_EQ(record.GetAfileOffset(), 10u);
    KeskError err = file.ReadRecord(record, list, hasList, end);
    EXPECT_EQ(err.GetErrNo(), 22);
    // The end flag stays false on an error, so a caller can tell a damaged file from one read to
    // its end.
    EXPECT_FALSE(end);
    EXPECT_EQ(file.ReadRecord(record, list, hasList, end).GetErrNo(), 22);  // the reading stays ended

    // Cutting the file changes its size: the vector is no longer complete.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes.substr(0, secondRecord);
    bool valid = true;
    // The cut leaves the file header and an intact first record, so it is the length that differs
    // from the size stored in the vector's header.
    EXPECT_TRUE(Utils::IsRstVectorValid(m_dir, valid, "").IsSuccess());
    EXPECT_FALSE(valid);
}

}  // namespace
}  // namespace I2
