// What the tests of a fan-out's aggregates, top/bottom and conflicts filter share: an index of the
// Unix file-system application over three components in two views, the "default" view's
// components "1" and "2" (each holding the folder /shared, and both the file /shared/same.bin)
// and the view "v2" of one component, holding /other only; and a suite that sends requests over
// views, scripts components (CrossComponentRoad) and reads the answers back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/ConfigLoader.h"
#include "core/WorkerAppMaker.h"
#include "crosscomponent/CrossComponentRoad.h"

namespace I2::MergedAnswerRoad {

using BrowseRoad::Received;
using CrossComponentRoad::Scripts;
using IdxTest::RequestBuilder;

// One file a job wrote.
struct Written {
    std::string view;
    std::string component;
    std::string path;
    std::string name;
    int64_t size;
};

constexpr int64_t kFirstJobTime = 1700000000;
constexpr int64_t kSecondJobTime = 1700001000;
constexpr int64_t kThirdJobTime = 1700002000;

inline const std::vector<Written>& WrittenFiles() {
    static const std::vector<Written> files = {
        {"default", "1", "/shared/a.txt", "a.txt", 10},     {"default", "1", "/shared/b.log", "b.log", 25},
        {"default", "1", "/shared/c.txt", "c.txt", 7},      {"default", "1", "/shared/d.dat", "d.dat", 40},
        {"default", "1", "/shared/same.bin", "same.bin", 30}, {"default", "2", "/shared/e.txt", "e.txt", 13},
        {"default", "2", "/shared/f.log", "f.log", 3},      {"default", "2", "/shared/g.gz", "g.gz", 50},
        {"default", "2", "/shared/same.bin", "same.bin", 31}, {"v2", "1", "/other/h.txt", "h.txt", 99},
        {"v2", "1", "/other/i.log", "i.log", 2},
    };
    return files;
}

// The files of one component, or of every component (an empty view).
inline std::vector<Written> FilesOf(const std::string& view = "", const std::string& component = "") {
    std::vector<Written> files;
    for (const Written& w : WrittenFiles()) {
        if (view.empty() || (w.view == view && w.component == component)) files.push_back(w);
    }
    return files;
}

inline std::vector<IdxTest::PlayedJob> Jobs() {
    struct Component {
        const char* view;
        const char* component;
        const char* folder;
        int64_t time;
    };
    const Component components[] = {{"default", "1", "/shared", kFirstJobTime},
                                    {"default", "2", "/shared", kSecondJobTime},
                                    {"v2", "1", "/other", kThirdJobTime}};
    std::vector<IdxTest::PlayedJob> jobs;
    uint64_t id = 1;
    for (const Component& c : components) {
        IdxTest::PlayedJob job;
        job.jobId = id++;
        job.backupTime = c.time;
        job.endTime = c.time + 10;  // each job's versions carry a backup time of their own
        job.view = c.view;
        job.component = c.component;
        job.items.push_back(IdxTest::FolderItem(c.folder));
        for (const Written& w : FilesOf(c.view, c.component)) job.items.push_back(IdxTest::FileItem(w.path, w.size));
        jobs.push_back(job);
    }
    return jobs;
}

using Names = std::vector<std::string>;

inline Names Sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

class MergedAnswerSuite : public BrowseRoad::BrowseRoadSuite {
protected:
    static void SetUpTestSuite() { PlaySuiteIndex(BrowseRoad::kUnixAppType, "merged-answer", Jobs()); }
    void SetUp() override {
        BrowseRoadSuite::SetUp();
        Scripts::Get().Reset();
        SetAppMakerForTests(&CrossComponentRoad::MakeScriptedApp);
    }
    void TearDown() override {
        BrowseRoadSuite::TearDown();
        SetAppMakerForTests(nullptr);
        Scripts::Get().Reset();
        Utils::ConfigLoader::ClearOverrides();
    }

    // Sends the request under a session of its own (a session's later request may be answered
    // from what its first one left in the session's cache) and checks that it ended, last, after
    // nothing but results.
    Received SendEnded(RequestBuilder builder) {
        Received received = Send(std::move(builder), m_session + "-" + std::to_string(++m_sent));
        EXPECT_FALSE(received.answers.empty());
        for (size_t i = 0; i + 1 < received.answers.size(); ++i) {
            EXPECT_EQ(received.answers[i].type, databrowse::BROWSE_RESPONSE_RESULTS) << "answer " << i;
        }
        if (!received.answers.empty()) { EXPECT_EQ(received.answers.back(), BrowseRoad::End()); }
        return received;
    }

    int m_sent = 0;
};

// A request over the views given (the fan-out), or over one component alone when one is named.
inline RequestBuilder Over(RequestBuilder builder, const std::vector<std::string>& views, const std::string& component = "") {
    if (!component.empty()) {
        builder.View(views.front(), component);
        return builder;
    }
    return CrossComponentRoad::OverViews(std::move(builder), views);
}

}  // namespace I2::MergedAnswerRoad
