// IdxFSApp: the stubbing-candidate filter. A client about to replace files by stubs sends the list
// of its candidates; each is looked up in the index against the archive files that may back a stub,
// and the answers (a stub-collect file, or in verify-archive mode the report of the candidates not
// safely archived) go back to the client. The list and the answer live in a session directory of
// the client's index temporary folder only while the request runs; the index is only read.
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include "base/CStopWatch.h"
#include "base/IdxFileUtils.h"
#include "base/IdxUtils.h"
#include "base/KeskPath.h"
#include "base/ScopeExit.h"
#include "core/IdxFSApp.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/BrowseResponseHandler.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "messages/KeskMessageBaseFileHandler.h"
#include "messages/MessageClasses.h"
#include "qualify/VersionLocations.h"
#include "stubs/StubbingAfileFilters.h"
#include "stubs/VerifyArchiveReport.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;
using databrowse::StubCandidate;
using databrowse::StubCandidateListHeader;

constexpr double kProgressIntervalSeconds = 60.0;
// The marks a stub version's flags carry, cleared when the stub stands for its data.
constexpr uint32_t kStubVersionMarks = VersionFlags::kStubMarks | VersionFlags::kTroxGuid;

// What the request names: the client's folders and files, the session, the mode.
struct CandidateRequest {
    std::string candidateDir;
    std::string candidateFileName;
    std::string answerDir;
    std::string answerFileName;
    std::string clientName;
    std::string sessionId;
    bool verifyArchive = false;
};

CandidateRequest ReadCandidateRequest(const BrowseRequest& request) {
    CandidateRequest names;
    const auto queries = request.get(BrowseRequest::kQueries);
    if (!queries.empty()) {
        const auto stubParam = queries[0].get(databrowse::Query::kStubParam);
        names.candidateDir = stubParam.get(databrowse::StubCandidateParam::kCandidateDir);
        names.candidateFileName = stubParam.get(databrowse::StubCandidateParam::kCandidateFile);
    }
    const auto jobSelection = request.get(BrowseRequest::kAdvancedConfig)
                                  .get(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                                  .get(databrowse::BrowseAdvancedSettings::kJobSelection);
    names.answerDir = jobSelection.get(databrowse::BrowseJobSelection::kAnswerDir);
    names.answerFileName = jobSelection.get(databrowse::BrowseJobSelection::kAnswerFile);
    names.clientName = request.get(BrowseRequest::kClient).get(KeskEntities::ClientEntity::kClientName);
    names.sessionId = request.get(BrowseRequest::kSession).get(databrowse::BrowseSession::kSid);
    names.verifyArchive = request.get(BrowseRequest::kOptions).get(databrowse::BrowseOptions::kVerifyArchive) != 0;
    return names;
}

// The session id and the two file names become paths that are written and removed: each must name
// one entry of the folder it is appended to, on this server and on a client of either kind.
KeskError CheckPlainName(const char* what, const std::string& name) {
    if (!KeskPath::IsPlainName(name) || name.find('\\') != std::string::npos) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid %s [%s]", what, name.c_str());
    }
    return KeskError();
}

KeskError CheckCandidateRequest(const CandidateRequest& names) {
    KeskError err = CheckPlainName("session id", names.sessionId);
    if (err.IsSuccess()) err = CheckPlainName("candidate file name", names.candidateFileName);
    if (err.IsSuccess()) err = CheckPlainName("answer file name", names.answerFileName);
    // Checked again by each copy; here so that a refused request touches no file at all.
    if (err.IsSuccess()) err = BrowseResponseHandler::CheckRequesterFolder(names.candidateDir);
    if (err.IsSuccess()) err = BrowseResponseHandler::CheckRequesterFolder(names.answerDir);
    return err;
}

// The 16 bytes of a GUID text; false (logged) when the text is not 32 hexadecimal characters.
bool GuidBytesOf(const std::string& text, EvDebug& logger, const char* caller, std::string& bytes) {
    if (text.empty()) return false;
    bytes.assign(BinGuidStr_t::kSize, '\0');
    if (Utils::md5_str_to_bytes(text.c_str(), reinterpret_cast<unsigned char*>(bytes.data()))) return true;
    logger.DebugLvl(1, caller, "Ignoring GUID [%s] of a stub candidate: not a GUID text", text.c_str());
    return false;
}

