// The response callbacks of a remote live browse and live restore, fed responses as the mount
// host's index server sends them: what reaches the requester, what the restore's result processor
// takes, with what mark, and when progress is sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Clock.h"
#include "framework/BrowseJobInfo.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/RestoreResultProcessor.h"
#include "messages/MessageClasses.h"
#include "snapshot/LiveBrowseCallBack.h"
#include "snapshot/LiveRestoreCallBack.h"

namespace I2 {
namespace {

using databrowse::BrowseData;
using databrowse::BrowseResponse;

// The requester's stream: the type and live marker of each response it is handed.
class RecordingHandler : public BrowseResponseHandler {
public:
    KeskError HandleBrowseResponse(BrowseResponse& response) override {
        types.push_back(response.get(BrowseResponse::kResponseType));
        markers.push_back(response.get(BrowseResponse::kLiveMarker));
        if (refuse) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The requester is gone");
        return KeskError();
    }
    std::vector<int64_t> types;
    std::vector<int64_t> markers;
    bool refuse = false;
};

// The restore's processor: the items it took, refusing the one named refuse.
class RecordingProcessor : public RestoreResultProcessor {
public:
    KeskError ProcessResult(BrowseData& item) override {
        const std::string path = item.get(BrowseData::kPath);
        if (path == refuse) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "No room for it");
        items.push_back(item);
        return KeskError();
    }
    std::vector<BrowseData> items;
    std::string refuse;
};

BrowseResponse ResponseOf(int64_t type, const std::vector<std::string>& paths, bool withList = true) {
    BrowseResponse response;
    response.set(BrowseResponse::kResponseType, type);
    if (!withList) return response;
    auto list = response.edit(BrowseResponse::kResult).edit(databrowse::BrowseResult::kItems);
    for (const std::string& path : paths) list.add().set(BrowseData::kPath, path);
    return response;
}

// The additional flags of an item as "key=value", in order.
std::vector<std::string> FlagsOf(const BrowseData& item) {
    std::vector<std::string> flags;
    for (auto flag : item.get(BrowseData::kAdvanced)
                         .get(databrowse::BrowseDataAdvanced::kAdvancedSettings)
                         .get(databrowse::BrowseAdvancedSettings::kInstallationSettings)
                         .get(databrowse::InstallationSettings::kAdditionalFlags)) {
        flags.push_back(std::string(flag.get(databrowse::AdditionalFlag::kKey)) + "=" +
                        std::string(flag.get(databrowse::AdditionalFlag::kValue)));
    }
    return flags;
}

TEST(LiveBrowseCallBackTest, PassesOnEveryResponseButTheEndMarkedLive) {
    RecordingHandler handler;
    handler.refuse = true;  // a refusal of the requester's stream does not stop the remote browse
    BrowseJobInfo job(0, "job", "bs", "db", 1);
    LiveBrowseCallBack callback(&handler, &job);
    for (int64_t type : {0, 6, 4, 3, 5}) {
        BrowseResponse response = ResponseOf(type, {"/a"});
        EXPECT_TRUE(callback.ProcessResponse(response).IsSuccess());
        EXPECT_EQ(response.get(BrowseResponse::kLiveMarker), 1);
    }
    EXPECT_EQ(handler.types, (std::vector<int64_t>{0, 6, 4, 3}));
    EXPECT_EQ(handler.markers, (std::vector<int64_t>{1, 1, 1, 1}));
    EXPECT_TRUE(callback.ShouldProcessProgressMsg());
    EXPECT_FALSE(callback.CheckQuitFlag());
    job.SetQuitFlag();
    EXPECT_TRUE(callback.CheckQuitFlag());
}

TEST(LiveRestoreCallBackTest, ItemsGoToTheProcessorMarkedAsFromASnapshot) {
    RecordingHandler handler;
    RecordingProcessor processor;
    BrowseJobInfo job(0, "job", "bs", "db", 1);
    Utils::FakeClock clock(1700000000);
    LiveRestoreCallBack callback(&handler, &processor, &job);

    // An item with a flag of its own keeps it; the mark comes last.
    BrowseResponse first = ResponseOf(3, {"/m/a", "/m/b"});  // an error type with items is items
    auto own = first.edit(BrowseResponse::kResult).edit(databrowse::BrowseResult::kItems)[0]
                   .edit(BrowseData::kAdvanced)
                   .edit(databrowse::BrowseDataAdvanced::kAdvancedSettings)
                   .edit(databrowse::BrowseAdvancedSettings::kInstallationSettings)
                   .edit(databrowse::InstallationSettings::kAdditionalFlags)
                   .add();
    own.set(databrowse::AdditionalFlag::kKey, "own");
    own.set(databrowse::AdditionalFlag::kValue, "1");
    EXPECT_TRUE(callback.ProcessResponse(first).IsSuccess());
    ASSERT_EQ(processor.items.size(), 2u);
    EXPECT_EQ(FlagsOf(processor.items[0]), (std::vector<std::string>{"own=1", "RestoreAfileType=0002"}));
    EXPECT_EQ(FlagsOf(processor.items[1]), (std::vector<std::string>{"RestoreAfileType=0002"}));

    // A results response without items does nothing; a progress without items is passed on.
    BrowseResponse empty = ResponseOf(0, {});
    EXPECT_TRUE(callback.ProcessResponse(empty).IsSuccess());
    BrowseResponse progress = ResponseOf(6, {}, false);
    EXPECT_TRUE(callback.ProcessResponse(progress).IsSuccess());
    EXPECT_EQ(handler.types, (std::vector<int64_t>{6}));

    // An error without items fails the remote request.
    BrowseResponse error = ResponseOf(3, {}, false);
    KeskError err = callback.ProcessResponse(error);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_EQ(err.GetText().rfind("Received error Response [", 0), 0u) << err.GetText();

    // A refused item fails with its text, and the items after it are not taken.
    processor.refuse = "/m/refused";
    BrowseResponse refused = ResponseOf(0, {"/m/refused", "/m/after"});
    err = callback.ProcessResponse(refused);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_EQ(err.GetText().rfind("Failed to process browse data[", 0), 0u) << err.GetText();
    EXPECT_NE(err.GetText().find("error[No room for it]"), std::string::npos) << err.GetText();
    EXPECT_EQ(processor.items.size(), 2u);
}

TEST(LiveRestoreCallBackTest, ProgressOncePerNew55SecondPeriodAsItemsArrive) {
    RecordingHandler handler;
    RecordingProcessor processor;
    Utils::FakeClock clock(1700000000);
    LiveRestoreCallBack callback(&handler, &processor, nullptr);
    std::vector<size_t> progressAfter;
    for (int64_t at : {10, 60, 65, 200}) {
        clock.Set(1700000000 + at);
        BrowseResponse response = ResponseOf(0, {"/m/" + std::to_string(at)});
        ASSERT_TRUE(callback.ProcessResponse(response).IsSuccess());
        progressAfter.push_back(handler.types.size());
    }
    EXPECT_EQ(progressAfter, (std::vector<size_t>{0, 1, 1, 2}));
    EXPECT_EQ(handler.types, (std::vector<int64_t>{6, 6}));
    EXPECT_FALSE(callback.CheckQuitFlag());  // no job: nothing stops it
}

}  // namespace
}  // namespace I2
