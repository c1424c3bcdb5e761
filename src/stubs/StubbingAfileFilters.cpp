/*
 * Works out two lists of archive files for a stubbing query: the valid ones and, among them, the
 * stub-eligible ones. Both start from the same local validity computation; if a check is asked
 * for, the eligible archive files are sent to the management server, whose result bits then take
 * ids out of one list or both. The lists hold local ids while the messages carry archive file and
 * orbin numbers, so the archive file table translates in both directions.
 */
#include "stubs/StubbingAfileFilters.h"

#include <cstdint>
#include <set>

#include "base/EvDebug.h"
#include "base/IdxUtils.h"
#include "core/BinGuidStr.h"
#include "core/ValidityParam.h"
#include "idxclient/VelmarCallHelper.h"
#include "indexdb/CommonView.h"
#include "indexdb/IndexTables.h"
#include "qualify/ValidityComputation.h"

namespace I2 {

namespace {

using Indexing::ArchFileInfoTrelis;
using Indexing::ArchFileValidateForStubbing;

// Result bits of the management server's answer for one archive file.
constexpr int64_t kFailsDrCheck = 1;
// The results are separate bits, so one archive file can have several: 6 means a failed redundancy
// check and an older cycle.
constexpr int64_t kFailsRedundancyCheck = 2;
constexpr int64_t kOlderCycle = 4;
constexpr int64_t kInvalid = 8;

// The archive files each reason took out, as numbers each followed by a blank.
struct IgnoredAfiles {
    // These strings feed the log only. One answer entry adds its number to dr or redundancy, not
    // to both, but may add it to olderCycle and invalid as well.
    std::string dr;
    std::string redundancy;
    std::string olderCycle;
    std::string invalid;
};

ValidityParam_t StubbingValidity(const databrowse::BrowseRequest& request) {
    ValidityParam_t validity;
    // The range is fully open, from 0 to the largest 64-bit value, so the cycle times of the
    // subclients below are the only times the request itself contributes.
    validity.fromTime = 0;
    validity.toTime = UINT64_MAX;
    validity.forRestore = true;
    validity.fifthFlag = true;
    const auto subclients = request.get(databrowse::BrowseRequest::kTarget)
                                .get(databrowse::IndexTargetInfo::kIndexTarget)
                                .get(databrowse::IndexTarget::kIndexDbInfo)
                                .get(databrowse::IndexDBInfo::kSubclients);
    for (auto subclient : subclients) {
        // The first entry of a GUID that repeats stays.
        validity.cycleTimes.emplace(BinGuidStr_t(std::string(subclient.get(databrowse::SubclientInfo::kGuid))),
                                    subclient.get(databrowse::SubclientInfo::kCycleTime));
    }
    return validity;
}

void LogMessage(EvDebug& logger, const char* caller, const KeskMessageBase& message, const char* failure,
                const char* format) {
    // The format must take exactly one string, the serialized text. A message that cannot be
    // serialized is logged and otherwise ignored, so logging cannot make the validation fail.
    std::string xml;
    if (message.serialize(xml, false) != 0) {
        logger.DebugLvl(-1, caller, "%s", failure);
        return;
    }
    logger.DebugLvl(4, caller, format, xml.c_str());
}

KeskError BuildValidationRequest(CommonView& common, const AfileFilter& stubEligible,
                                 ArchFileValidateForStubbing& validation) {
    // The set yields each id once and in ascending order, so no archive file is sent twice.
    std::set<uint64_t> ids;
    stubEligible.validAfiles.getValidIds(ids);
    ArchiveFileTable* afiles = common.GetArchiveFileTable();
    for (uint64_t id : ids) {
        ArchiveFileTableCursor* afile = afiles->SearchByAfileId(static_cast<uint32_t>(id), kCompareExact);
        // An eligible id without a row fails the whole request instead of being skipped, because
        // an archive file left out would stay eligible without having been checked.
        if (!afile->IsOK()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Afile id [%d] lookup failed in Archive file table",
                                           static_cast<int>(id));
        }
        auto entry = validation.edit(ArchFileValidateForStubbing::kArchFiles).add();
        entry.set(ArchFileInfoTrelis::kOrbinNumber, afile->GetOrbinNumber());
        entry.set(ArchFileInfoTrelis::kAfileNumber, static_cast<int64_t>(afile->GetAfileNumber()));
        // Flags go out as 0; the answer brings its result bits back in the same field.
        entry.set(ArchFileInfoTrelis::kFlags, 0);
    }
    return KeskError();
}

// Walks the answer and not the list that was sent, so an archive file the answer does not mention
// keeps its place in both lists. An error midway leaves the entries before it already applied to
// filters.
KeskError ApplyValidationAnswer(CommonView& common, const ArchFileValidateForStubbing& answer, bool drCheck,
                                bool redundancyCheck, StubbingAfileFilters& filters, IgnoredAfiles& ignored) {
    ArchiveFileTable* afiles = common.GetArchiveFileTable();
    for (auto entry : answer.get(ArchFileValidateForStubbing::kArchFiles)) {
        // The whole number, as the request sent it: cut to 32 bits, it would name another archive
        // file, which the answer would take out in place of the one it is about.
        const uint64_t number = static_cast<uint64_t>(entry.get(ArchFileInfoTrelis::kAfileNumber));
        const int64_t orbin = entry.get(ArchFileInfoTrelis::kOrbinNumber);
        const int64_t flags = entry.get(ArchFileInfoTrelis::kFlags);
        // An orbin number that does not fit 32 bits is treated as not found, since cutting it
        // could match a different archive file.
        ArchiveFileTableCursor* afile =
            Utils::FitsUint32(orbin) ? afiles->SearchByAfileOrbin(number, static_cast<uint32_t>(orbin), kCompareExact) : nullptr;
        if (afile == nullptr || !afile->IsOK()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Afile number [%llu] [%lld] lookup failed in Archive file table",
                                           static_cast<unsigned long long>(number), static_cast<long long>(orbin));
        }
        const uint32_t id = afile->GetAfileId();
        const std::string listed = std::to_string(number) + " ";
        // These two failures cost only the stub eligibility; the id stays in filters.valid. Each
        // counts only if its check was requested. With both bits set (flags 3) and both checks on,
        // the number is listed under DR alone; with only the redundancy check on, it is listed
        // there.
        if (drCheck && (flags & kFailsDrCheck) != 0) {
            filters.stubEligible.validAfiles.resetId(id);
            ignored.dr += listed;
        } else if (redundancyCheck && (flags & kFailsRedundancyCheck) != 0) {
            filters.stubEligible.validAfiles.resetId(id);
            ignored.redundancy += listed;
        }
        // This bit and the older-cycle bit apply whichever checks were requested, and they clear
        // the id from both lists. With flags 5 and the DR check on, the id first loses its
        // eligibility, then its validity too, and its number is listed under both reasons.
        if ((flags & kInvalid) != 0) {
            filters.stubEligible.validAfiles.resetId(id);
            filters.valid.validAfiles.resetId(id);
            ignored.invalid += listed;
        }
        if ((flags & kOlderCycle) != 0) {
            filters.stubEligible.validAfiles.resetId(id);
            filters.valid.validAfiles.resetId(id);
            ignored.olderCycle += listed;
        }
    }
    return KeskError();
}