std::vector<FSView*> OpenFsViews(IdxFSApp& app) {
    std::vector<FSView*> views;
    for (const auto& [key, dbView] : app.GetOpenDbViews()) {
        FSView* view = SafeCastDbView<FSView>(dbView, kDbViewFS);
        if (view != nullptr) views.push_back(view);
    }
    return views;
}

// What the index holds for one candidate.
struct CandidateLookup {
    VersionTable unattached;  // only lends the cursor its kind: each search moves it to a view's table
    VersionTableCursor version{&unattached};
    FSView* view = nullptr;
    bool hasSuitableDataVersion = false;
    bool hasValidLocation = false;
    bool versionFound = false;
};

void LookUpVersionGuid(IdxFSApp& app, const std::string& guidBytes, const StubbingAfileFilters& afiles,
                       CandidateLookup& lookup) {
    AfileFilter stubEligible = afiles.stubEligible;
    KeskError err = app.SearchForStubDataGuidInAllOpenFSViews(BinGuidStr_t(guidBytes.data()), lookup.version,
                                                             lookup.view, stubEligible, nullptr);
    if (err.IsSuccess() && lookup.version.IsOK()) {
        lookup.hasSuitableDataVersion = true;
        lookup.hasValidLocation = true;
        lookup.version.SetVersionGuid(guidBytes);
        return;
    }
    // A data version that may give a stub's data but lies on no stub-eligible archive file.
    for (FSView* view : OpenFsViews(app)) {
        view->GetVersionTable()->SearchByVersionGuid(lookup.version, guidBytes);
        if (!lookup.version.IsOK() || !view->isDataVersionSuitableForStubbing(lookup.version)) continue;
        lookup.view = view;
        lookup.hasSuitableDataVersion = true;
        lookup.hasValidLocation =
            VersionLocations::HasValidLocation(view, lookup.version, LocationFilters(&afiles.stubEligible.validAfiles));
        return;
    }
}

void LookUpObjectGuid(IdxFSApp& app, const std::string& guidBytes, const StubbingAfileFilters& afiles,
                      bool verifyArchive, EvDebug& logger, const char* caller, CandidateLookup& lookup) {
    for (FSView* view : OpenFsViews(app)) {
        lookup.versionFound = false;
        NodeTableCursor* node = view->GetNodeTable()->SearchByObjectGuid(guidBytes.data(), guidBytes.size(),
                                                                        kCompareExact);
        if (!node->IsOK()) continue;
        const uint32_t nodeId = node->GetNodeId();
        logger.DebugLvl(6, caller, "Searching for version of node %d ", static_cast<int>(nodeId));
        const Utils::BitMappedValue* valid = &afiles.valid.validAfiles;
        const bool found =
            verifyArchive
                ? view->GetLatestValidVersionWithValidFlags(nodeId, UINT64_MAX, valid, false, true, lookup.version)
                : view->GetLatestValidVersion(nodeId, UINT64_MAX, valid, false, true, lookup.version);
        if (!found) continue;
        lookup.view = view;
        lookup.versionFound = true;
        VersionTableCursor& version = lookup.version;
        LocationFilters stubLocations(valid);
        stubLocations.validityCheck = true;
        stubLocations.stubLookup = true;
        if ((version.GetFlags() & VersionFlags::kStubMarks) != 0 &&
            VersionLocations::HasValidLocationRecord(view, version, stubLocations)) {
            StubTableCursor* stub = view->GetStubTable()->SearchByVersionId(version.GetVersionId(), kCompareExact);
            if (stub->IsOK()) version.SetVersionGuid(stub->GetDataGuid());
            version.SetFlags(version.GetFlags() & ~kStubVersionMarks);
        }
        if (view->isDataVersionSuitableForStubbing(version)) {
            lookup.hasSuitableDataVersion = true;
            if (!verifyArchive) {
                LocationFilters eligibleLocations(&afiles.stubEligible.validAfiles);
                eligibleLocations.defaultOn = false;
                lookup.hasValidLocation = VersionLocations::HasValidLocation(view, version, eligibleLocations);
            }
        }
        return;  // the first view in which the node has a latest valid version decides
    }
}

// Removes what the request left in its session directory; what cannot be removed is found and
// removed by the session's next request.
void RemoveSessionFiles(const std::string& answerPath, const std::string& localCopy, const std::string& sessionDir) {
    (void)Utils::safeRemove(answerPath);
    (void)Utils::safeRemove(localCopy);
    (void)Utils::safeRmDir(sessionDir, true, false);
}

}  // namespace

