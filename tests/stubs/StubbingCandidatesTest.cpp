// A client's stubbing candidates answered end to end: in stub-collect mode, every kind of candidate
// gets its item; in verify-archive mode, the management server's archive-file validation decides
// which candidates are reported as not safely archived, and by which subclient they were stubbed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/IdxFSApp.h"
#include "reports/ReportFileHandler.h"
#include "reports/VerifyArchiveRecord.h"
#include "stubs/VerifyArchiveReport.h"
#include "stubs/StubbingCandidatesSuite.h"

namespace I2::StubbingRoad {
namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseItemFlags;
using IdxTest::CandidateListEntry;
using IdxTest::CandidateListHeader;
using IdxTest::ObjectCandidate;
using IdxTest::VersionCandidate;

// Key under which the tests queue the management server's answer or refusal; it is the class of
// the message ValidationAnswer builds, and the one whose entries the recorded request is read back
// as.
constexpr uint32_t kValidationClass = Indexing::ArchFileValidateForStubbing::kClassHash;
// The first line expected in a report. The tests compare all lines of the answer file, so this one
// is put before the rows, while the count in countInFileQuery leaves it out.
constexpr const char* kHeaderLine = "File path,Modified Timestamp,Size in Bytes,Stubbed by Subclient";

// The item a candidate should get; an empty version GUID: the not-found fields.
struct ItemCase {
    // Its path and object GUID are expected back unchanged in the item, also when nothing was
    // found for it.
    CandidateListEntry candidate;
    // When empty, the test also skips the check that the item carries a file change time.
    std::string versionGuid;
    int64_t afileNumber = 0;
    int64_t jobId = 0;
    int64_t size = 0;
    // Expected as 1 for valid data on an archive file that the validation excludes from stubbing,
    // as /e/other on archive file 2.
    int64_t flag22 = 0;
    // Expected as 1 for /d/large, the file backed up in two extents.
    int64_t container = 0;
    int64_t aclOnly = 0;
};

// Takes the GUID from the job's description and the path, so the job passed must be the one that
// was played. /d/acl has one GUID from FirstJob and another from ThirdJob.
std::string GuidOf(const PlayedJob& job, const std::string& path) { return PlayedIndex::VersionGuidOf(job, path); }

// Requests with verifyArchive false, whose answer file holds serialized items read by ReadItems.
// As a fixture of its own it has the index played once for its group of tests, and the tests share
// that index.
class StubCollectTest : public StubbingCandidatesSuite {};

// Sends ten candidates in one request and compares the items by position, so the answer must hold
// one item per candidate, in list order, including those not found.
TEST_F(StubCollectTest, EveryKindOfCandidateGetsItsItem) {
    const std::string data = GuidOf(FirstJob(), "/d/data");
    // The numbers after the expected version GUID follow ItemCase: archive file, job, size, flag
    // 22, container, ACL-only. For /d/large, 1, 1, 8192, 0, 1, 0 means archive file 1, job 1, 8192
    // bytes, not flagged 22, a container, not ACL-only.
    const std::vector<ItemCase> cases = {
        // A data version on a stub-eligible archive file.
        {VersionCandidate("/d/acl", GuidOf(FirstJob(), "/d/acl")), GuidOf(FirstJob(), "/d/acl"), 1, 1, 50, 0, 0, 0},
        // The data of a resolved stub, found through the stub table: answered by the stub.
        {VersionCandidate("/d/data", data), data, 3, 3, ThirdJob().items[0].size, 0, 0, 0},
        // A data version only on an archive file that fails the DR check: valid, not stub-eligible.
        {VersionCandidate("/e/other", GuidOf(SecondJob(), "/e/other")), GuidOf(SecondJob(), "/e/other"), 2, 2, 300, 1,
         0, 0},
        // An object whose latest version is a stub: the stub's data GUID, the stub marks cleared.
        {ObjectCandidate("/d/data", ObjectGuidOf("/d/data")), data, 3, 3, ThirdJob().items[0].size, 0, 0, 0},
        {ObjectCandidate("/nowhere", kUnknownGuid), "", 0, 0, 0, 0, 0, 0},
        {VersionCandidate("/none", ""), "", 0, 0, 0, 0, 0, 0},
        {VersionCandidate("/short", std::string(kUnknownGuid).substr(1)), "", 0, 0, 0, 0, 0, 0},
        // A failed backup is no data to stub by.
        {ObjectCandidate("/d/failed", ObjectGuidOf("/d/failed")), "", 0, 0, 0, 0, 0, 0},
        {ObjectCandidate("/d/large", ObjectGuidOf("/d/large")), GuidOf(FirstJob(), "/d/large"), 1, 1, 8192, 0, 1, 0},
        {ObjectCandidate("/d/acl", ObjectGuidOf("/d/acl")), GuidOf(ThirdJob(), "/d/acl"), 3, 3, 50, 0, 0, 1},
    };
    // The header has to come first, and it has no item of its own in the answer: eleven entries go
    // in and ten items come out.
    std::vector<CandidateListEntry> list = {CandidateListHeader("default", "1")};
    for (const ItemCase& item : cases) list.push_back(item.candidate);
    WriteList(list);
    // Queued before the request is sent, because the browse worker asks while Send waits. Archive
    // file 2 gets bit 1, files 1 and 3 get 0; the bit counts here because the request below sets
    // the disaster recovery option.
    Utils::VelmarCallHelper::Instance(false)->QueueAnswer(kValidationClass, ValidationAnswer({{2, 1}}));

    const Outcome outcome = Send(Request(false).Option(databrowse::BrowseOptions::kDisasterRecovery, 1));

    // Stops the test on a failed request, since the checks below read the answer file.
    ASSERT_EQ(outcome.failure, "");
    // The GUID cut to 31 characters is logged and skipped; its candidate still gets an item with
    // the not-found fields, and the request goes on.
    EXPECT_TRUE(outcome.Logged("Ignoring GUID [" + std::string(kUnknownGuid).substr(1) + "]"));
    // Direction 1 brings the candidate list in from the client, direction 2 sends the answer out,
    // in that order.
    const std::vector<std::pair<int64_t, std::string>> transfers = {{1, "list"}, {2, "answer"}};
    EXPECT_EQ(outcome.transfers, transfers);
    // The count of candidates not archived belongs to verify-archive mode, so a stub-collect
    // request must not send it.
    EXPECT_FALSE(outcome.countInFileQuery.has_value());
    // The working directory of the session must be gone once the request has ended.
    EXPECT_FALSE(std::filesystem::exists(SessionDir()));
    const std::vector<BrowseData> items = ReadItems();
    ASSERT_EQ(items.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const ItemCase& want = cases[i];
        // Names the candidate in a failure message, as the loop runs the same checks for each of
        // them.
        SCOPED_TRACE(want.candidate.path + " " + want.candidate.versionGuid + want.candidate.objectGuid);
        const auto advanced = items[i].get(BrowseData::kAdvanced);
        const auto flags = items[i].get(BrowseData::kFlags);
        EXPECT_EQ(std::string(items[i].get(BrowseData::kPath)), want.candidate.path);
        EXPECT_EQ(std::string(advanced.get(BrowseDataAdvanced::kObjectGuid)), want.candidate.objectGuid);
        // The version GUID of the answer is the one found, not an echo of the request: the
        // 31-character GUID comes back as an empty string.
        EXPECT_EQ(std::string(advanced.get(BrowseDataAdvanced::kVersionGuid)), want.versionGuid);
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kAfileNumber), want.afileNumber);
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kJobId), want.jobId);
        EXPECT_EQ(items[i].get(BrowseData::kSize), want.size);
        // Presence is checked apart from the value, so the flag has to be written even when it is
        // 0.
        EXPECT_TRUE(flags.has(BrowseItemFlags::kFlag22));
        EXPECT_EQ(flags.get(BrowseItemFlags::kFlag22), want.flag22);
        EXPECT_EQ(flags.get(BrowseItemFlags::kContainer), want.container);
        EXPECT_EQ(flags.get(BrowseItemFlags::kAclOnly), want.aclOnly);
        // This flag marks a failed version. It stays 0 for /d/failed too, because the request
        // answers that candidate as not found instead of returning the failed version.
        EXPECT_EQ(flags.get(BrowseItemFlags::kFlag12), 0);
        // A found item must carry the change time in its metadata; a not-found item has no version
        // to take it from.
        if (!want.versionGuid.empty()) {
            EXPECT_NE(advanced.get(BrowseDataAdvanced::kMetadata)
                          .get(IdxMetadata::IdxMetaData::kIndexing)
                          .get(IdxMetadata::IndexingMetadata::kFileChangeTime),
                      0);
        }
    }
    // The management server was asked once, about every valid archive file, each with flags 0.
    const std::vector<KeskMessageBase> asked = Utils::VelmarCallHelper::Instance(false)->GetRequests();
    // Ten candidates, one call: the validation covers the archive files of the index as a whole
    // and is not repeated per candidate.
    ASSERT_EQ(asked.size(), 1u);
    std::vector<std::pair<int64_t, int64_t>> entries;
    for (auto entry :
         Indexing::ArchFileValidateForStubbing::CRef(asked[0]).get(Indexing::ArchFileValidateForStubbing::kArchFiles)) {
        // Must come before the installation check below, which looks up the number just added
        // through entries.back().
        entries.emplace_back(entry.get(Indexing::ArchFileInfoTrelis::kAfileNumber),
                             entry.get(Indexing::ArchFileInfoTrelis::kFlags));
        EXPECT_EQ(entry.get(Indexing::ArchFileInfoTrelis::kOrbinNumber), OrbinOfAfiles()[entries.back().first]);
    }
    // The comparison also fixes the order by archive file number. The flags are 0 in the question
    // because the bits are set by the answer.
    const std::vector<std::pair<int64_t, int64_t>> wanted = {{1, 0}, {2, 0}, {3, 0}};
    EXPECT_EQ(entries, wanted);
}