void LogIgnored(EvDebug& logger, const char* caller, const IgnoredAfiles& ignored) {
    if (!ignored.dr.empty()) logger.DebugLvl(6, caller, "Archive files ignored for DR check: [%s]", ignored.dr.c_str());
    if (!ignored.redundancy.empty()) {
        logger.DebugLvl(6, caller, "Archive files ignored for Redundancy check: [%s]", ignored.redundancy.c_str());
    }
    if (!ignored.olderCycle.empty()) {
        logger.DebugLvl(6, caller, "Archive files ignored for Older Cycle check: [%s]", ignored.olderCycle.c_str());
    }
    if (!ignored.invalid.empty()) {
        logger.DebugLvl(6, caller, "Invalid archive files ignored: [%s]", ignored.invalid.c_str());
    }
}

// Asks the management server about every stub-eligible archive file and takes out what it answers.
KeskError ValidateWithManagementServer(CommonView& common, bool drCheck, bool redundancyCheck, EvDebug& logger,
                                       const char* caller, const std::string& dbGroup, StubbingAfileFilters& filters) {
    ArchFileValidateForStubbing validation;
    KeskError err = BuildValidationRequest(common, filters.stubEligible, validation);
    if (err.IsError()) return err.Push(IDX_HERE);
    // The message is turned into text only from debug level 4 up, the level at which LogMessage
    // writes it.
    if (logger.getDebugLevel() > 3) {
        LogMessage(logger, caller, validation, "Failed to serialize xml message GetAfilesQualifiedForStubbing Request.",
                   "Input of SP [%s]");
    }
    ArchFileValidateForStubbing answer;
    err = Utils::VelmarCallHelper::Instance(false)->request(validation, answer);
    // When the call fails, filters still holds the unchecked local result, so a caller must not
    // use it after an error.
    if (err.IsError()) {
        logger.DebugLvl(-1, caller, "Error while executing SP [ArchFileValidateForStubbing] for Db [%s]. Error [%s].",
                        dbGroup.c_str(), err.GetText().c_str());
        return err;
    }
    if (logger.getDebugLevel() > 3) {
        LogMessage(logger, caller, answer, "Failed to serialize xml message GetAfilesQualifiedForStubbing Response.",
                   "Output of SP [%s]");
    }
    IgnoredAfiles ignored;
    err = ApplyValidationAnswer(common, answer, drCheck, redundancyCheck, filters, ignored);
    if (err.IsError()) return err.Push(IDX_HERE);
    LogIgnored(logger, caller, ignored);
    return KeskError();
}

}  // namespace

