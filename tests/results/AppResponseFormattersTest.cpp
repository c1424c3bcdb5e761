// The guest-file formatter (machine names put in front of item paths) and the mail-server
// formatter (an item sized by its version chain), over an index built by playback.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/VersionFilters.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "results/AppResponseFormatters.h"
#include "support/PlayedIndex.h"
#include "support/PlayedIndexSuite.h"

namespace I2 {
namespace {

using databrowse::BrowseData;
using databrowse::BrowseRequest;
using IdxTest::PlayedJob;

// In these tests type 18 gives the machine name and type 17 the display name; type 5 is there to
// be ignored.
struct Flag {
    int64_t key;
    std::string value;
};

// A request on view with these additional flags.
BrowseRequest GuestFileRequest(const std::vector<Flag>& flags, const std::string& view = "VSAFILEVIEW") {
    BrowseRequest request;
    // The edit handles write through to request: nothing is set back afterwards, yet the returned
    // request carries the view and the flags.
    auto advanced = request.edit(BrowseRequest::kAdvancedConfig);
    advanced.set(databrowse::BrowseAdvancedConfig::kView, view);
    auto list = advanced.edit(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                    .edit(databrowse::BrowseAdvancedSettings::kJobSelection)
                    .edit(databrowse::BrowseJobSelection::kAdditionalFlags);
    // Order matters for a repeated key: with 18 given as vm1 and then vm2, vm2 is the name the
    // formatter reports.
    for (const Flag& flag : flags) {
        auto added = list.add();
        added.set(databrowse::AdditionalFlag::kFlagType, flag.key);
        added.set(databrowse::AdditionalFlag::kValue, flag.value);
    }
    return request;
}

TEST(VsaVmAppResponseFormatterTest, MachineNamesComeFromTheGuestFileViewsFlags) {
    struct Case {
        const char* name;
        BrowseRequest request;
        std::string machine;
        std::string display;
    };
    const std::vector<Case> cases = {
        {"both", GuestFileRequest({{18, "vm1"}, {17, "My VM"}}), "vm1", "My VM"},
        {"later flag wins, others ignored", GuestFileRequest({{18, "vm1"}, {5, "x"}, {18, "vm2"}}), "vm2", ""},
        {"other view", GuestFileRequest({{18, "vm1"}, {17, "My VM"}}, "default"), "", ""},
        {"no advanced config", BrowseRequest(), "", ""},
    };
    VersionFilters_t filters;
    // Taken by value so that &c.request points to a non-const request, and to one that outlives
    // the formatter built on it.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        VsaVmAppResponseFormatter formatter('\\', filters, &c.request);
        EXPECT_EQ(formatter.GetMachineName(), c.machine);
        EXPECT_EQ(formatter.GetMachineDisplayName(), c.display);
    }
}

TEST(VsaVmAppResponseFormatterTest, PathsArePutUnderTheMachineOnce) {
    struct Case {
        const char* name;
        std::string machine;
        std::string display;
        std::string path;
        std::string displayPath;
        std::string wantPath;
        std::string wantDisplayPath;
    };
    // A path gains a backslash, the name and one separator, whether or not it began with one: both
    // \C\x.txt and C\x.txt become \vm1\C\x.txt. An unset display path is built from the unprefixed
    // path, giving \My VM\C\x.txt, but only if there is a display name. Without a machine name
    // neither path is touched, even when a display name was sent.
    const Case cases[] = {
        {"both prefixed", "vm1", "My VM", "\\C\\x.txt", "", "\\vm1\\C\\x.txt", "\\My VM\\C\\x.txt"},
        {"no leading separator", "vm1", "", "C\\x.txt", "", "\\vm1\\C\\x.txt", ""},
        {"already under the machine", "vm1", "", "\\vm1\\C\\x.txt", "", "\\vm1\\C\\x.txt", ""},
        // The prefix test is a text test: vm10 begins with vm1.
        {"under a longer machine name", "vm1", "", "\\vm10\\a", "", "\\vm10\\a", ""},
        {"display path kept when prefixed", "vm1", "My VM", "\\C\\x", "\\My VM\\C\\x", "\\vm1\\C\\x", "\\My VM\\C\\x"},
        {"display path prefixed", "vm1", "My VM", "\\C\\x", "D\\x", "\\vm1\\C\\x", "\\My VM\\D\\x"},
        {"no machine name", "", "My VM", "\\C\\x.txt", "", "\\C\\x.txt", ""},
    };
    VersionFilters_t filters;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Flag> flags;
        // An empty name sends no flag at all, so these cases cover a missing flag and not one with
        // an empty value.
        if (!c.machine.empty()) flags.push_back({18, c.machine});
        if (!c.display.empty()) flags.push_back({17, c.display});
        BrowseRequest request = GuestFileRequest(flags);
        VsaVmAppResponseFormatter formatter('\\', filters, &request);
        BrowseData item;
        item.set(BrowseData::kPath, c.path);
        if (!c.displayPath.empty()) item.set(BrowseData::kDisplayPath, c.displayPath);
        formatter.updatePathIfNeeded(item);
        EXPECT_EQ(item.get(BrowseData::kPath), c.wantPath);
        EXPECT_EQ(item.get(BrowseData::kDisplayPath), c.wantDisplayPath);
        // A second pass changes nothing.
        formatter.updatePathIfNeeded(item);
        EXPECT_EQ(item.get(BrowseData::kPath), c.wantPath);
        EXPECT_EQ(item.get(BrowseData::kDisplayPath), c.wantDisplayPath);
    }
}

// ---------------------------------------------------------------- over a played index

constexpr int64_t kBaseTime = 1700000000;
// SetUp accepts only the archive file ids found on the four versions, so a row rewritten to this
// id falls outside the valid ones.
constexpr uint32_t kInvalidAfile = 9999;

// /m.eml backed up by four jobs, 100, 200, 300 and 400 bytes, oldest first.
PlayedJob MailJob(uint64_t jobId) {
    PlayedJob job;
    job.jobId = jobId;
    job.backupType = jobId == 1 ? 0x2 : 0x4;
    // Each job is an hour later and 100 bytes larger than the one before: job 3 runs at 1700010800
    // with 300 bytes. A size therefore tells which version it came from. The 7 bytes of /other.txt
    // would show in any sum that strayed into it, as the sums expected for /m.eml are multiples of
    // 100.
    job.backupTime = kBaseTime + static_cast<int64_t>(jobId) * 3600;
    job.items = {IdxTest::FileItem("/m.eml", static_cast<int64_t>(jobId) * 100), IdxTest::FileItem("/other.txt", 7)};
    return job;
}

// The index is played once and shared by the suite, while the version lists and filters are
// rebuilt for each test. Tests rewrite rows of the shared index, so TearDown has to undo those
// edits before the next test runs.
class AppFormattersOverIndexTest : public IdxTest::PlayedIndexSuite {
protected:
    static void SetUpTestSuite() {
        PlaySuiteIndex(29, "app-formatters", {MailJob(1), MailJob(2), MailJob(3), MailJob(4)});
        s_index->ChangeInPlace();  // the tests cut version chains in place
    }