KeskError IdxFSApp::FilterStubbingCandidates(databrowse::BrowseRequest& request, BrowseResponseHandler* handler,
                                             VersionFilters_t&) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    m_logger.DebugLvl(6, caller, "Processing stub candidates list");
    CStopWatch callWatch(&m_logger);
    CStopWatch progressWatch(&m_logger);
    callWatch.start();
    progressWatch.start();

    const CandidateRequest names = ReadCandidateRequest(request);
    KeskError err = CheckCandidateRequest(names);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::string tempDir;
    err = IndexDirManager::Instance()->GetIndexTempDir(names.clientName, IndexDirManager::kIndexEngineType, tempDir,
                                                       true);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string sessionDir = KeskPath::Append(tempDir, names.sessionId);
    const std::string localCopy = KeskPath::Append(sessionDir, names.candidateFileName);
    const std::string answerPath = KeskPath::Append(sessionDir, names.answerFileName);

    if (KeskPath::Exists(localCopy)) {
        m_logger.DebugLvl(1, caller, "WARNING: Input file copy [%s] already present. Trying to remove it.",
                          localCopy.c_str());
        KeskError removed = Utils::safeRemove(localCopy);
        if (KeskPath::Exists(localCopy)) {
            m_logger.DebugLvl(1, caller, "ERROR: Unable to remove stale copy of input file [%s] with error [%s]",
                              localCopy.c_str(), removed.GetText().c_str());
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 17, "File already exists [%s].", localCopy.c_str());
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(sessionDir, ec);
    if (ec) {
        return FXErrorUtil::ErrorSystem(IDX_HERE, ec.value(), "Failed to create directory [%s]", sessionDir.c_str());
    }
    // Declared before the list's reader and the answer's writer, so that they are closed first.
    const ScopeExit removeSessionFiles([&] { RemoveSessionFiles(answerPath, localCopy, sessionDir); });
    m_logger.DebugLvl(6, caller, "Trying to download file %s/%s from client to %s ", names.candidateDir.c_str(),
                      names.candidateFileName.c_str(), localCopy.c_str());
    err = handler->SendDownloadFileRequest(names.candidateDir, names.candidateFileName, sessionDir);
    if (err.IsError()) return err.Push(IDX_HERE);

    KeskMessageBaseFileHandler reader;
    err = reader.Open(localCopy, "rb");
    if (err.IsError()) return err.Push(IDX_HERE);
    // The list is read through the open file from here on. Its name goes now: an answer the client
    // named as its list is then a file of its own, not the list cut to nothing before it is read.
    err = Utils::safeRemove(localCopy);
    if (err.IsError()) return err.Push(IDX_HERE);
    VerifyArchiveReport report;
    KeskMessageBaseFileHandler writer;
    err = names.verifyArchive
              ? report.Open(sessionDir, names.answerFileName, std::ios_base::out | std::ios_base::trunc)
              : writer.Open(answerPath, "wb");
    if (err.IsError()) return err.Push(IDX_HERE);
    CommonView* common = nullptr;
    err = OpenCommonView(common);
    if (err.IsError()) return err.Push(IDX_HERE);
    StubbingAfileFilters afiles;
    err = ComputeStubbingAfileFilters(request, names.verifyArchive, *common, m_logger, m_dbParams.dbGroup, afiles);
    if (err.IsError()) return err;

    uint32_t itemsRead = 0;
    uint32_t itemsWritten = 0;
    std::map<std::string, std::string> subclientNames;
    KeskError failure;
    for (;;) {
        progressWatch.stop();
        if (progressWatch.seconds() > kProgressIntervalSeconds) {
            m_logger.DebugLvl(6, caller, "Sending Progress message, Number of Items processed [%llu]",
                              static_cast<unsigned long long>(itemsWritten));
            databrowse::BrowseProgress progress;
            progress.set(databrowse::BrowseProgress::kCount, itemsWritten);
            err = handler->SendProgressResponse(progress);
            if (err.IsError()) return err.Push(IDX_HERE);
            progressWatch.reset();
        }
        progressWatch.start();

        KeskMessageBase* read = nullptr;
        const int status = reader.GetObjectFromFile(read);
        std::unique_ptr<KeskMessageBase> message(read);
        if (status == KeskMessageBaseFileHandler::kEndOfFile) break;
        if (status != KeskMessageBaseFileHandler::kObjectRead || message == nullptr) {
            m_logger.DebugLvl(1, caller, "Got error while reading the log file [%s]", localCopy.c_str());
            // Answers to part of the list would tell the client that the unread candidates are
            // safely archived, or leave them out of what it may stub without saying so.
            failure = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to read the stub candidates list [%s] to its end",
                                              localCopy.c_str());
            break;
        }
        if (message->getTagID() == StubCandidateListHeader::kClassHash) {
            const auto header = StubCandidateListHeader::CRef(*message);
            if (!header.has(StubCandidateListHeader::kDbInfo)) {
                std::set<std::string> secondaryViews = GetSecondaryViewIds();
                err = OpenAllDbViews(secondaryViews);
            } else {
                const auto dbInfo = header.get(StubCandidateListHeader::kDbInfo);
                FSView* view = nullptr;
                err = OpenFsView(dbInfo.get(IdxMetadata::IdxDbInfo::kView), dbInfo.get(IdxMetadata::IdxDbInfo::kComponent),
                                 view);
            }
            if (err.IsError()) return err.Push(IDX_HERE);
            continue;
        }
        if (message->getTagID() != StubCandidate::kClassHash) continue;

        ++itemsRead;
        const auto candidate = StubCandidate::CRef(*message);
        const std::string path = candidate.get(StubCandidate::kFilePath);
        const std::string versionGuid = candidate.get(StubCandidate::kVersionGuid);
        const std::string objectGuid = candidate.get(StubCandidate::kObjectGuid);
        CandidateLookup lookup;
        std::string guidBytes;
        if (!versionGuid.empty()) m_logger.DebugLvl(1, caller, "Searching for version GUID %s ", versionGuid.c_str());
        if (GuidBytesOf(versionGuid, m_logger, caller, guidBytes)) {
            LookUpVersionGuid(*this, guidBytes, afiles, lookup);
        } else if (GuidBytesOf(objectGuid, m_logger, caller, guidBytes)) {
            m_logger.DebugLvl(5, caller, "Searching for object GUID %s ", objectGuid.c_str());
            LookUpObjectGuid(*this, guidBytes, afiles, names.verifyArchive, m_logger, caller, lookup);
        }

        if (names.verifyArchive) {
            if (lookup.hasSuitableDataVersion) continue;
            ++itemsWritten;
            err = WriteToVAReport(path, lookup.versionFound, report, lookup.version, lookup.view, subclientNames);
            if (err.IsError()) {
                m_logger.DebugLvl(-1, caller, "Failed to write to VA Report for file path [%s]. Reason :[%s]",
                                  path.c_str(), err.GetText().c_str());
                failure = err.Push(IDX_HERE);
                break;
            }
            continue;
        }
        ++itemsWritten;
        err = WriteToIndexLookupStubCollect(path, objectGuid, lookup.hasSuitableDataVersion, lookup.hasValidLocation,
                                            lookup.version, lookup.view, writer);
        if (err.IsError()) {
            m_logger.DebugLvl(-1, caller, "Failed to write to Index Stub collect for file path [%s]. Reason :[%s]",
                              path.c_str(), err.GetText().c_str());
            // A candidate whose data version lacks its archive-file or image row gets no item; the
            // list goes on. Any other failure is the answer file's: an answer would be lost.
            if (err.GetErrNo() != 22) {
                failure = err.Push(IDX_HERE);
                break;
            }
        }
    }

    reader.Close();
    if (names.verifyArchive) {
        (void)report.Close();  // always succeeds
    } else {
        writer.Close();
        if (itemsRead == 0) m_logger.DebugLvl(-1, caller, "WARNING: there are no items read from input file");
    }
    if (failure.IsError()) return failure;

    m_logger.DebugLvl(6, caller, "Trying to upload output file [%s] with [%d] items to client at dir [%s] file[%s] ",
                      answerPath.c_str(), static_cast<int>(itemsWritten), names.answerDir.c_str(),
                      names.answerFileName.c_str());
    err = handler->SendUploadFileRequest(sessionDir, names.answerFileName, names.answerDir);
    if (err.IsError()) return err.Push(IDX_HERE);

    if (names.verifyArchive) {
        databrowse::AggregateResult count;
        count.set(databrowse::AggregateResult::kValue, itemsWritten);
        err = handler->HandleAggregateQueryResult("countInFileQuery", count);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    callWatch.stop();
    m_logger.DebugLvl(0, caller, "Time taken to process %s with [%d/%d] items for input file [%s] is [%f]",
                      names.verifyArchive ? "verify archive query" : "stubbing query", static_cast<int>(itemsWritten),
                      static_cast<int>(itemsRead), names.candidateFileName.c_str(), callWatch.seconds());
    return KeskError();
}

}  // namespace I2
