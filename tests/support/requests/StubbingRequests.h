// Builders of a client's stubbing-candidate request and of the candidate list it names, as the
// client writes them: the list is a file of messages (an optional header selecting the views, then
// one message per candidate) in the client's folder; the request names that folder and file, the
// folder and file that receive the answer, and the mode. Pure builders; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/KeskError.h"
#include "requests/Requests.h"

namespace IdxTest {

constexpr const char* kStubbingClient = "client1";

// One entry of a candidate list: a header (view and component empty: every view) or a candidate.
struct CandidateListEntry {
    bool header = false;
    bool headerNamesView = false;
    std::string view;
    std::string component;
    std::string versionGuid;
    std::string objectGuid;
    std::string path;
};
CandidateListEntry CandidateListHeader();  // names no view: every view but the secondary ones
CandidateListEntry CandidateListHeader(const std::string& view, const std::string& component);
CandidateListEntry VersionCandidate(const std::string& path, const std::string& versionGuid);
CandidateListEntry ObjectCandidate(const std::string& path, const std::string& objectGuid);

// Writes the entries, in order, as the list file at path.
KeskError WriteCandidateList(const std::string& path, const std::vector<CandidateListEntry>& entries);

// The request of the client kStubbingClient: its first query of kind 5 names the candidate list,
// browsed at "/"; the answer goes to answerDir/answerFile; stub collect (option 30) or verify archive (option 76).
// The DR and redundancy checks (options 41 and 58) and the subclients are set on the builder.
RequestBuilder StubbingRequest(const std::string& candidateDir, const std::string& candidateFile,
                               const std::string& answerDir, const std::string& answerFile, bool verifyArchive);

}  // namespace IdxTest