// Which views a list's header opens decides what its candidates can find.
TEST_F(StubCollectTest, TheHeaderSelectsTheViewsSearched) {
    struct Case {
        const char* name;
        std::vector<CandidateListEntry> header;
        int64_t afileNumber;  // 0: not found
    };
    // The same object is looked up in each case. /d/plain lies in archive file 1, so 1 means its
    // view was searched and 0 that no view was opened for it.
    const std::vector<Case> cases = {
        {"every view", {CandidateListHeader()}, 1},
        {"the default view", {CandidateListHeader("default", "1")}, 1},
        {"no header", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a copy of the header entries, so in the last case the candidate itself is
        // the first entry of the list.
        std::vector<CandidateListEntry> list = c.header;
        list.push_back(ObjectCandidate("/d/plain", ObjectGuidOf("/d/plain")));
        WriteList(list);
        // Each pass reuses the same list and answer paths. Send clears the connection's sent
        // messages after reading them, so the passes do not mix.
        const Outcome outcome = Send(Request(false));
        ASSERT_EQ(outcome.failure, "");
        const std::vector<BrowseData> items = ReadItems();
        // An item is expected even without a header: the candidate is answered as not found rather
        // than dropped.
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kAfileNumber), c.afileNumber);
        // Without a check option the management server is not asked.
        EXPECT_TRUE(Utils::VelmarCallHelper::Instance(false)->GetRequests().empty());
    }
}

