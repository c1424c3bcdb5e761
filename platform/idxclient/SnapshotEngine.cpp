/*
 * Answers a live browse or restore from a snapshot directory on disk. Answer records the request,
 * checks the snapshot, lets Browse or Restore read it, and closes with the end response. A
 * requested path is split into parts relative to the mount path; the same parts then lead to the
 * item on disk and to the path reported for it. All responses pass through one Answerer, which
 * keeps the first failure or quit and drops whatever follows. The only state requests share is the
 * locked record of runs.
 */
#include "idxclient/SnapshotEngine.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "base/KeskPath.h"
#include "base/Mutex.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/IdxBrowseResponseCallback.h"
#include "messages/BrowseEnums.h"

namespace I2 {

namespace {

namespace fs = std::filesystem;
using databrowse::BrowseData;
using databrowse::BrowseRequest;
using databrowse::BrowseResponse;
using databrowse::FsLiveBrowseParams;

// The values this engine writes to BrowseResponse::kResponseType; Send also compares with
// kProgress to hold back progress responses.
constexpr int64_t kResults = 0;
constexpr int64_t kError = 3;
constexpr int64_t kEnd = 5;
constexpr int64_t kProgress = 6;

struct EngineRecord {
    Mutex mutex;
    std::vector<SnapshotEngine::Run> runs GUARDED_BY(mutex);
};

// Made on first use, which the language makes thread-safe, and kept until the process ends.
EngineRecord& Record() {
    static EngineRecord record;
    return record;
}

// Hands the responses of one request to its callback, each after the quit check.
class Answerer {
public:
    explicit Answerer(IdxBrowseResponseCallback& callback) : m_callback(callback) {}

    // False once the answer is over (the callback refused one or asked to quit).
    bool Send(BrowseResponse& response) {
        // The first failure sticks: later calls return here without touching the callback, so
        // callers may ignore the result of a last send.
        if (m_outcome.IsError()) return false;
        if (m_callback.CheckQuitFlag()) {
            m_outcome = FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "The live browse was stopped by its caller");
            return false;
        }
        // An unwanted progress response counts as sent, since false would end the restore. The
        // quit flag has been asked by then, so a progress step is a chance to stop either way.
        const bool progress = response.get(BrowseResponse::kResponseType) == kProgress;
        if (progress && !m_callback.ShouldProcessProgressMsg()) return true;
        KeskError err = m_callback.ProcessResponse(response);
        if (err.IsError()) m_outcome = err.Push(IDX_HERE);
        return m_outcome.IsSuccess();
    }
    bool SendType(int64_t type) {
        BrowseResponse response;
        response.set(BrowseResponse::kResponseType, type);
        return Send(response);
    }
    bool SendError(const std::string& text) {
        BrowseResponse response;
        response.set(BrowseResponse::kResponseType, kError);
        auto error = response.edit(BrowseResponse::kErrors).add();
        error.set(databrowse::BrowseError::kErrorNumber, 1001);
        error.set(databrowse::BrowseError::kErrorText, text);
        return Send(response);
    }
    bool SendItems(std::vector<BrowseData>& items) {
        BrowseResponse response;
        response.set(BrowseResponse::kResponseType, kResults);
        auto list = response.edit(BrowseResponse::kResult).edit(databrowse::BrowseResult::kItems);
        for (BrowseData& item : items) list.add(item);
        // Emptied whether or not the send succeeds, so that Restore can fill the same vector for
        // its next response.
        items.clear();
        return Send(response);
    }
    KeskError Outcome() const { return m_outcome; }

private:
    IdxBrowseResponseCallback& m_callback;
    KeskError m_outcome;
};

// The mount path's delimiter: a Windows path holds a backslash.
char DelimiterOf(const std::string& mountPath) { return mountPath.find('\\') != std::string::npos ? '\\' : '/'; }

// The parts of a path below the mount path, or false for a path outside it or holding "..".
bool PartsBelow(const std::string& path, const std::string& mountPath, char delimiter, std::vector<std::string>& parts) {
    // Trailing delimiters are cut so that "/mnt/snap/" and "/mnt/snap" match the same paths; a
    // mount path of "/" keeps its one character.
    std::string top = mountPath;
    while (top.size() > 1 && top.back() == delimiter) top.pop_back();
    parts.clear();
    // A path above the mount path stands for the whole snapshot.
    if (path.size() < top.size() && top.compare(0, path.size(), path) == 0 &&
        (top[path.size()] == delimiter || path == std::string(1, delimiter))) {
        // With the mount path "/mnt/snap", "/mnt" is accepted because the next character of top is
        // a delimiter, and "/" by the second test. "/mn" is not, as a "t" follows.
        return true;
    }
    if (path.compare(0, top.size(), top) != 0) return false;
    std::string rest = path.substr(top.size());
    // A shared prefix is not enough: "/mnt/snapshot" leaves "shot" below "/mnt/snap" and is
    // refused. Under the top "/" the rest of "/a" is "a", with no delimiter in front, hence the
    // exception.
    if (!rest.empty() && rest.front() != delimiter && top != std::string(1, delimiter)) return false;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find(delimiter, start);
        if (end == std::string::npos) end = rest.size();
        const std::string part = rest.substr(start, end - start);
        // Refused rather than resolved, because the parts are appended to the snapshot's folder
        // and ".." would climb out of it. Empty parts and "." are skipped: "/a//./b" gives a and
        // b. After false, parts may be half filled and must not be used.
        if (part == "..") return false;
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return true;
}

// Whether a folder on the way to the item of parts is a link: the item would lie outside the
// snapshot, wherever the link points.
bool ThroughLink(const fs::path& top, const std::vector<std::string>& parts) {
    fs::path folder = top;
    // The last part is left out, since a link may itself be the item asked for: for a/b/c only a
    // and a/b are tested.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        folder /= parts[i];
        std::error_code ec;
        // symlink_status looks at the link itself; fs::status would follow it and never report
        // one.
        if (fs::is_symlink(fs::symlink_status(folder, ec))) return true;
    }
    return false;
}

