// The synthetic full of a file-system index as a backup job asks for it, for the suites that
// run it: jobs played each at its own time into an index of their own, and a synthetic-full request
// of the cycle a job begins handed to HandleBrowseReqMsg (the vector is read back through
// SynthFullRoad.h). One index at a time per process; not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ConfigLoader.h"
#include "base/KeskDirectory.h"
#include "browse/BrowseRoadSuite.h"
#include "core/BinGuidStr.h"
#include "core/RestoreRecord.h"
#include "core/WorkerAppMaker.h"
#include "idxclient/VelmarCallHelper.h"
#include "qualify/SynthFullRoad.h"
#include "requests/SyntheticFullRequest.h"

namespace I2::BrowseRoad {

using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::SyntheticFullSettings;

constexpr int64_t kStart = 1700000000;
constexpr const char* kSubclient = "0123456789abcdef0123456789abcdef";
constexpr int64_t kSubclientId = 7;

inline PlayedJob JobAt(uint64_t id, uint32_t type, std::vector<PlayedItem> items, std::vector<std::string> deletions = {}) {
    PlayedJob job;
    job.jobId = id;
    job.backupType = type;
    job.backupTime = kStart + 1000 * static_cast<int64_t>(id);
    job.subclient = kSubclient;
    job.items = std::move(items);
    job.deletions = std::move(deletions);
    return job;
}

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

class SyntheticFullRoadSuite : public BrowseRoadSuite {
protected:
    static void SetUpTestSuite() {}  // each test plays an index of its own
    void SetUp() override {}
    void TearDown() override {
        if (s_index != nullptr) BrowseRoadSuite::TearDown();
        Utils::ConfigLoader::ClearOverrides();
        SetAppMakerForTests(nullptr);
        Utils::VelmarCallHelper::Instance(false)->Reset();
        TearDownTestSuite();
    }

    void Play(const std::vector<PlayedJob>& jobs, uint32_t appType = kUnixAppType) {
        m_jobs = jobs;
        PlayEachAtItsTime(::testing::UnitTest::GetInstance()->current_test_info()->name(), jobs, appType);
        if (HasFatalFailure()) return;
        BrowseRoadSuite::SetUp();
        s_index->CloseReader();
        // A synthetic full left by an earlier test of this process is no earlier attempt of ours.
        (void)KeskDirectory::Remove(VectorDir(), true, false);
    }

    // The request of cycle 2 (from the end of the job given) of the subclient.
    SyntheticFullSettings CycleFrom(uint64_t fullJob) const {
        SyntheticFullSettings settings;
        settings.jobId = static_cast<int64_t>(kSynthJob);
        settings.clientName = kClient;
        settings.subclientGuid = kSubclient;
        settings.subclients = {{kSubclient, EndOf(m_jobs[fullJob - 1]), kSubclientId}};
        return settings;
    }

    Received Synthesize(const SyntheticFullSettings& settings, const std::string& session = "") {
        const std::string sessionId = session.empty() ? m_session + "-" + std::to_string(++m_runs) : session;
        return Send(IdxTest::SyntheticFullRequest(settings), sessionId);
    }

    // The version GUIDs of the items given, in the order given.
    std::vector<std::string> GuidsOf(const std::vector<Carried>& carried) const {
        std::vector<std::string> guids;
        for (const Carried& item : carried) {
            guids.push_back(Normalized(PlayedIndex::VersionGuidOf(m_jobs[item.job - 1], item.path)));
        }
        return guids;
    }


    std::vector<PlayedJob> m_jobs;
    int m_runs = 0;
};

}  // namespace I2::BrowseRoad