// A failed version that a caller found suitable tells the client so, wherever its data lies.
TEST_F(StubCollectTest, AFailedVersionIsMarkedWhateverItsLocation) {
    // The same expectations hold for both values, so the location argument must change neither the
    // flags nor the archive file.
    for (bool hasValidLocation : {false, true}) {
        SCOPED_TRACE(hasValidLocation);
        const std::string file = (m_clientDir / "out" / "item").string();
        KeskMessageBaseFileHandler writer;
        ASSERT_TRUE(writer.Open(file, "wb").IsSuccess());
        // Calls the writer directly, because a request answers a failed version as not found and
        // so would not reach this case.
        KeskError err = s_index->App().WriteToIndexLookupStubCollect("/d/failed", "", true, hasValidLocation,
                                                                      Newest("/d/failed"), m_view, writer);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        // Closed before the same file is opened for reading, so that the item is complete on disk.
        writer.Close();
        KeskMessageBaseFileHandler reader;
        ASSERT_TRUE(reader.Open(file, "rb").IsSuccess());
        BrowseData item;
        ASSERT_EQ(reader.GetObjectFromFile(item), KeskMessageBaseFileHandler::kObjectRead);
        EXPECT_EQ(item.get(BrowseData::kFlags).get(BrowseItemFlags::kFlag12), 1);
        EXPECT_EQ(item.get(BrowseData::kFlags).get(BrowseItemFlags::kFlag22), 0);
        // The failed version is still reported with its location, archive file 1 of the first job.
        EXPECT_EQ(item.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kAfileNumber), 1);
    }
}