    void SetUp() override {
        PlayedIndexSuite::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so the failure has
        // to be checked before m_view is used.
        if (HasFatalFailure()) return;
        // The versions of /m.eml, newest first, with their archive files all valid.
        VersionTable* table = m_view->GetVersionTable();
        std::unique_ptr<VersionTableCursor> walk = table->NewCursor();
        // The largest possible second key with a search downwards lands on the newest version of
        // the node; stepping on then reaches the older ones.
        table->Search(*walk, VersionTable::kByNodeOrderBy, {m_view->PathExists("/m.eml"), uint64_t{~0ull}}, kCompareNextDown);
        const uint32_t node = walk->GetNodeId();
        // The node check ends the walk at the last version of /m.eml, as the table goes on with
        // other nodes.
        for (; walk->IsOK() && walk->GetNodeId() == node; ++*walk) {
            m_versions.push_back(walk->GetVersionId());
            m_afiles.push_back(walk->GetAfileId());
            m_filters.afileFilter.validAfiles.setId(walk->GetAfileId());
        }
        ASSERT_EQ(m_versions.size(), 4u);
    }
    void TearDown() override {
        // Puts back both fields that SetRow writes, for each version of /m.eml. Rows of other
        // items are not restored, so tests must leave them alone.
        for (size_t i = 0; i < m_versions.size(); ++i) SetRow(m_versions[i], 0, m_afiles[i]);
        m_view->setComponentViewId(m_view->getComponentId(), m_viewId);
    }

    // The setters change the cursor's copy of the row; only UpdateRecord stores it. A failed
    // assertion here ends this helper, not the test that called it.
    void SetRow(uint64_t versionId, uint16_t idxFlags, uint32_t afile) {
        VersionTableCursor* row = m_view->GetVersionTable()->SearchByVersionId(versionId, kCompareExact);
        ASSERT_TRUE(row->IsOK());
        row->SetIdxFlags(idxFlags);
        row->SetAfileId(afile);
        ASSERT_EQ(row->UpdateRecord(), 0);
    }
    // Keeps the version's own archive file. The id must be one of m_versions, since its position
    // there selects the entry of m_afiles.
    void SetIdxFlags(uint64_t versionId, uint16_t flags) {
        const auto at = std::find(m_versions.begin(), m_versions.end(), versionId) - m_versions.begin();
        SetRow(versionId, flags, m_afiles[at]);
    }
    VersionTableCursor& Version(size_t newestFirst) {
        return *m_view->GetVersionTable()->SearchByVersionId(m_versions[newestFirst], kCompareExact);
    }