// The reverse of PartsBelow: "/mnt/snap/" with parts a and b gives "/mnt/snap/a/b", without
// doubling the delimiter. No parts give the mount path as it was written.
std::string Joined(const std::string& mountPath, char delimiter, const std::vector<std::string>& parts) {
    std::string path = mountPath;
    for (const std::string& part : parts) {
        if (path.empty() || path.back() != delimiter) path += delimiter;
        path += part;
    }
    return path;
}

// One item of the snapshot at path (its place in the index's terms), from entry's own status.
BrowseData ItemOf(const fs::path& entry, const std::string& path, const std::string& name,
                  KeskCRef<FsLiveBrowseParams> params) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(entry, ec);
    const bool folder = fs::is_directory(status);
    BrowseData item;
    item.set(BrowseData::kPath, path);
    item.set(BrowseData::kName, name);
    // Whatever is not a directory is marked as a file, links included.
    item.edit(BrowseData::kFlags).set(folder ? databrowse::BrowseItemFlags::kDir : databrowse::BrowseItemFlags::kFile, 1);
    // fs::file_size follows links, so only a regular file is asked for its size; a size that
    // cannot be read is reported as 0.
    if (fs::is_regular_file(status)) {
        const auto size = fs::file_size(entry, ec);
        item.set(BrowseData::kSize, ec ? 0 : static_cast<int64_t>(size));
    }
    auto advanced = item.edit(BrowseData::kAdvanced);
    advanced.set(databrowse::BrowseDataAdvanced::kAfileNumber, params.get(FsLiveBrowseParams::kAfileNumber));
    advanced.set(databrowse::BrowseDataAdvanced::kAfileGroup, params.get(FsLiveBrowseParams::kAfileGroup));
    advanced.edit(databrowse::BrowseDataAdvanced::kInstallation)
        .set(KeskEntities::InstallationEntity::kInstallationId, params.get(FsLiveBrowseParams::kInstallationId));
    advanced.set(databrowse::BrowseDataAdvanced::kJobId, params.get(FsLiveBrowseParams::kJob));
    return item;
}

// The entries of folder in name order; none when it is not a folder (a link to one included).
std::vector<fs::path> ChildrenOf(const fs::path& folder) {
    std::vector<fs::path> children;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return children;
    // An error while reading ends the listing quietly, and the entries read so far are returned.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    // The iterator's order is unspecified. Without the sort, two pages of one folder could overlap
    // or miss entries.
    std::sort(children.begin(), children.end());
    return children;
}

