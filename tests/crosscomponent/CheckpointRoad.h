// What the checkpoint-browse tests share: one subclient whose index is split into the checkpoint
// databases c1, c2 and c3, one per backup cycle, each played from that cycle's jobs into one index
// home registered as the server srv-cp (and this process's own, so that a checkpoint can also be
// browsed directly), and entered in the database manager's checkpoint catalog; and the request of
// a requester addressed to the subclient's index as the management server sends it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crosscomponent/CrossServerRoad.h"
#include "dbmanager/CheckpointCatalog.h"

namespace I2::CheckpointRoad {

using CrossServerRoad::Names;
using IdxTest::RequestBuilder;

constexpr const char* kServer = "srv-cp";
constexpr const char* kBackupSet = "bs1";
// The subclient's own index database, the one the requester's request is addressed to.
constexpr const char* kSubclient = "5cb00000000000000000000000000001";
constexpr int64_t kSubclientId = 21;

// One backup cycle: its checkpoint database, the time range its checkpoint covers, the two
// subclient values the checkpoint gives, and the files its jobs wrote under /data, by job.
struct Cycle {
    std::string db;
    int64_t start;
    int64_t end;
    int64_t subclientValue;
    int64_t cycleTime;
    std::vector<uint64_t> jobIds;
    std::vector<std::vector<std::pair<std::string, int64_t>>> files;  // per job: path and size
};

inline const std::vector<Cycle>& Cycles() {
    static const std::vector<Cycle> cycles = {
        {"c1", 1700000000, 1700099999, 101, 1700000000, {1, 2},
         {{{"/data/a1.txt", 10}, {"/data/a2.txt", 40}}, {{"/data/a3.txt", 70}}}},
        {"c2", 1700100000, 1700199999, 102, 1700100000, {3}, {{{"/data/b1.txt", 20}, {"/data/b2.txt", 50}}}},
        {"c3", 1700200000, 1700299999, 103, 1700200000, {4}, {{{"/data/c1.txt", 30}, {"/data/c2.txt", 5}}}},
    };
    return cycles;
}

// A cycle's jobs: a full first, an incremental after it; each starts 1000 s after the one before.
inline std::vector<IdxTest::PlayedJob> JobsOf(const Cycle& cycle) {
    std::vector<IdxTest::PlayedJob> jobs;
    for (size_t i = 0; i < cycle.jobIds.size(); ++i) {
        IdxTest::PlayedJob job;
        job.jobId = cycle.jobIds[i];
        job.backupType = i == 0 ? 0x2 : 0x4;
        job.backupTime = cycle.start + 100 + 1000 * static_cast<int64_t>(i);
        job.endTime = job.backupTime + 10;
        job.subclient = kSubclient;
        if (i == 0) job.items.push_back(IdxTest::FolderItem("/data"));
        for (const auto& [path, size] : cycle.files[i]) job.items.push_back(IdxTest::FileItem(path, size));
        jobs.push_back(job);
    }
    return jobs;
}

// The checkpoint of a cycle as the catalog holds it: value 4 and value 5 the subclient's two
// values, value 6 and value 7 its time range, and its jobs.
inline CheckpointRecord CheckpointOf(const Cycle& cycle) {
    CheckpointRecord checkpoint;
    checkpoint.dbName = cycle.db;
    checkpoint.values[3] = static_cast<uint64_t>(cycle.subclientValue);
    checkpoint.values[4] = static_cast<uint64_t>(cycle.cycleTime);
    checkpoint.values[5] = static_cast<uint64_t>(cycle.start);
    checkpoint.values[6] = static_cast<uint64_t>(cycle.end);
    for (uint64_t jobId : cycle.jobIds) {
        auto job = checkpoint.jobs.edit(databrowse::JobInfoList::kDbJobInfos).add();
        job.set(databrowse::JobInfo::kJob, static_cast<int64_t>(jobId));
        job.set(databrowse::JobInfo::kSubclientId, kSubclientId);
    }
    return checkpoint;
}

// A checkpoint that covers start to end, without jobs.
inline CheckpointRecord Checkpoint(const std::string& name, uint64_t start, uint64_t end) {
    CheckpointRecord checkpoint;
    checkpoint.dbName = name;
    checkpoint.values[5] = start;
    checkpoint.values[6] = end;
    return checkpoint;
}

// The request of builder under session, addressed to the subclient's index on server through the
// subclient index, its subclient carrying a list of three checkpoints; over all times unless the
// builder gave a time range.
inline databrowse::BrowseRequest ToSubclient(RequestBuilder builder, const std::string& session,
                                             const std::string& server = kServer) {
    builder.Database(kBackupSet, kSubclient);
    databrowse::BrowseRequest request = BrowseRoad::Stamp(std::move(builder), session);
    auto target = BrowseRoad::Target(request);
    target.edit(databrowse::IndexTarget::kIndexDbInfo).set(databrowse::IndexDBInfo::kIndexServer, server);
    target.edit(databrowse::IndexTarget::kIndexDbInfos).add(CrossServerRoad::DatabaseOf(server, kSubclient, kBackupSet));
    auto subclient = target.edit(databrowse::IndexTarget::kIndexDbInfo).edit(databrowse::IndexDBInfo::kSubclients).add();
    subclient.set(databrowse::SubclientInfo::kGuid, kSubclient);
    subclient.set(databrowse::SubclientInfo::kField3, 1);
    subclient.set(databrowse::SubclientInfo::kSubclientId, kSubclientId);
    for (size_t i = 0; i < Cycles().size(); ++i) subclient.edit(databrowse::SubclientInfo::kCheckpoints).add();
    target.set(databrowse::IndexTarget::kExtendedOptions, "SubClientIndex=1");
    if (!request.get(databrowse::BrowseRequest::kTimeRange).has(databrowse::BrowseTimeRange::kToTime)) {
        request.edit(databrowse::BrowseRequest::kTimeRange).set(databrowse::BrowseTimeRange::kToTime, 0xFFFFFFFFll);
    }
    return request;
}

class CheckpointSuite : public CrossServerRoad::RoutedBrowseSuite {
protected:
    // The three checkpoint databases in one home, the last one made: the process's own.
    static void SetUpTestSuite() {
        Home() = std::make_unique<IdxTest::PlayedIndex>(BrowseRoad::kUnixAppType, "checkpoint-browse", kBackupSet,
                                                        Cycles().front().db);
        for (const Cycle& cycle : Cycles()) {
            if (cycle.db != Cycles().front().db) {
                KeskError err = Home()->UseDatabase(kBackupSet, cycle.db);
                ASSERT_TRUE(err.IsSuccess()) << err.AsString();
            }
            for (const IdxTest::PlayedJob& job : JobsOf(cycle)) {
                KeskError err = Home()->Play(job);
                ASSERT_TRUE(err.IsSuccess()) << err.AsString();
            }
        }
        Home()->CloseReader();
        IdxSrvClient::RegisterServer(kServer, Home()->Home());
    }
    static void TearDownTestSuite() {
        IdxSrvClient::UnregisterServer(kServer);
        Home().reset();
    }

    void SetUp() override {
        RoutedBrowseSuite::SetUp();
        for (const Cycle& cycle : Cycles()) Catalog().Add(kBackupSet, kSubclient, kSubclient, CheckpointOf(cycle));
    }
    void TearDown() override {
        RoutedBrowseSuite::TearDown();
        Catalog().Clear();
    }

    static CheckpointCatalog& Catalog() { return IdxCTreeDbManager::Instance()->GetCheckpointCatalog(); }
    // The subclient's checkpoints are those given, and no others.
    static void EnterOnly(const std::vector<CheckpointRecord>& checkpoints) {
        Catalog().Clear();
        for (const CheckpointRecord& checkpoint : checkpoints) Catalog().Add(kBackupSet, kSubclient, kSubclient, checkpoint);
    }

    static std::unique_ptr<IdxTest::PlayedIndex>& Home() {
        static std::unique_ptr<IdxTest::PlayedIndex> home;
        return home;
    }
};

}  // namespace I2::CheckpointRoad
