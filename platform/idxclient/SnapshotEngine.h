// SnapshotEngine stands in for the engine "REMOTELIVEBROWSE" of an index server: the engine that
// mounts a file-system snapshot and answers a browse or restore inside it. Here a snapshot is
// already mounted: it is the directory "<server home>/Snapshots/<name>" (IndexDirManager::
// SnapshotsDir), the name coming from the snapshot record the request carries (field 8 of the
// live-browse parameters: one plain path component, anything else is refused). The parameters'
// mount path stands for the snapshot's top folder; a request's path lies at or below it, or above
// it (the whole snapshot).
//   - A browse answers the children of the first path, in name order, paged as its first data
//     query asks (start, count).
//   - A restore (its restore flag set) answers every item at or below each path, less those at or
//     below a filter path, 1000 items a response with a progress response between; each item
//     carries the archive-file number, group and installation of the live-browse parameters.
// Items are read with std::filesystem; a link is listed as an item and never followed. A missing
// snapshot, a path outside the mount path or holding "..", is answered with one error response
// (type 3). Every answer ends with the end response (type 5). Every request is recorded, with the
// server that ran it, for tests.
// Threads: any number of requests at once; the record is locked.
#pragma once

#include <string>
#include <vector>

#include "base/KeskError.h"
#include "messages/MessageClasses.h"

namespace I2 {

class IdxBrowseResponseCallback;

class SnapshotEngine {
public:
    static constexpr const char* kEngineName = "REMOTELIVEBROWSE";
    static constexpr size_t kItemsPerResponse = 1000;

    // One request the engine ran.
    struct Run {
        std::string server;
        databrowse::BrowseRequest request;
    };

    // Answers request on the server named server, whose home is home, through callback: each
    // response to ProcessResponse (progress ones only when the callback asks for them), asking
    // CheckQuitFlag before each. Returns the callback's first failure (no more is sent), 1003 when
    // the callback asked to quit, else success once the end was passed on.
    static KeskError Answer(const std::string& server, const std::string& home, databrowse::BrowseRequest& request,
                            IdxBrowseResponseCallback& callback);

    // The requests run since the last clear, in the order they came.
    static std::vector<Run> Recorded();
    static void ClearRecorded();
};

}  // namespace I2