// One folder under two names: top is where it lies on disk, mountPath is what requests and answers
// call it. With the mount path "/mnt/s", parts a and b are read at top/a/b and reported as
// "/mnt/s/a/b".
struct Snapshot {
    fs::path top;
    std::string mountPath;
    char delimiter;
    KeskCRef<FsLiveBrowseParams> params;
};

void Browse(const Snapshot& snapshot, const BrowseRequest& request, Answerer& answer) {
    const auto paths = request.get(BrowseRequest::kPaths);
    std::vector<std::string> parts;
    // Only the first path is browsed; a request without paths browses the top folder.
    const std::string first = paths.empty() ? snapshot.mountPath : std::string(paths[0].get(databrowse::BrowsePath::kPath));
    if (!PartsBelow(first, snapshot.mountPath, snapshot.delimiter, parts) || ThroughLink(snapshot.top, parts)) {
        (void)answer.SendError("Path [" + first + "] is not inside the snapshot mounted at [" + snapshot.mountPath + "]");
        return;
    }
    fs::path folder = snapshot.top;
    for (const std::string& part : parts) folder /= part;
    // Without a data query the whole folder is answered. A count of 0 or less also means no limit,
    // and a negative start becomes 0.
    int64_t start = 0, count = INT64_MAX;
    for (auto query : request.get(BrowseRequest::kQueries)) {
        if (query.get(databrowse::Query::kKind) != databrowse::QUERY_KIND_DATA) continue;
        const auto paging = query.get(databrowse::Query::kDataParam).get(databrowse::DataParam::kPaging);
        start = std::max<int64_t>(0, paging.get(databrowse::BrowsePaging::kStart));
        if (paging.get(databrowse::BrowsePaging::kCount) > 0) count = paging.get(databrowse::BrowsePaging::kCount);
        break;
    }
    std::vector<BrowseData> items;
    const std::vector<fs::path> children = ChildrenOf(folder);
    // The start is capped at the number of children, so a page past the end is empty. With 10
    // children, start 2 and count 3 give the entries at 2, 3 and 4.
    for (size_t i = static_cast<size_t>(std::min<int64_t>(start, static_cast<int64_t>(children.size())));
         i < children.size() && static_cast<int64_t>(items.size()) < count; ++i) {
        std::vector<std::string> childParts = parts;
        childParts.push_back(children[i].filename().string());
        items.push_back(ItemOf(children[i], Joined(snapshot.mountPath, snapshot.delimiter, childParts),
                               childParts.back(), snapshot.params));
    }
    // An empty folder or page sends no results response; the caller then gets just the end.
    if (!items.empty()) (void)answer.SendItems(items);
}

void Restore(const Snapshot& snapshot, const BrowseRequest& request, Answerer& answer) {
    std::vector<std::vector<std::string>> filters;
    for (auto filter : request.get(BrowseRequest::kExcludedPaths)) {
        std::vector<std::string> parts;
        // A filter outside the snapshot can match nothing and is dropped. One at or above the
        // mount path has no parts and so filters out everything.
        if (PartsBelow(filter.get(databrowse::BrowsePath::kPath), snapshot.mountPath, snapshot.delimiter, parts)) {
            filters.push_back(std::move(parts));
        }
    }
    const auto filtered = [&](const std::vector<std::string>& parts) {
        for (const auto& filter : filters) {
            // Compared part by part: the filter a/b covers a/b and a/b/c but not a/bc. The size
            // test comes first because std::equal would otherwise read past the end of parts.
            if (filter.size() <= parts.size() && std::equal(filter.begin(), filter.end(), parts.begin())) return true;
        }
        return false;
    };
    std::vector<BrowseData> items;
    const auto add = [&](const fs::path& entry, const std::vector<std::string>& parts) {
        // The snapshot's top folder has no parts, so it is reported under the mount path with an
        // empty name.
        items.push_back(ItemOf(entry, Joined(snapshot.mountPath, snapshot.delimiter, parts),
                               parts.empty() ? std::string() : parts.back(), snapshot.params));
        if (items.size() < SnapshotEngine::kItemsPerResponse) return true;
        // 2500 items go out as two full responses, each followed by progress, and the last 500
        // after the loops. False tells the walk to stop.
        return answer.SendItems(items) && answer.SendType(kProgress);
    };
    for (auto path : request.get(BrowseRequest::kPaths)) {
        const std::string text = path.get(databrowse::BrowsePath::kPath);
        std::vector<std::string> parts;
        if (!PartsBelow(text, snapshot.mountPath, snapshot.delimiter, parts) || ThroughLink(snapshot.top, parts)) {
            (void)answer.SendError("Path [" + text + "] is not inside the snapshot mounted at [" + snapshot.mountPath + "]");
            return;
        }
        fs::path top = snapshot.top;
        for (const std::string& part : parts) top /= part;
        std::error_code ec;
        // A path that does not exist is skipped without an error, and the remaining paths are
        // still answered.
        if (!fs::exists(fs::symlink_status(top, ec)) || filtered(parts)) continue;
        // Depth first, each folder's entries in name order; links are items, never walked into.
        std::vector<std::pair<fs::path, std::vector<std::string>>> pending{{top, parts}};
        while (!pending.empty()) {
            // Moved out before the pop, which destroys the element; the pushes below may also
            // reallocate the vector.
            auto [entry, entryParts] = std::move(pending.back());
            pending.pop_back();
            if (!add(entry, entryParts)) return;
            const std::vector<fs::path> children = ChildrenOf(entry);
            // Pushed in reverse because the last one in is popped first: for children b and c, b
            // and all below it come before c. A filtered folder is never pushed, so nothing below
            // it is read.
            for (auto child = children.rbegin(); child != children.rend(); ++child) {
                std::vector<std::string> childParts = entryParts;
                childParts.push_back(child->filename().string());
                if (!filtered(childParts)) pending.emplace_back(*child, std::move(childParts));
            }
        }
    }
    if (!items.empty()) (void)answer.SendItems(items);
}

}  // namespace

