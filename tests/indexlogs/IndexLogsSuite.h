// A suite over an index built by playback whose index logs are rebuilt as a requester asks for
// them: an index-log request (operation 11) handed to HandleBrowseReqMsg, the stream the writer
// left read back from its files, and, for a round trip, played into another database through
// HandlePlayBackReqMsg with its job-commit file, as an agent's logs are played.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "browse/BrowseRoadSuite.h"
#include "core/IdxAppFactory.h"
#include "core/WorkerAppMaker.h"
#include "framework/ActionLogFormat.h"
#include "framework/ActionLogReader.h"
#include "idxclient/IdxLoggingClient.h"

namespace I2::IndexLogsTest {

using BrowseRoad::Received;
using IdxTest::RequestBuilder;

// One command of a stream as a line: "info 101 group 0 orbin 0 time 1700002000 offset - job 3
// flags 0", "commit ...", "add /a/x afile 101 offset 1 time 1700002000", "delete /a/y ...". The
// item flags are left out: every item carries the carried-forward bit, checked on its own.
inline std::string LineOf(const KeskMessageBase& message) {
    using Indexing::IdxAfileInfo;
    using Indexing::IdxCommand;
    const IdxCommand::CRef command(message);
    const int64_t type = command.get(IdxCommand::kCommandType);
    std::ostringstream line;
    if (type == ActionLogFormat::AFILE_INFO || type == ActionLogFormat::AFILE_COMMIT) {
        const auto info = command.get(IdxCommand::kAfileInfo);
        line << (type == ActionLogFormat::AFILE_INFO ? "info " : "commit ") << info.get(IdxAfileInfo::kAfileNumber)
             << " group " << info.get(IdxAfileInfo::kAfileGroup) << " orbin " << info.get(IdxAfileInfo::kOrbinNo)
             << " time " << info.get(IdxAfileInfo::kTime) << " offset "
             << (info.has(IdxAfileInfo::kOffset) ? std::to_string(info.get(IdxAfileInfo::kOffset)) : "-") << " job "
             << (info.has(IdxAfileInfo::kJob) ? std::to_string(info.get(IdxAfileInfo::kJob)) : "-") << " flags "
             << info.get(IdxAfileInfo::kFlags);
        return line.str();
    }
    const auto item = command.get(IdxCommand::kItem).get(Indexing::IdxItem::kFsItem);
    line << (type == ActionLogFormat::ADD_ITEM ? "add " : type == ActionLogFormat::DELETE_ITEM ? "delete " : "other ")
         << item.get(Indexing::FSItem::kPath) << " afile " << item.get(Indexing::FSItem::kAfileNumber) << " offset "
         << item.get(Indexing::FSItem::kOffset) << " time " << item.get(Indexing::FSItem::kBackupTime);
    return line.str();
}

// What one generation wrote: its logs' commands in playing order, and the stream as read back.
struct Generated {
    Received received;
    std::vector<std::string> lines;
    std::vector<KeskMessageBase> commands;
    WrittenIndexStream stream;
    KeskError readBack;  // of the stream's files: an error when no finished stream was left
};

// The job whose logs are rebuilt, and the client it belongs to.
constexpr uint64_t kCarryJob = 3;
constexpr const char* kClient = "client1";

class IndexLogsSuite : public BrowseRoad::BrowseRoadSuite {
protected:

    void TearDown() override {
        BrowseRoadSuite::TearDown();
        IdxLoggingClient::FailCallForTests(0);
        SetAppMakerForTests(nullptr);
    }

    // The stream's folder of the test's session.
    std::string StreamDirectory() const {
        std::string directory;
        EXPECT_TRUE(IdxLoggingClient::StreamDirectory(kClient, kCarryJob, m_session, directory).IsSuccess());
        return directory;
    }

    // Sends the index-log request and reads back the stream it left.
    Generated Generate(RequestBuilder builder) {
        Generated generated;
        generated.received = Send(std::move(builder));
        ReadBack(generated);
        return generated;
    }

    // Reads back the stream of the test's session.
    void ReadBack(Generated& generated) {
        generated.readBack = IdxLoggingClient::ReadWrittenStream(StreamDirectory(), generated.stream);
        for (const WrittenIndexLog& log : generated.stream.logs) {
            ActionLogContents contents;
            KeskError err = ReadActionLog(log.path, contents);
            EXPECT_TRUE(err.IsSuccess()) << err.AsString();
            for (const auto& batch : contents.batches) {
                for (const KeskMessageBase& command : batch) {
                    generated.commands.push_back(command);
                    generated.lines.push_back(LineOf(command));
                }
            }
        }
    }
};

}  // namespace I2::IndexLogsTest