    std::string m_viewId = "default";
    VersionFilters_t m_filters;
    BrowseRequest m_request;
    std::vector<uint64_t> m_versions;  // newest first: 400, 300, 200, 100 bytes
    std::vector<uint32_t> m_afiles;
};

TEST_F(AppFormattersOverIndexTest, AGuestFileFormedByVersionIdIsPrefixedOnce) {
    FSAppResponseFormatter plain('/', m_filters, &m_request);
    BrowseData base;
    ASSERT_TRUE(plain.FormResponseItem(m_view, m_versions[0], base).IsSuccess());
    const std::string basePath = base.get(BrowseData::kPath);
    ASSERT_EQ(basePath, "/m.eml");

    BrowseRequest request = GuestFileRequest({{18, "vm1"}, {17, "My VM"}});
    VsaVmAppResponseFormatter formatter('/', m_filters, &request);
    BrowseData byId;
    ASSERT_TRUE(formatter.FormResponseItem(m_view, m_versions[0], byId).IsSuccess());
    // The prefix is written with backslashes although the formatter's separator is '/', and the
    // slash that starts /m.eml is kept behind it.
    EXPECT_EQ(byId.get(BrowseData::kPath), "\\vm1\\/m.eml");
    BrowseData byCursor;
    ASSERT_TRUE(formatter.FormResponseItem(m_view, Version(0), byCursor).IsSuccess());
    EXPECT_EQ(byCursor.get(BrowseData::kPath), byId.get(BrowseData::kPath));
    EXPECT_EQ(byCursor.get(BrowseData::kDisplayPath), byId.get(BrowseData::kDisplayPath));
    EXPECT_EQ(byId.get(BrowseData::kDisplayPath).rfind("\\My VM\\", 0), 0u) << byId.get(BrowseData::kDisplayPath);

    // A failing base item is not rewritten.
    BrowseData missing;
    // No version has this id. The path stays unset instead of becoming a bare machine prefix.
    EXPECT_EQ(formatter.FormResponseItem(m_view, 999999, missing).GetErrNo(), 1001);
    EXPECT_FALSE(missing.has(BrowseData::kPath));
}

TEST_F(AppFormattersOverIndexTest, AMailItemIsSizedByItsVersionChain) {
    struct Case {
        const char* name;
        std::vector<uint16_t> idxFlags;  // newest first
        std::vector<bool> invalid;       // newest first: no usable location
        size_t from;                     // the version the item is formed for
        int64_t size;
    };
    constexpr uint16_t kStop = VersionFlags::kIdxSizeWalkStop;
    // The size is that of the version formed plus each older one with a usable location, up to and
    // including the first usable stop. A stop on the third gives 400 + 300 + 200 = 900; with the
    // second invalid it is 400 + 200 = 600. If the third is itself invalid, its stop is not seen
    // and the walk goes on: 400 + 300 + 100 = 800.
    const Case cases[] = {
        {"stop at the oldest", {0, 0, 0, kStop}, {}, 0, 1000},
        {"stop in the middle, included", {0, 0, kStop, 0}, {}, 0, 900},
        // The walk ends with the node's versions: other items' versions are not counted.
        {"no stop: to the chain's end", {0, 0, 0, 0}, {}, 0, 1000},
        {"own stop keeps the base size", {kStop, 0, 0, kStop}, {}, 0, 400},
        {"invalid versions add nothing", {0, 0, kStop, 0}, {false, true}, 0, 600},
        {"an invalid stop does not stop", {0, 0, kStop, 0}, {false, false, true}, 0, 800},
        {"from an older version", {0, 0, 0, kStop}, {}, 1, 600},
    };
    ExchangeDBAppResponseFormatter formatter('/', m_filters, &m_request);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All four rows are written for every case, so no flag or archive file is left over from
        // the case before.
        for (size_t i = 0; i < m_versions.size(); ++i) {
            // A version whose archive file is outside the valid ones has no usable location.
            const bool invalid = i < c.invalid.size() && c.invalid[i];
            SetRow(m_versions[i], c.idxFlags[i], invalid ? kInvalidAfile : m_afiles[i]);
        }
        VersionTableCursor& cursor = Version(c.from);
        BrowseData item;
        KeskError err = formatter.FormResponseItem(m_view, cursor, item);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_EQ(item.get(BrowseData::kSize), c.size);
        // The cursor is back on its version.
        ASSERT_TRUE(cursor.IsOK());
        EXPECT_EQ(cursor.GetVersionId(), m_versions[c.from]);
    }
}

TEST_F(AppFormattersOverIndexTest, AMailItemOfAnotherViewKeepsTheBaseSize) {
    // Recorded first because TearDown sets the view back to m_viewId after the change below.
    m_viewId = m_view->getViewId();
    ASSERT_EQ(m_viewId, "default");
    SetIdxFlags(m_versions[3], VersionFlags::kIdxSizeWalkStop);
    ExchangeDBAppResponseFormatter formatter('/', m_filters, &m_request);
    BrowseData inDefault;
    ASSERT_TRUE(formatter.FormResponseItem(m_view, m_versions[0], inDefault).IsSuccess());
    EXPECT_EQ(inDefault.get(BrowseData::kSize), 1000);

    // The rows are unchanged; only the view id differs, and that alone turns 1000 back into the
    // version's own 400.
    m_view->setComponentViewId(m_view->getComponentId(), "[System State]");
    BrowseData elsewhere;
    ASSERT_TRUE(formatter.FormResponseItem(m_view, m_versions[0], elsewhere).IsSuccess());
    EXPECT_EQ(elsewhere.get(BrowseData::kSize), 400);
}

}  // namespace
}  // namespace I2