// Requests with verifyArchive true, whose answer is a comma-separated report of the candidates
// that are not safely archived. A candidate left out of the report counts as archived.
class VerifyArchiveTest : public StubbingCandidatesSuite {
protected:
    // One candidate for each way to be judged: data on archive file 1, data on archive file 2, a
    // stub on file 3 whose data is on file 1, a stub without data in the index, and an unknown
    // object. The report keeps this order, so the expected rows of the tests depend on it.
    std::vector<CandidateListEntry> AllCandidates() {
        return {CandidateListHeader("default", "1"),
                ObjectCandidate("/d/plain", ObjectGuidOf("/d/plain")),
                ObjectCandidate("/e/other", ObjectGuidOf("/e/other")),
                ObjectCandidate("/d/data", ObjectGuidOf("/d/data")),
                ObjectCandidate("/d/dangling", ObjectGuidOf("/d/dangling")),
                ObjectCandidate("/nowhere", kUnknownGuid)};
    }
};

// Joins the fields without quoting, so it fits paths that hold no comma or quote. Row("/d/bare",
// 1700000200, 40, "CURRENTSUBCLIENT") gives /d/bare,1700000200,40,CURRENTSUBCLIENT.
std::string Row(const std::string& path, int64_t time, int64_t size, const std::string& stubbedBy) {
    return path + "," + std::to_string(time) + "," + std::to_string(size) + "," + stubbedBy;
}

