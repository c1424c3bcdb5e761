// The synthetic full of a file-system index as a backup job asks for it, for the suites that
// run it: the request of the cycle a job begins, and the version GUIDs the vector should carry.
// The suite, the job builder and the vector reader are SynthFullRoad.h's. One index at a time per
// process; not thread-safe.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "core/BinGuidStr.h"
#include "core/RestoreRecord.h"
#include "qualify/SynthFullRoad.h"
#include "requests/SyntheticFullRequest.h"

namespace I2::BrowseRoad {

using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::SyntheticFullSettings;

constexpr int64_t kSubclientId = 7;

// The end time of a job's image as PlayEachAtItsTime plays it.
inline int64_t EndOf(const PlayedJob& job) { return job.backupTime + 10; }

inline std::string Normalized(std::string guid) {
    guid.erase(std::remove(guid.begin(), guid.end(), '-'), guid.end());
    for (char& c : guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return guid;
}

// A carried item of the history: the job whose version it is and its path.
struct Carried {
    uint64_t job;
    std::string path;
};

// The version GUIDs of the vector's records of files (folders left out), in the vector's order.
inline std::vector<std::string> FileGuidsOf(const Vector& vector) {
    std::vector<std::string> guids;
    for (const RestoreRecord& record : vector.records) {
        if (record.GetFlags() & RestoreRecordFlags::kFolder) continue;
        guids.push_back(Normalized(BinGuidStr_t(record.GetVersionGuid()).toString()));
    }
    return guids;
}

class SyntheticFullRoadSuite : public SynthFullRoadSuite {
protected:
    // The request of cycle 2 (from the end of the job given) of the subclient.
    SyntheticFullSettings CycleFrom(uint64_t fullJob) const {
        SyntheticFullSettings settings;
        settings.jobId = static_cast<int64_t>(kSynthJob);
        settings.clientName = kClient;
        settings.subclientGuid = kSubclient;
        settings.subclients = {{kSubclient, EndOf(m_jobs[fullJob - 1]), kSubclientId}};
        return settings;
    }

    // The version GUIDs of the items given, in the order given.
    std::vector<std::string> GuidsOf(const std::vector<Carried>& carried) const {
        std::vector<std::string> guids;
        for (const Carried& item : carried) {
            guids.push_back(Normalized(PlayedIndex::VersionGuidOf(m_jobs[item.job - 1], item.path)));
        }
        return guids;
    }
};

}  // namespace I2::BrowseRoad
