/*
 * Pins down how GetBrowseRequestOpType picks one operation when a request carries several
 * competing signals. An OpCase describes the request and the already converted state in plain
 * values; BuildRequest turns the request part into a message, and the test fills the state from
 * the rest and compares the answer. Optional values keep an absent field apart from one set to
 * zero or to empty text. The cases follow the order of precedence, and many switch on lower-ranked
 * signals as well, so that two checks in the wrong order give a different result.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "results/BrowseInfo.h"
#include "support/MinimalFSApp.h"
#include "core/IdxFSApp.h"
#include "messages/databrowseMessages.h"

namespace I2 {
namespace {

using IdxTest::MinimalFSApp;

using databrowse::BrowseOptions;
using databrowse::BrowseRequest;
using OptionField = const KeskIntField<BrowseOptions>*;

// These constants point at the field descriptors themselves, so a case can name an option as a map
// key and BuildRequest can dereference the key to set that field.
constexpr OptionField kVolume = &BrowseOptions::kVolume;
constexpr OptionField kLive = &BrowseOptions::kLive;
constexpr OptionField kExtent = &BrowseOptions::kExtent;
constexpr OptionField kFind = &BrowseOptions::kFind;
constexpr OptionField kStubbing = &BrowseOptions::kStubbing;
constexpr OptionField kReferenceCopy = &BrowseOptions::kReferenceCopy;
constexpr OptionField kSynthFull = &BrowseOptions::kSynthFull;
constexpr OptionField kViewPaths = &BrowseOptions::kViewPathTranslation;
// The alias follows the role the option plays in these cases, which differs from the name of the
// field: with a first query of kind 5 it selects the alternative stubbing operation.
constexpr OptionField kSecondStubbing = &BrowseOptions::kVerifyArchive;
constexpr OptionField kFiltered = &BrowseOptions::kFiltered;

// Describes the one path entry that each built request carries.
struct FirstPath {
    std::string path;
    std::optional<std::string> guid;  // the GUID section is left unset when empty
};

// One row of the precedence table: the inputs that may influence the choice, and the operation
// they must lead to.
struct OpCase {
    const char* name;
    // nullopt leaves the code out of the request, which is a different input from code 0, although
    // both browse when nothing else decides.
    std::optional<int64_t> opCode;
    // A map allows one value per option. It iterates in pointer order, so a case cannot depend on
    // the order in which its options are set.
    std::map<OptionField, int64_t> options;  // set, with their value (0 included)
    // Unlike the options, 0 here means that the flag is not written at all, so no case covers a
    // flag explicitly set to 0.
    int64_t restoreFlag;
    // Kind of the single query to add; nullopt adds no query.
    std::optional<int64_t> firstQueryKind;
    FirstPath firstPath;
    // This goes into browse_info_t and not into the request, so a case can have a converted query
    // while the request itself holds none.
    std::string convertedQuery;  // the state's query text
    bool convertedCriteria;      // the state holds one filter criterion
    BROWSE_REQ_OPTYPE expected;
};

// Writes only what the case asks for, because editing a section may be enough to make it present.
// The path entry is the exception: one is added every time, even with empty text.
databrowse::BrowseRequest BuildRequest(const OpCase& c) {
    BrowseRequest request;
    if (c.opCode) request.set(BrowseRequest::kOpType, *c.opCode);
    // With no options in the case, the options section is left untouched rather than created
    // empty.
    if (!c.options.empty()) {
        BrowseOptions::Ref options = request.edit(BrowseRequest::kOptions);
        for (const auto& [option, value] : c.options) options.set(*option, value);
    }
    if (c.restoreFlag != 0) {
        request.edit(BrowseRequest::kTarget)
            .edit(databrowse::IndexTargetInfo::kIndexTarget)
            .edit(databrowse::IndexTarget::kFlags)
            .set(databrowse::RequestMode::kRestore, c.restoreFlag);
    }
    // Sets just the kind, so a query of kind 5 has no criteria that could influence the result.
    if (c.firstQueryKind) request.edit(BrowseRequest::kQueries).add().set(databrowse::Query::kKind, *c.firstQueryKind);
    databrowse::BrowsePath::Ref path = request.edit(BrowseRequest::kPaths).add();
    path.set(databrowse::BrowsePath::kPath, c.firstPath.path);
    // Tests whether a GUID was given, not whether it has text: an empty string still creates the
    // details section, which the case Code1GuidSectionWithEmptyGuidFinds needs.
    if (c.firstPath.guid) {
        path.edit(databrowse::BrowsePath::kDetails).set(databrowse::BrowsePathDetails::kGuid, *c.firstPath.guid);
    }
    return request;
}

class BrowseOpTypeTest : public ::testing::TestWithParam<OpCase> {};

TEST_P(BrowseOpTypeTest, MapsTheRequestAndConvertedStateToOneOperation) {
    const OpCase& c = GetParam();
    databrowse::BrowseRequest request = BuildRequest(c);
    // Taken before the call, as the request is handed over as a modifiable object and is compared
    // with this copy afterwards.
    const databrowse::BrowseRequest before = request;
    browse_info_t state;
    state.queryText = c.convertedQuery;
    // One default-constructed criterion is enough, since the cases tell only an empty list from a
    // filled one.
    if (c.convertedCriteria) state.criteriaValues.emplace_back();
    MinimalFSApp app;
    // The state must be filled before this call, because the late rules read it: code 27 with no
    // options gives a no-op on an empty state, but a filtered browse once the query text is "q".
    EXPECT_EQ(app.GetBrowseRequestOpType(request, state), c.expected);
    // Choosing the operation must leave the request as it was, so a mapping that returns the right
    // answer still fails here if it edits the message.
    EXPECT_TRUE(request == before) << "the mapping changed the request";
}

// The usual path for cases in which the path plays no part: it has text and no GUID, so it cannot
// lead to a lookup by GUID.
const FirstPath kPlainPath{"/home", std::nullopt};
// Empty path text together with a GUID is the combination that turns code 1 into a lookup by GUID;
// with "/home" beside the same GUID it stays a find.
const FirstPath kGuidPath{"", std::string("0123456789ABCDEF0123456789ABCDEF")};

// The leading numbers in the groups below give the rank of each rule, and the first rule that
// applies wins. Take code 1 with kGuidPath: restore flag 1 gives a restore, while flag 0 lets the
// path decide and gives a find by GUID. When a rule is added or moved, add a case that also sets
// the signals ranked just below it, as Code12BeatsLive does with kLive. The case names become test
// name suffixes, so keep them unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Precedence, BrowseOpTypeTest,
    ::testing::Values(
        // 1: find option with code 0 beats everything else.
        OpCase{"FindWithCodeZeroWinsOverAll", 0, {{kFind, 1}, {kLive, 1}, {kViewPaths, 1}, {kFiltered, 1}}, 1,
               std::nullopt, kPlainPath, "", false, BROWSE_OP_FIND},
        OpCase{"FindOptionWithCodeTwoDoesNotDecide", 2, {{kFind, 1}}, 0, std::nullopt, kPlainPath, "", false,
               BROWSE_OP_ALL_VERSIONS},
        // 2, 3: live update and all versions by code, whatever else the request says.
        OpCase{"Code7LiveUpdate", 7, {{kViewPaths, 1}, {kLive, 1}}, 1, 5, kPlainPath, "q", true,
               BROWSE_OP_LIVE_UPDATE},
        OpCase{"Code13LiveUpdate", 13, {{kReferenceCopy, 1}}, 1, std::nullopt, kPlainPath, "", false,
               BROWSE_OP_LIVE_UPDATE},
        OpCase{"Code18LiveUpdate", 18, {{kFiltered, 1}}, 0, std::nullopt, kPlainPath, "", false,
               BROWSE_OP_LIVE_UPDATE},
        OpCase{"Code6AllVersionsAlt", 6, {{kViewPaths, 1}, {kLive, 1}, {kVolume, 1}}, 1, 5, kPlainPath, "q", false,
               BROWSE_OP_ALL_VERSIONS_ALT},
        // 4-7: view-path translation beats codes 11, 12 and 21, which beat live, extent, volume.
        OpCase{"ViewPathsBeatCode12", 12, {{kViewPaths, 1}}, 0, std::nullopt, kPlainPath, "", false,
               BROWSE_OP_TRANSLATE_VIEW_PATHS},
        OpCase{"ViewPathsBeatCode3", 3, {{kViewPaths, 1}, {kVolume, 1}}, 1, std::nullopt, kPlainPath, "", false,
               BROWSE_OP_TRANSLATE_VIEW_PATHS},
        OpCase{"Code12BeatsLive", 12, {{kLive, 1}}, 0, std::nullopt, kPlainPath, "", false,
               BROWSE_OP_TRANSLATE_LONG_PATHS},
        OpCase{"Code11BeatsExtent", 11, {{kExtent, 1}}, 0, std::nullopt, kPlainPath, "", false,
               BROWSE_OP_GENERATE_INDEX_LOGS},
        OpCase{"Code21BeatsVolume", 21, {{kVolume, 1}}, 1, std::nullopt, kPlainPath, "", false,
               BROWSE_OP_FETCH_EXTENT_BITMAP},
        // 8-10: live beats extent beats volume; a set option of 0 does not decide.
        OpCase{"LiveWithRestoreFlag", 0, {{kLive, 1}, {kExtent, 1}, {kVolume, 1}}, 1, std::nullopt, kPlainPath, "",
               false, BROWSE_OP_LIVE_RESTORE},
        OpCase{"LiveWithoutRestoreFlag", 0, {{kLive, 1}, {kExtent, 1}}, 0, std::nullopt, kPlainPath, "", false,
               BROWSE_OP_LIVE_BROWSE},
        OpCase{"LiveSetToZeroDoesNotDecide", 0, {{kLive, 0}}, 0, std::nullopt, kPlainPath, "", false,
               BROWSE_OP_BROWSE},
        OpCase{"ExtentBeatsVolume", 0, {{kExtent, 1}, {kVolume, 1}}, 0, std::nullopt, kPlainPath, "", false,
               BROWSE_OP_EXTENT_BROWSE},
        OpCase{"VolumeWithCode3ListsMedia", 3, {{kVolume, 1}}, 1, std::nullopt, kPlainPath, "", false,
               BROWSE_OP_LIST_MEDIA},
        OpCase{"VolumeWithRestoreFlag", 1, {{kVolume, 1}}, 1, std::nullopt, kPlainPath, "", false,
               BROWSE_OP_VOLUME_TAPZO_RESTORE},
        OpCase{"VolumeAlone", 0, {{kVolume, 1}}, 0, std::nullopt, kPlainPath, "", false, BROWSE_OP_VOLUME_BROWSE},
        // 11, 12: reference copy, then code 3 with or without the restore flag.
        OpCase{"ReferenceCopyBeatsCode3", 3, {{kReferenceCopy, 1}}, 0, std::nullopt, kPlainPath, "", false,
               BROWSE_OP_REFERENCE_COPY},
        OpCase{"Code3ListsMedia", 3, {}, 1, std::nullopt, kPlainPath, "q", true, BROWSE_OP_LIST_MEDIA},
        // 13: a first query of kind 5 decides only with a stubbing option.
        OpCase{"StubbingQuery", 1, {{kStubbing, 1}, {kSecondStubbing, 1}}, 1, 5, kPlainPath, "", false,
               BROWSE_OP_STUBBING_CANDIDATES},
        OpCase{"SecondStubbingQuery", 1, {{kSecondStubbing, 1}}, 0, 5, kPlainPath, "", false,
               BROWSE_OP_STUBBING_CANDIDATES_ALT},
        OpCase{"KindFiveWithoutStubbingGoesOnToFind", 1, {}, 0, 5, kPlainPath, "", false, BROWSE_OP_FIND},
        OpCase{"KindFiveWithoutStubbingGoesOnToRestore", 0, {}, 1, 5, kPlainPath, "", false, BROWSE_OP_RESTORE},
        OpCase{"KindFiveWithoutStubbingGoesOnToFilteredBrowse", 0, {{kFiltered, 1}}, 0, 5, kPlainPath, "", false,
               BROWSE_OP_FILTERED_BROWSE},
        OpCase{"StubbingOptionWithAnotherQueryKind", 0, {{kStubbing, 1}}, 0, 0, kPlainPath, "", false,
               BROWSE_OP_BROWSE},
        // 14: codes 1 and 2.
        OpCase{"Code2WithRestoreFlagIgnoresSynthFull", 2, {{kSynthFull, 1}}, 1, std::nullopt, kPlainPath, "", false,
               BROWSE_OP_RESTORE_ALL_VERSIONS},
        OpCase{"Code1WithRestoreFlagAndSynthFull", 1, {{kSynthFull, 1}}, 1, std::nullopt, kPlainPath, "", false,
               BROWSE_OP_SYNTHETIC_FULL},
        OpCase{"Code1WithRestoreFlag", 1, {}, 1, std::nullopt, kGuidPath, "", false, BROWSE_OP_RESTORE},
        OpCase{"Code2AllVersions", 2, {{kFiltered, 1}}, 0, std::nullopt, kPlainPath, "", false,
               BROWSE_OP_ALL_VERSIONS},
        OpCase{"Code1GuidPathFindsByGuid", 1, {}, 0, std::nullopt, kGuidPath, "q", false, BROWSE_OP_FIND_BY_GUID},
        OpCase{"Code1GuidSectionWithEmptyGuidFinds", 1, {}, 0, std::nullopt, FirstPath{"", std::string()}, "",
               false, BROWSE_OP_FIND},
        OpCase{"Code1GuidWithAPathFinds", 1, {}, 0, std::nullopt,
               FirstPath{"/home", std::string("0123456789ABCDEF0123456789ABCDEF")}, "", false, BROWSE_OP_FIND},
        OpCase{"Code1EmptyPathWithoutGuidSectionFinds", 1, {}, 0, std::nullopt, FirstPath{"", std::nullopt}, "",
               false, BROWSE_OP_FIND},
        // 15-17: filtered browse, then the converted query decides.
        OpCase{"FilteredOption", 0, {{kFiltered, 1}}, 1, std::nullopt, kPlainPath, "", false,
               BROWSE_OP_FILTERED_BROWSE},
        OpCase{"FilteredSetToZeroDoesNotDecide", 0, {{kFiltered, 0}}, 0, std::nullopt, kPlainPath, "", false,
               BROWSE_OP_BROWSE},
        OpCase{"Code27Noop", 27, {}, 0, std::nullopt, kPlainPath, "", false, BROWSE_OP_NOOP},
        OpCase{"Code27WithConvertedQuery", 27, {}, 0, std::nullopt, kPlainPath, "q", false,
               BROWSE_OP_FILTERED_BROWSE},
        OpCase{"Code27WithConvertedCriteria", 27, {}, 1, std::nullopt, kPlainPath, "", true,
               BROWSE_OP_FILTERED_BROWSE},
        OpCase{"Code27WithRestoreFlag", 27, {}, 1, std::nullopt, kPlainPath, "", false, BROWSE_OP_RESTORE},
        OpCase{"Code27WithRestoreFlagAndSynthFull", 27, {{kSynthFull, 1}}, 1, std::nullopt, kPlainPath, "", false,
               BROWSE_OP_SYNTHETIC_FULL},
        OpCase{"NoCodeNoOptionsBrowses", std::nullopt, {}, 0, std::nullopt, kPlainPath, "", false,
               BROWSE_OP_BROWSE},
        OpCase{"UnknownCodeBrowses", 99, {}, 0, std::nullopt, kPlainPath, "", false, BROWSE_OP_BROWSE}),
    [](const ::testing::TestParamInfo<OpCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace I2
