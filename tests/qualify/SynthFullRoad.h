// What the synthetic-full road tests share: their suite, the job's vector read back as the restore-vector reader
// reads it (its information and records, in order), the checks made of it, and the damage done to
// a played index's archive files before a run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/ConfigLoader.h"
#include "base/KeskDirectory.h"
#include "browse/BrowseRoadSuite.h"
#include "core/IdxFSApp.h"
#include "core/RestoreRecord.h"
#include "core/RestoreVector.h"
#include "core/WorkerAppMaker.h"
#include "dbmanager/IndexDirManager.h"
#include "idxclient/VelmarCallHelper.h"
#include "indexdb/CommonView.h"
#include "indexdb/IndexTables.h"
#include "messages/IndexingMessages.h"
#include "requests/SyntheticFullRequest.h"
#include "support/PlayedIndex.h"

namespace I2::BrowseRoad {

inline constexpr uint64_t kSynthJob = 100;
inline constexpr const char* kClient = "client1";
inline constexpr int64_t kStart = 1700000000;
inline constexpr const char* kSubclient = "0123456789abcdef0123456789abcdef";

// When job id was backed up: a thousand seconds after the one before it.
inline int64_t BackupTimeOf(uint64_t id) { return kStart + 1000 * static_cast<int64_t>(id); }

// A job of the subclient, in the "default" view's component "1" unless changed.
inline IdxTest::PlayedJob JobAt(uint64_t id, uint32_t type, std::vector<IdxTest::PlayedItem> items,
                                std::vector<std::string> deletions = {}) {
    IdxTest::PlayedJob job;
    job.jobId = id;
    job.backupType = type;
    job.backupTime = BackupTimeOf(id);
    job.subclient = kSubclient;
    job.items = std::move(items);
    job.deletions = std::move(deletions);
    return job;
}

// What one synthetic full left: its information and the records of its vector, in order.
struct Vector {
    bool complete = false;
    Indexing::RestoreVectorInfo info;
    std::vector<RestoreRecord> records;
    std::vector<std::vector<std::string>> hardLinkPaths;  // per record: the names it carries
};

inline std::string VectorDir(uint64_t job = kSynthJob) {
    std::string dir;
    EXPECT_TRUE(IndexDirManager::Instance()->GetRstVecDir(kClient, 1, job, dir).IsSuccess());
    return dir;
}

inline Vector ReadVector(uint64_t job = kSynthJob) {
    Vector vector;
    const std::string dir = VectorDir(job);
    bool valid = false;
    if (Utils::IsRstVectorValid(dir, valid, "").IsError() || !valid) return vector;
    RestoreVector header(dir);
    if (header.ReadHeaderFile(vector.info).IsError()) return vector;
    vector.complete = true;
    for (auto size : vector.info.get(Indexing::RestoreVectorInfo::kVectorSizes)) {
        RestoreVectorFile file(dir, size.get(Indexing::RestoreVectorSize::kVectorFileName));
        EXPECT_TRUE(file.InitializeRestoreVectorFile(false, nullptr).IsSuccess());
        for (;;) {
            RestoreRecord record;
            databrowse::BrowseDataList list;
            bool hasList = false;
            bool end = false;
            KeskError err = file.ReadRecord(record, list, hasList, end);
            EXPECT_TRUE(err.IsSuccess()) << err.AsString();
            if (err.IsError() || end) break;
            std::vector<std::string> paths;
            if (hasList) {
                for (auto item : list.get(databrowse::BrowseDataList::kItems)) {
                    paths.push_back(item.get(databrowse::BrowseData::kPath));
                }
            }
            vector.records.push_back(record);
            vector.hardLinkPaths.push_back(paths);
        }
    }
    return vector;
}

// Whether the records come in (archive file, offset, installation) order.
inline bool InKeyOrder(const Vector& vector) {
    return std::is_sorted(vector.records.begin(), vector.records.end(), [](const RestoreRecord& a, const RestoreRecord& b) {
        return std::make_tuple(a.GetAfileId(), a.GetAfileOffset(), a.GetOrbinId()) <
               std::make_tuple(b.GetAfileId(), b.GetAfileOffset(), b.GetOrbinId());
    });
}

inline bool Contains(const std::vector<std::string>& texts, const std::string& needle) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(needle) != std::string::npos; });
}

// Sets the given flags on every archive file of the job's images (only the one numbered afileNumber
// when it is not 0), as a failed or aged copy leaves them; 2 when the job has none.
inline KeskError MarkJobAfiles(IdxTest::PlayedIndex& index, uint64_t job, uint32_t flags, uint16_t idxFlags,
                               int64_t afileNumber = 0) {
    return index.Change([&](IdxFSApp& app) -> KeskError {
        CommonView* common = nullptr;
        KeskError err = app.OpenCommonView(common);
        if (err.IsError()) return err;
        std::vector<uint32_t> images;
        ImageTable* imageTable = common->GetImageTable();
        std::unique_ptr<ImageTableCursor> image = imageTable->NewCursor();
        imageTable->ScanOrder(*image, ImageTable::kById, 0);
        for (; image->IsOK(); ++*image) {
            if (image->GetJobId() == job) images.push_back(image->GetImageId());
        }
        ArchiveFileTable* afiles = common->GetArchiveFileTable();
        std::unique_ptr<ArchiveFileTableCursor> afile = afiles->NewCursor();
        afiles->ScanOrder(*afile, ArchiveFileTable::kById, 0);
        std::vector<uint32_t> marked;
        for (; afile->IsOK(); ++*afile) {
            if (afileNumber != 0 && static_cast<int64_t>(afile->GetAfileNumber()) != afileNumber) continue;
            if (std::count(images.begin(), images.end(), afile->GetImageId())) marked.push_back(afile->GetAfileId());
        }
        for (uint32_t id : marked) {
            ArchiveFileTableCursor* row = afiles->SearchByAfileId(id, 0);
            row->SetFlags(row->GetFlags() | flags);
            row->SetIdxFlags(static_cast<uint16_t>(row->GetIdxFlags() | idxFlags));
            if (row->UpdateRecord() != 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "update");
        }
        if (marked.empty()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "no archive file");
        return KeskError();
    });
}

// A road suite of synthetic fulls: each test plays an index of its own (Play), asks for runs under
// sessions of their own (Synthesize) and leaves no setting, maker or answer for the next one.
class SynthFullRoadSuite : public BrowseRoadSuite {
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

    void Play(const std::vector<IdxTest::PlayedJob>& jobs, uint32_t appType = kUnixAppType) {
        m_jobs = jobs;
        PlayEachAtItsTime(::testing::UnitTest::GetInstance()->current_test_info()->name(), jobs, appType);
        if (HasFatalFailure()) return;
        BrowseRoadSuite::SetUp();
        s_index->CloseReader();
        // A synthetic full left by an earlier test of this process is no earlier attempt of ours.
        (void)KeskDirectory::Remove(VectorDir(), true, false);
    }

    // A run under a session of its own unless one is named.
    Received Synthesize(const IdxTest::SyntheticFullSettings& settings, const std::string& session = "") {
        return Send(IdxTest::SyntheticFullRequest(settings), session.empty() ? SessionOfRun(++m_runs) : session);
    }
    std::string SessionOfRun(int run) const { return m_session + "-" + std::to_string(run); }

    std::vector<IdxTest::PlayedJob> m_jobs;
    int m_runs = 0;
};

}  // namespace I2::BrowseRoad
