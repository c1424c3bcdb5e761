/*
 * Builds the two halves of a stubbing test: the candidate list on disk and the request that points
 * to it. The entry helpers fill plain CandidateListEntry values, which WriteCandidateList turns
 * into messages and writes in vector order. StubbingRequest touches no disk, so the caller must
 * pass it the folder and file name that match the path the list was written to.
 */
#include "requests/StubbingRequests.h"

#include "messages/BrowseEnums.h"
#include "messages/KeskMessageBaseFileHandler.h"
#include "messages/MessageClasses.h"

namespace IdxTest {

CandidateListEntry CandidateListHeader() {
    CandidateListEntry entry;
    entry.header = true;
    return entry;
}

// Sets headerNamesView even when both strings are empty, so such a header still carries a database
// info part, unlike the one from the overload without arguments.
CandidateListEntry CandidateListHeader(const std::string& view, const std::string& component) {
    CandidateListEntry entry = CandidateListHeader();
    entry.headerNamesView = true;
    entry.view = view;
    entry.component = component;
    return entry;
}

CandidateListEntry VersionCandidate(const std::string& path, const std::string& versionGuid) {
    CandidateListEntry entry;
    entry.path = path;
    entry.versionGuid = versionGuid;
    return entry;
}

CandidateListEntry ObjectCandidate(const std::string& path, const std::string& objectGuid) {
    CandidateListEntry entry;
    entry.path = path;
    entry.objectGuid = objectGuid;
    return entry;
}

// Returns the open or write error at the first failure and leaves the remaining entries unwritten;
// an empty vector still opens and closes the file and returns a default KeskError.
KeskError WriteCandidateList(const std::string& path, const std::vector<CandidateListEntry>& entries) {
    KeskMessageBaseFileHandler writer;
    KeskError err = writer.Open(path, "wb");
    if (err.IsError()) return err;
    for (const CandidateListEntry& entry : entries) {
        KeskMessageBase message;
        // The header flag alone decides the message type: a header's path and GUIDs are ignored,
        // as are a candidate's view and component.
        if (entry.header) {
            databrowse::StubCandidateListHeader header;
            if (entry.headerNamesView) {
                auto dbInfo = header.edit(databrowse::StubCandidateListHeader::kDbInfo);
                dbInfo.set(IdxMetadata::IdxDbInfo::kView, entry.view);
                dbInfo.set(IdxMetadata::IdxDbInfo::kComponent, entry.component);
            }
            message = header.message();
        } else {
            databrowse::StubCandidate candidate;
            candidate.set(databrowse::StubCandidate::kFilePath, entry.path);
            // An empty GUID is left out rather than set to empty text, so an entry from
            // VersionCandidate carries a path and version GUID but no object GUID field.
            if (!entry.versionGuid.empty()) candidate.set(databrowse::StubCandidate::kVersionGuid, entry.versionGuid);
            if (!entry.objectGuid.empty()) candidate.set(databrowse::StubCandidate::kObjectGuid, entry.objectGuid);
            message = candidate.message();
        }
        uint32_t bytes = 0;
        if (writer.AddObjectToFile(message, bytes) != KeskMessageBaseFileHandler::kObjectRead) {
            return writer.GetLastError();
        }
    }
    writer.Close();
    return KeskError();
}

RequestBuilder StubbingRequest(const std::string& candidateDir, const std::string& candidateFile,
                               const std::string& answerDir, const std::string& answerFile, bool verifyArchive) {
    RequestBuilder builder;
    builder.ClientName(kStubbingClient).Path("/");
    builder.Query(databrowse::QUERY_KIND_STUBBING, "stubs", {});
    databrowse::BrowseRequest& request = builder.Get();
    // Index 0 relies on the Query call above having added the first query.
    auto stubParam = request.edit(databrowse::BrowseRequest::kQueries)[0].edit(databrowse::Query::kStubParam);
    stubParam.set(databrowse::StubCandidateParam::kCandidateDir, candidateDir);
    stubParam.set(databrowse::StubCandidateParam::kCandidateFile, candidateFile);
    auto jobSelection = request.edit(databrowse::BrowseRequest::kAdvancedConfig)
                            .edit(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                            .edit(databrowse::BrowseAdvancedSettings::kJobSelection);
    jobSelection.set(databrowse::BrowseJobSelection::kAnswerDir, answerDir);
    jobSelection.set(databrowse::BrowseJobSelection::kAnswerFile, answerFile);
    // Exactly one mode option is set to 1: true gives kVerifyArchive, false gives kStubbing, never
    // both.
    builder.Option(verifyArchive ? databrowse::BrowseOptions::kVerifyArchive : databrowse::BrowseOptions::kStubbing, 1);
    return builder;
}

}  // namespace IdxTest