// The answer bits of the archive-file validation against the DR and redundancy options.
TEST_F(VerifyArchiveTest, TheValidationDecidesWhatIsReported) {
    // Reported in every case, whatever the flags, because its data GUID belongs to no version of
    // the index. It names the subclient that made the stub.
    const std::string dangling = Row("/d/dangling", kJob3Time, 70, kOtherSubclient);
    const std::string nowhere = Row("/nowhere", 0, 0, "STUBNOTBACKEDUP");
    // /e/other is in the index, but once its archive file is taken out it is reported like an
    // unknown object, with time and size 0.
    const std::string other = Row("/e/other", 0, 0, "STUBNOTBACKEDUP");
    const std::string plain = Row("/d/plain", 0, 0, "STUBNOTBACKEDUP");
    // The stub carries no other subclient's GUID, so it is reported as stubbed by the current one.
    const std::string stub = Row("/d/data", kJob3Time, ThirdJob().items[0].size, "CURRENTSUBCLIENT");
    struct Case {
        const char* name;
        // Bits by archive file number; ValidationAnswer fills in 0 for the numbers left out.
        std::map<int64_t, int64_t> flags;
        bool dr;
        bool redundancy;
        std::vector<std::string> rows;
        std::vector<std::string> logged;
        std::vector<std::string> notLogged;
    };
    // Bit 1 takes effect with the disaster recovery option and bit 2 with the redundancy option,
    // while 4 and 8 need no option. The first two are logged but add no row here. With 3 and both
    // options the file is logged under the DR check alone; 9 is 1 + 8, so it is logged twice, and
    // the 8 puts /e/other in the report.
    const std::vector<Case> cases = {
        {"all archived", {}, false, false, {dangling, nowhere}, {}, {"Archive files ignored"}},
        {"DR bit without the option", {{2, 1}}, false, false, {dangling, nowhere}, {}, {"Archive files ignored"}},
        {"DR bit", {{2, 1}}, true, false, {dangling, nowhere}, {"Archive files ignored for DR check: [2 ]"}, {}},
        {"redundancy bit",
         {{2, 2}},
         false,
         true,
         {dangling, nowhere},
         {"Archive files ignored for Redundancy check: [2 ]"},
         {}},
        {"both bits, both checks",
         {{2, 3}},
         true,
         true,
         {dangling, nowhere},
         {"Archive files ignored for DR check: [2 ]"},
         {"Archive files ignored for Redundancy check"}},
        {"both bits, redundancy check",
         {{2, 3}},
         false,
         true,
         {dangling, nowhere},
         {"Archive files ignored for Redundancy check: [2 ]"},
         {"Archive files ignored for DR check"}},
        {"invalid", {{2, 8}}, false, false, {other, dangling, nowhere}, {"Invalid archive files ignored: [2 ]"}, {}},
        {"DR and invalid",
         {{2, 9}},
         true,
         false,
         {other, dangling, nowhere},
         {"Archive files ignored for DR check: [2 ]", "Invalid archive files ignored: [2 ]"},
         {}},
        // The data behind the stub lies on an older cycle: the stub is reported with its own time.
        {"older cycle",
         {{1, 4}},
         false,
         false,
         {plain, stub, dangling, nowhere},
         {"Archive files ignored for Older Cycle check: [1 ]"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteList(AllCandidates());
        Utils::VelmarCallHelper::Instance(false)->QueueAnswer(kValidationClass, ValidationAnswer(c.flags));
        IdxTest::RequestBuilder request = Request(true);
        if (c.dr) request.Option(databrowse::BrowseOptions::kDisasterRecovery, 1);
        if (c.redundancy) request.Option(databrowse::BrowseOptions::kRedundancy, 1);

        const Outcome outcome = Send(request);

        ASSERT_EQ(outcome.failure, "");
        std::vector<std::string> lines = {kHeaderLine};
        lines.insert(lines.end(), c.rows.begin(), c.rows.end());
        EXPECT_EQ(ReadLines(), lines);
        // The count equals the rows without the header line: 2 when all is archived, 4 for the
        // older cycle.
        EXPECT_EQ(outcome.countInFileQuery, static_cast<int64_t>(c.rows.size()));
        EXPECT_EQ(Utils::VelmarCallHelper::Instance(false)->GetRequests().size(), 1u);
        for (const std::string& line : c.logged) EXPECT_TRUE(outcome.Logged(line)) << line;
        for (const std::string& line : c.notLogged) EXPECT_FALSE(outcome.Logged(line)) << line;
        // Drops the recorded request, so that the next pass again finds exactly one.
        Utils::VelmarCallHelper::Instance(false)->Reset();
    }
}

// Two stubs made by the same subclient are reported in one request, and the number of registry
// lookups shows whether the second row reused the result of the first.
TEST_F(VerifyArchiveTest, TheNamesOfASubclientAreLookedUpOnce) {
    const std::vector<CandidateListEntry> list = {CandidateListHeader("default", "1"),
                                                  ObjectCandidate("/d/moved", ObjectGuidOf("/d/moved")),
                                                  ObjectCandidate("/d/moved2", ObjectGuidOf("/d/moved2"))};
    // Item 2 of the third job is /d/moved. /d/moved2 is built with the same arguments, so one size
    // serves both rows.
    const int64_t size = ThirdJob().items[2].size;
    struct Case {
        const char* name;
        bool registered;
        std::string stubbedBy;
        uint64_t lookups;
    };
    // With no names registered the row falls back to the subclient's GUID. The single lookup for
    // two rows shows that a miss is remembered as well; asking again for /d/moved2 would make it
    // 2.
    const std::vector<Case> cases = {
        {"names found", true, "client9>>set9>>sub9", 5},
        {"names not found", false, kOtherSubclient, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the names of the previous pass and restarts the lookup count, which is compared
        // as an absolute number below.
        AppManagerRegistry::Clear();
        if (c.registered) AppManagerRegistry::SetSubclient(kOtherSubclient, 9, "client9", "set9", "sub9");
        WriteList(list);
        // The data of both stubs lies on an older cycle: neither is safely archived.
        Utils::VelmarCallHelper::Instance(false)->QueueAnswer(kValidationClass, ValidationAnswer({{1, 4}}));
        const Outcome outcome = Send(Request(true));
        ASSERT_EQ(outcome.failure, "");
        const std::vector<std::string> lines = {kHeaderLine, Row("/d/moved", kJob3Time, size, c.stubbedBy),
                                                Row("/d/moved2", kJob3Time, size, c.stubbedBy)};
        EXPECT_EQ(ReadLines(), lines);
        EXPECT_EQ(AppManagerRegistry::LookupCount(), c.lookups);
    }
}

// A version the index keeps no metadata for was stubbed by this subclient: it is still reported.
TEST_F(VerifyArchiveTest, AVersionWithoutMetadataIsReportedAsThisSubclients) {
    std::string stored;
    // Checks the precondition: if the index did hold metadata for this version, the test would
    // pass through the ordinary path and prove nothing.
    ASSERT_EQ(m_view->GetMetaDataVal(Newest("/d/bare").GetVersionId(), stored).GetErrNo(), 2);
    WriteList({CandidateListHeader("default", "1"), ObjectCandidate("/d/bare", ObjectGuidOf("/d/bare"))});
    // All flags are 0, so the row below comes from the stub's data being absent from the index,
    // not from an archive file being taken out.
    Utils::VelmarCallHelper::Instance(false)->QueueAnswer(kValidationClass, ValidationAnswer({}));
    const Outcome outcome = Send(Request(true));
    ASSERT_EQ(outcome.failure, "");
    // Time and size are still known without the metadata: the backup time of job 3 and the 40
    // bytes set in ThirdJob.
    const std::vector<std::string> lines = {kHeaderLine, Row("/d/bare", kJob3Time, 40, "CURRENTSUBCLIENT")};
    EXPECT_EQ(ReadLines(), lines);
    EXPECT_EQ(outcome.countInFileQuery, 1);
}

// An answer naming an archive file the index does not hold, or a refusal, must end the whole
// request with an error to the client instead of a report built on partial validation.
TEST_F(VerifyArchiveTest, AnAnswerThatCannotBeTakenFailsTheRequest) {
    struct Case {
        const char* name;
        bool refused;
        std::string failure;
        // Default for the cases that do not set it; the index has archive files 1 to 3, so 99
        // matches none.
        int64_t afileNumber = 99;
        int64_t orbinNumber = 0;
    };
    // Adding 2^32 keeps the low 32 bits of the real installation number. A lookup that cut the
    // number to 32 bits would find archive file 1 and the request would wrongly succeed.
    const int64_t farOrbin = (int64_t{1} << 32) + OrbinOfAfiles().at(1);
    const std::vector<Case> cases = {
        {"unknown archive file", false, "Afile number [99] [0] lookup failed in Archive file table"},
        {"refused", true, "The management server refused [Indexing::ArchFileValidateForStubbing]"},
        // Archive file 1 is the index's, but not in an installation numbered past 32 bits.
        {"installation past 32 bits", false,
         "Afile number [1] [" + std::to_string(farOrbin) + "] lookup failed in Archive file table", 1, farOrbin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteList(AllCandidates());
        if (c.refused) {
            Utils::VelmarCallHelper::Instance(false)->QueueFailure(kValidationClass, 1001);
        } else {
            // Built by hand because ValidationAnswer takes its numbers from the index and so
            // cannot name an archive file that is not there.
            Indexing::ArchFileValidateForStubbing answer;
            auto entry = answer.edit(Indexing::ArchFileValidateForStubbing::kArchFiles).add();
            entry.set(Indexing::ArchFileInfoTrelis::kAfileNumber, c.afileNumber);
            entry.set(Indexing::ArchFileInfoTrelis::kOrbinNumber, c.orbinNumber);
            Utils::VelmarCallHelper::Instance(false)->QueueAnswer(kValidationClass, answer);
        }
        const Outcome outcome = Send(Request(true));
        // Searched as a part of the text, since the logged line also holds the general error
        // message.
        EXPECT_NE(outcome.failure.find(c.failure), std::string::npos) << outcome.failure;
        EXPECT_NE(std::find(outcome.responseTypes.begin(), outcome.responseTypes.end(),
                            databrowse::BROWSE_RESPONSE_ERROR),
                  outcome.responseTypes.end());
        // The list was fetched before the validation failed, and no upload may follow it.
        const std::vector<std::pair<int64_t, std::string>> downloadOnly = {{1, "list"}};
        EXPECT_EQ(outcome.transfers, downloadOnly);
        // SetUp empties the client's folder and no pass here succeeds, so a file at this path
        // could come only from a failed request.
        EXPECT_FALSE(std::filesystem::exists(AnswerPath()));
        Utils::VelmarCallHelper::Instance(false)->Reset();
    }
}

TEST_F(VerifyArchiveTest, APathWithACommaAndAQuoteReadsBackWhole) {
    // Both characters have a meaning in a comma-separated line, so the report has to quote the
    // path. Row does not quote, which is why the file is read back through the report's own
    // reader.
    const std::string path = "/d/a,b \"c\"";
    // An unknown object GUID is enough to get the path reported; the path itself need not be in
    // the index.
    WriteList({CandidateListHeader("default", "1"), ObjectCandidate(path, kUnknownGuid)});
    Utils::VelmarCallHelper::Instance(false)->QueueAnswer(kValidationClass, ValidationAnswer({}));
    const Outcome outcome = Send(Request(true));
    ASSERT_EQ(outcome.failure, "");
    VerifyArchiveReport report;
    ReportFileHandler handler;
    ASSERT_TRUE(handler.Open(AnswerPath(), std::ios_base::in).IsSuccess());
    std::vector<VerifyArchiveRecord> rows;
    KeskError err = report.ForEach(
        [&rows](VerifyArchiveRecord& record) {
            // The record is passed by reference, so a copy is kept for the checks after the loop.
            rows.push_back(record);
            return KeskError();
        },
        handler, true);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    // One row for one candidate: the comma did not split the path into another record, and the
    // header line was not handed to the callback.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].GetPath(), path);
    EXPECT_EQ(rows[0].GetStubbedBy(), "STUBNOTBACKEDUP");
}

// An index whose second job wrote /e/big into an archive file numbered past 32 bits, whose low 32
// bits are those of the first job's archive file 1.
constexpr int64_t kBigAfileNumber = (int64_t{1} << 32) + 1;

// Plays a different index from the other fixtures, with archive files 1 and 4294967297, to show
// that archive file numbers are kept whole from the index through the validation to the report.
class LargeAfileNumberTest : public StubbingCandidatesSuite {
protected:
    // Hides the base class's function of the same name, so GoogleTest plays this index for the
    // group instead of the three-job one.
    static void SetUpTestSuite() {
        // Keeps the id, time and type of the second job and replaces its items, so /e/other is not
        // in this index.
        PlayedJob second = SecondJob();
        PlayedItem big = IdxTest::FileItem("/e/big", 300);
        big.archiveFileNumber = kBigAfileNumber;
        second.items = {big};
        PlaySuiteIndex(kAppType, "stubbing-large-afile-number", {FirstJob(), second});
    }
};

// The management server's answer about an archive file names it by its whole number: the answer
// takes that archive file out, not the one that shares its low 32 bits.
TEST_F(LargeAfileNumberTest, AnAnswerReachesTheArchiveFileItNames) {
    // Precondition: the index stored the number whole. Cut to 32 bits it would be 1, the same as
    // the first job's archive file, and the test could not tell them apart.
    ASSERT_EQ(OrbinOfAfiles().count(kBigAfileNumber), 1u);
    WriteList({CandidateListHeader("default", "1"), ObjectCandidate("/d/plain", ObjectGuidOf("/d/plain")),
               ObjectCandidate("/e/big", ObjectGuidOf("/e/big"))});
    // Bit 8 marks 4294967297 as invalid, while archive file 1 gets 0. If the answer were matched
    // by its low 32 bits, /d/plain would be reported in place of /e/big.
    Utils::VelmarCallHelper::Instance(false)->QueueAnswer(kValidationClass, ValidationAnswer({{kBigAfileNumber, 8}}));
    const Outcome outcome = Send(Request(true));
    ASSERT_EQ(outcome.failure, "");
    const std::vector<std::string> lines = {kHeaderLine, Row("/e/big", 0, 0, "STUBNOTBACKEDUP")};
    EXPECT_EQ(ReadLines(), lines);
    EXPECT_EQ(outcome.countInFileQuery, 1);
    // The log must show the whole number as well, 4294967297 and not 1.
    EXPECT_TRUE(outcome.Logged("Invalid archive files ignored: [" + std::to_string(kBigAfileNumber) + " ]"));
}

}  // namespace
}  // namespace I2::StubbingRoad