KeskError SnapshotEngine::Answer(const std::string& server, const std::string& home, BrowseRequest& request,
                                 IdxBrowseResponseCallback& callback) {
    {
        EngineRecord& record = Record();
        // Held just for this block, so a long walk does not hold up other requests. Requests
        // refused further down are recorded too.
        MutexLock lock(record.mutex);
        record.runs.push_back(Run{server, request});
    }
    const auto config = request.get(BrowseRequest::kAdvancedConfig)
                            .get(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                            .get(databrowse::BrowseAdvancedSettings::kExtendedConfig)
                            .get(databrowse::BrowseExtendedConfig::kLiveBrowse);
    const auto params = config.get(databrowse::BrowseAdvConfigLiveBrowse::kParams);
    const std::string mountPath = params.get(FsLiveBrowseParams::kMountPath);
    const std::string name =
        params.get(FsLiveBrowseParams::kMountSnapInfo).get(IdxMetadata::MountSnapInfo::kSnapshotName);
    Answerer answer(callback);
    std::error_code ec;
    // Only a path is formed here. The name check has to stay ahead of the directory test, so that
    // a name which is not a plain component never reaches the disk.
    const fs::path top = fs::path(IndexDirManager::SnapshotsDir(home)) / name;
    if (!KeskPath::IsPlainName(name) || mountPath.empty()) {
        (void)answer.SendError("Snapshot [" + name + "] is not a snapshot name");
    } else if (!fs::is_directory(fs::symlink_status(top, ec))) {
        (void)answer.SendError("Snapshot [" + name + "] is not mounted on [" + server + "]");
    } else {
        // The folder was tested with symlink_status, so a link bearing the snapshot's name does
        // not count as mounted.
        const Snapshot snapshot{top, mountPath, DelimiterOf(mountPath), params};
        const bool restore = request.get(BrowseRequest::kTarget)
                                 .get(databrowse::IndexTargetInfo::kIndexTarget)
                                 .get(databrowse::IndexTarget::kFlags)
                                 .get(databrowse::RequestMode::kRestore) != 0;
        if (restore) Restore(snapshot, request, answer);
        else Browse(snapshot, request, answer);
    }
    (void)answer.SendType(kEnd);
    // An error response is an answer, not a failure: for a snapshot that is not mounted the
    // callback gets the error and the end, and this returns success if it accepted both.
    return answer.Outcome();
}

std::vector<SnapshotEngine::Run> SnapshotEngine::Recorded() {
    EngineRecord& record = Record();
    // The copy is made under the lock, so the caller can read it while other requests are being
    // recorded.
    MutexLock lock(record.mutex);
    return record.runs;
}

void SnapshotEngine::ClearRecorded() {
    EngineRecord& record = Record();
    MutexLock lock(record.mutex);
    record.runs.clear();
}

}  // namespace I2