KeskError ComputeStubbingAfileFilters(const databrowse::BrowseRequest& request, bool verifyArchive, CommonView& common,
                                      EvDebug& logger, const std::string& dbGroup, StubbingAfileFilters& filters) {
    const char* caller = logger.CallerName(__PRETTY_FUNCTION__);
    KeskError err = ValidityComputation::GetValidAfileList(&common, StubbingValidity(request), filters.stubEligible, {});
    if (err.IsError()) return err.Push(IDX_HERE);
    // The copy must come before the server's answer is applied. From then on, an id taken out of
    // valid is taken out of stubEligible too, but not the reverse, so the eligible list stays a
    // subset of the valid one.
    filters.valid = filters.stubEligible;
    logger.DebugLvl(4, caller, "Valid Afiles for stubbing query from [%lu] to [%lu] are [%s]", 0ul, UINT64_MAX,
                    filters.stubEligible.validAfiles.getValidIds(" ").c_str());

    const auto options = request.get(databrowse::BrowseRequest::kOptions);
    const bool redundancyCheck = options.get(databrowse::BrowseOptions::kRedundancy) != 0;
    const bool drCheck = options.get(databrowse::BrowseOptions::kDisasterRecovery) != 0;
    // With verifyArchive alone the server is still asked, but only its invalid and older-cycle
    // bits count. With none of the three set, no call is made and both lists stay equal.
    if (verifyArchive || redundancyCheck || drCheck) {
        err = ValidateWithManagementServer(common, drCheck, redundancyCheck, logger, caller, dbGroup, filters);
        if (err.IsError()) return err;
    }
    logger.DebugLvl(6, caller, "After redundancy, older cycle, invalid archive files and DR check, Valid Afiles are [%s]",
                    filters.stubEligible.validAfiles.getValidIds(" ").c_str());
    return KeskError();
}

}  // namespace I2
