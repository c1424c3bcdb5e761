// The criteria tested row by row and the narrowing of a result to the valid archive files.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "browse/QueryConverters.h"
#include "core/VersionFilters.h"
#include "indexdb/IndexTables.h"
#include "indexdb/ResultSet.h"
#include "messages/MessageClasses.h"
#include "support/BrowseTestSupport.h"
#include "support/IndexFixture.h"

namespace I2 {
namespace {

using databrowse::FilteredBrowseCriteriaValue;

// Builds one criterion. Values are text even for a numeric field, so an order key is passed as
// "101" and the code under test has to read the number out of it.
FilteredBrowseCriteriaValue Value(int64_t id, int64_t op, std::vector<std::string> values) {
    FilteredBrowseCriteriaValue value;
    value.set(FilteredBrowseCriteriaValue::kField, id);
    value.set(FilteredBrowseCriteriaValue::kDataOperator, op);
    value.edit(FilteredBrowseCriteriaValue::kValues) = std::move(values);
    return value;
}

// One row of the table: a criteria list, whose order matters, and the verdict expected for each
// version. The entries of passes are matched by position with the versions the test adds, so both
// must keep the same order and length.
struct RowCase {
    const char* name;
    std::vector<FilteredBrowseCriteriaValue> criteria;
    // Which of: a file with order key 100, a file with order key 101, a folder, a stub, a view link.
    std::vector<bool> passes;
};

// A criterion either settles the verdict at once or hands the version on to the next one; a
// version that reaches the end of the list passes. The two-criterion rows pin down which does
// which.
TEST(CriteriaTest, RowCriteriaDecideOrGoOn) {
    using namespace CriterionId;
    using namespace CriterionOperator;
    IdxTest::IndexFixture index;
    const uint32_t image = index.AddJob(1, 0x2, 50, 300);
    const uint32_t afile = index.AddAfile(1, image);
    // All but /f101 have order key 100, so an order key bound splits off that one version, while
    // the folder, stub and view link differ only in kind.
    const std::vector<uint64_t> versions = {
        index.AddVersion("/f100", image, afile, 100), index.AddVersion("/f101", image, afile, 101),
        index.AddVersion("/dir", image, afile, 100, 0, 0, {}, true),
        index.AddVersion("/stub", image, afile, 100, VersionFlags::kStub),
        index.AddVersion("/link", image, afile, 100, VersionFlags::kViewLink)};
    // The application points at the index's view without owning it, so the index must be declared
    // first and outlive it.
    IdxTest::FixtureApp app(index);

    // In "order key decides first", /f101 passes though it is no folder, so the second criterion
    // is never asked. In "file then order key", the folder is refused at once despite its key 100,
    // while /f101 matches as a file, goes on and fails 101 < 101.
    const RowCase cases[] = {
        {"empty list", {}, {true, true, true, true, true}},
        {"unknown id", {Value(30, kIs, {"x"})}, {true, true, true, true, true}},
        {"order key < 101", {Value(kOrderKey, kLess, {"101"})}, {true, false, true, true, true}},
        {"order key <= 100", {Value(kOrderKey, kLessOrEqual, {"100"})}, {true, false, true, true, true}},
        {"order key > 100", {Value(kOrderKey, kGreater, {"100"})}, {false, true, false, false, false}},
        {"order key >= 101", {Value(kOrderKey, kGreaterOrEqual, {"101abc"})}, {false, true, false, false, false}},
        {"order key, other operator", {Value(kOrderKey, kIs, {"100"})}, {false, false, false, false, false}},
        {"order key, no digits", {Value(kOrderKey, kGreater, {"abc"})}, {true, true, true, true, true}},
        {"order key decides first", {Value(kOrderKey, kGreater, {"100"}), Value(kItemKind, kIs, {"folder"})},
         {false, true, false, false, false}},
        {"stubbed", {Value(kStubbed, kIs, {})}, {false, false, false, true, false}},
        {"file", {Value(kItemKind, kIs, {"File"})}, {true, true, false, true, true}},
        {"folder", {Value(kItemKind, kIs, {"folder"})}, {false, false, true, false, false}},
        {"STUB is", {Value(kItemKind, kIs, {"STUB"}), Value(kItemKind, kIs, {"folder"})},
         {false, false, false, true, false}},
        {"stub is not", {Value(kItemKind, kIsNot, {"STUB"})}, {true, true, true, false, true}},
        {"viewlink", {Value(kItemKind, kIs, {"viewlink"})}, {false, false, false, false, true}},
        {"folder is not: ignored", {Value(kItemKind, kIsNot, {"folder"})}, {true, true, true, true, true}},
        {"file then order key", {Value(kItemKind, kIs, {"file"}), Value(kOrderKey, kLess, {"101"})},
         {true, false, false, true, true}},
    };
    for (const RowCase& c : cases) {
        // One modifiable copy serves the five versions of a row; the table itself stays as
        // written.
        std::vector<FilteredBrowseCriteriaValue> criteria = c.criteria;
        for (size_t i = 0; i < versions.size(); ++i) {
            // A failed lookup ends the test here, before the filter is given a cursor without a
            // row.
            VersionTableCursor* version = index.View().GetVersionTable()->SearchByVersionId(versions[i], kCompareExact);
            ASSERT_TRUE(version->IsOK());
            EXPECT_EQ(app.PassesQueryFilters(*version, criteria), c.passes[i]) << c.name << ", version " << i;
        }
    }
}

// Each archive file gets exactly one version, so the versions expected to remain follow directly
// from the archive file ids.
TEST(CriteriaTest, NarrowingKeepsTheVersionsOfTheValidArchiveFiles) {
    IdxTest::IndexFixture index;
    const uint32_t image = index.AddJob(1, 0x2, 50, 300);
    std::vector<uint32_t> afiles;
    for (int i = 0; i < 10; ++i) afiles.push_back(index.AddAfile(100 + i, image));
    ResultSet all;
    std::map<uint32_t, uint64_t> byAfile;
    for (uint32_t afile : afiles) {
        byAfile[afile] = index.AddVersion("/f" + std::to_string(afile), image, afile, 100);
        all.Add(byAfile[afile]);
    }
    IdxTest::FixtureApp app(index);
    databrowse::BrowseRequest request;

    struct Case {
        std::vector<uint32_t> valid;
        std::vector<uint32_t> kept;  // none: unchanged
    };
    // The two ids are not neighbours: afiles[7] lies between them and must drop out, which keeping
    // the whole range from a to b would miss.
    const uint32_t a = afiles[6], b = afiles[8];
    const Case cases[] = {
        {{a}, {a}},
        {{a, b}, {a, b}},
        {afiles, {}},  // not smaller: left as it was
        {{}, {}},      // no bitmap: every archive file is valid
    };
    for (const Case& c : cases) {
        VersionFilters_t filters;
        // Sized one past the last id so that this id fits too; this relies on the last archive
        // file added having the highest id. With no valid ids the bitmap is left untouched, which
        // is the "no bitmap" case.
        if (!c.valid.empty()) filters.afileFilter.validAfiles.reset(afiles.back() + 1);
        for (uint32_t afile : c.valid) filters.afileFilter.validAfiles.setId(afile);
        // The call narrows the set in place, so each case starts from a fresh copy of all.
        ResultSet result = all;
        ASSERT_TRUE(app.TryReduceFilteredResultSet(&index.View(), request, result, filters).IsSuccess());
        ResultSet expected;
        for (uint32_t afile : c.kept) expected.Add(byAfile[afile]);
        // An empty kept list stands for "unchanged", so this table cannot express a result
        // narrowed to nothing.
        EXPECT_EQ(result.Ids(), c.kept.empty() ? all.Ids() : expected.Ids()) << c.valid.size() << " valid";
    }
}

}  // namespace
}  // namespace I2
