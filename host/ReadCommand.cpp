#include "ReadCommand.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>

#include "BackupCommand.h"
#include "HostServer.h"
#include "appmanager/SchedularInterfaceNet.h"
#include "base/EvLogSink.h"
#include "base/Clock.h"
#include "appmanager/ArchiveManagerDS.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/MsgHandlerParam.h"
#include "idxclient/IdxSrvClient.h"
#include "messages/BrowseEnums.h"
#include "requests/Requests.h"

namespace IdxHost {

namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseResponse;
using databrowse::BrowseResult;

constexpr const char* kDataQueryId = "data";
constexpr const char* kCountQueryId = "count";
constexpr int64_t kVersionsCap = 255;  // the most versions an all-versions answer holds
constexpr uint64_t kRestoreJob = 0;    // the job a restore request names: none

// The index of the tree at root, from the index home alone.
KeskError DatabaseOfRoot(const std::string& root, unsigned long appType, ReadTarget& target) {
    if (!FindDatabase(root, appType, target.dbGroup, target.dbName)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No backup of [%s]", root.c_str());
    }
    target.root = root;
    return KeskError();
}

KeskError NoIndexHolds(const std::string& path) {
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No index holds [%s]: back up a directory that holds it first",
                                   path.c_str());
}

// The index databases of the backup set the host writes, in the order of their names.
std::vector<std::string> DatabasesOfHome(const std::string& home, std::string& group) {
    std::string unused;
    DatabaseOf("/", group, unused);
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(home + "/" + group, ec)) {
        if (entry.is_directory(ec)) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The only index database of the backup set the host writes.
KeskError OnlyDatabase(const std::string& home, ReadTarget& target) {
    std::string group;
    const std::vector<std::string> names = DatabasesOfHome(home, group);
    if (names.empty()) return NoIndexHolds("/");
    if (names.size() > 1) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "[%zu] indexes in [%s]: name the folder to search with --under",
                                       names.size(), home.c_str());
    }
    target.dbGroup = group;
    target.dbName = names.front();
    return KeskError();
}

// The view and component of the database's first file-system view that has a component; found is
// false when it has none yet.
KeskError FirstViewOf(const std::string& home, ReadTarget& target, bool& found) {
    found = false;
    Indexing::DbProps props;
    KeskError err = I2::Utils::ReadDbPropsFromDisk(home + "/" + target.dbGroup + "/" + target.dbName, props);
    if (err.IsError()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No index database [%s] in [%s]: %s", target.dbName.c_str(),
                                       home.c_str(), err.GetText().c_str());
    }
    for (Indexing::DbView::CRef view : props.get(Indexing::DbProps::kViews)) {
        for (Indexing::DbComponent::CRef component : view.get(Indexing::DbView::kComponents)) {
            target.view = view.get(Indexing::DbView::kViewId);
            target.component = component.get(Indexing::DbComponent::kComponentId);
            found = true;
            return KeskError();
        }
    }
    return KeskError();
}

KeskError ViewOfDatabase(const std::string& home, ReadTarget& target) {
    bool found = false;
    KeskError err = FirstViewOf(home, target, found);
    if (err.IsError()) return err;
    if (!found) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "Index database [%s] has no view yet", target.dbName.c_str());
    return KeskError();
}

// The indexes of the home that hold options.path as a folder (every one for an empty path), in the
// order of their names. An index without a view yet holds nothing.
KeskError IndexesHoldingFolder(HostServer& server, const ReadOptions& options, std::vector<ReadTarget>& targets) {
    std::string group;
    for (const std::string& name : DatabasesOfHome(options.home, group)) {
        // A folder without properties is no database: its making stopped before they were written.
        if (I2::IdxCTreeDbManager::Instance()->CheckDbExists(I2::db_params_t(group, name)).IsError()) continue;
        ReadTarget target;
        target.dbGroup = group;
        target.dbName = name;
        bool hasView = false;
        KeskError err = FirstViewOf(options.home, target, hasView);
        if (err.IsError()) return err;
        if (!hasView) continue;
        if (!options.path.empty()) {
            bool holds = false;
            err = server.HoldsFolder(target.dbGroup, target.dbName, target.view, target.component, options.path, holds);
            if (err.IsError()) return err;
            if (!holds) continue;
        }
        targets.push_back(target);
    }
    return KeskError();
}

// The host's own index server, registered under kSubclientIndexServer while a read over several
// indexes runs: each part routed to it runs on the browse road in this index home, with the
// primary copy of its own database. Archive file numbers repeat from one index to the next (each
// directory's jobs count from 1), so one copy of them all would let an archive file that one index
// no longer reads (of a cycle before its last full job, or of a failed job) pass for another
// index's of the same number. The parts of one read run one after another
// (the fan-out runs them on one lane), so the process-wide copy is the running part's.
class SubclientIndexServer {
public:
    using Copy = std::vector<ArchiveManagerDS::CopyAfile>;

    SubclientIndexServer() = default;
    ~SubclientIndexServer() {
        if (m_registered) I2::IdxSrvClient::UnregisterServer(kSubclientIndexServer);
    }
    SubclientIndexServer(const SubclientIndexServer&) = delete;
    SubclientIndexServer& operator=(const SubclientIndexServer&) = delete;

    // Reads the primary copy of each target at atTime and leaves out the targets with no archive
    // file written by then (the first alone stays when none has one); registers the server when
    // more than one is left.
    KeskError Serve(HostServer& server, int64_t atTime, std::vector<ReadTarget>& targets) {
        auto copies = std::make_shared<std::map<std::string, Copy>>();
        std::vector<ReadTarget> backedUp;
        for (const ReadTarget& target : targets) {
            Copy copy;
            KeskError err = server.PrimaryCopyOf(target.dbGroup, target.dbName, atTime, copy);
            if (err.IsError()) return err;
            const bool writtenBy = std::any_of(copy.begin(), copy.end(), [atTime](const ArchiveManagerDS::CopyAfile& afile) {
                return static_cast<int64_t>(afile.time) <= atTime;
            });
            if (!writtenBy) continue;
            backedUp.push_back(target);
            (*copies)[target.dbName] = std::move(copy);
        }
        if (backedUp.empty()) backedUp.push_back(targets.front());
        targets = std::move(backedUp);
        if (targets.size() < 2) return KeskError();
        I2::IdxSrvClient::RegisterServer(kSubclientIndexServer, I2::IndexDirManager::Instance()->GetIndexHome(),
                                         [copies = std::shared_ptr<const std::map<std::string, Copy>>(copies)](
                                             I2::MsgHandlerParam* param) { return RunPart(*copies, param); });
        m_registered = true;
        return KeskError();
    }

private:
    // Runs one routed part (param, taken) on the browse road with the copy of its database.
    static KeskError RunPart(const std::map<std::string, Copy>& copies, I2::MsgHandlerParam* param) {
        std::unique_ptr<I2::MsgHandlerParam> owned(param);
        const I2::LocalBrowseRoad browse = I2::IdxSrvClient::GetLocalBrowseRoad();
        if (browse == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "No browse road to run the request on");
        const KeskMessageBase* request = owned->GetRequest();
        std::string dbName;
        if (request != nullptr && request->getTagID() == databrowse::BrowseRequest::kClassHash) {
            dbName = databrowse::BrowseRequest::CRef(*request)
                         .get(databrowse::BrowseRequest::kTarget)
                         .get(databrowse::IndexTargetInfo::kIndexTarget)
                         .get(databrowse::IndexTarget::kIndexDbInfo)
                         .get(databrowse::IndexDBInfo::kDatabaseInfo)
                         .get(databrowse::DatabaseInfo::kDb);
        }
        // A database not read here has no archive file in the copy, so nothing of it is current.
        auto found = copies.find(dbName);
        ArchiveManagerDS::SetCopy(HostServer::kPrimaryCopy, found != copies.end() ? found->second : Copy());
        return browse(owned.release());
    }

    bool m_registered = false;
};


int64_t SortField(ReadSort sort) {
    switch (sort) {
    case ReadSort::kTime: return databrowse::FBF_MODIFICATION_TIME;
    case ReadSort::kSize: return databrowse::FBF_SIZE;
    case ReadSort::kName: break;
    }
    return databrowse::FBF_NAME;
}

ReadItem ItemOf(BrowseData::CRef data) {
    ReadItem item;
    item.name = data.get(BrowseData::kName);
    item.path = data.get(BrowseData::kPath);
    if (item.path.empty()) item.path = data.get(BrowseData::kDisplayPath);
    item.folder = data.get(BrowseData::kFlags).get(databrowse::BrowseItemFlags::kDir) != 0;
    // The agent records a link's target behind a prefix that the index answers as a device (flag
    // 7), a target without it as a link (flag 6): the host's agent sends either only for a link.
    item.link = data.get(BrowseData::kFlags).get(databrowse::BrowseItemFlags::kFlag6) != 0 ||
                data.get(BrowseData::kFlags).get(databrowse::BrowseItemFlags::kFlag7) != 0;
    item.size = data.get(BrowseData::kSize);
    item.modified = data.get(BrowseData::kMtime);
    item.version = data.get(BrowseData::kVersion);
    BrowseDataAdvanced::CRef advanced = data.get(BrowseData::kAdvanced);
    item.jobId = advanced.get(BrowseDataAdvanced::kJobId);
    item.afileNumber = advanced.get(BrowseDataAdvanced::kAfileNumber);
    item.offset = advanced.get(BrowseDataAdvanced::kOffset);
    return item;
}

std::string Cell(int64_t value) { return std::to_string(value); }

const char* TypeOf(const ReadItem& item) { return item.folder ? "folder" : item.link ? "link" : "file"; }

// The time a read sees the index at: its --at, or now by the clock the backups take their times from.
int64_t ReadTime(const ReadOptions& options) {
    if (options.at != ReadOptions::kNow) return options.at;
    return static_cast<int64_t>(I2::Utils::Clock::Now());
}

// The items per page a request asks for: an all-versions answer holds at most kVersionsCap, so
// that the next page starts where the last one ended.
int64_t PageSizeOf(const ReadOptions& options) {
    return options.kind == ReadKind::kVersions ? std::min(options.pageSize, kVersionsCap) : options.pageSize;
}

// The place of the first item of a page (page 1 the first): a page past what 64 bits count lies
// past the end of every answer, not on an early page.
int64_t PageStart(int64_t page, int64_t pageSize) {
    const int64_t before = std::max<int64_t>(page, 1) - 1;
    if (pageSize > 0 && before > INT64_MAX / pageSize) return INT64_MAX;
    return before * std::max<int64_t>(pageSize, 0);
}

}  // namespace

std::string NewSessionId() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return "idxhost-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

KeskError FindIndexTarget(const std::string& home, const std::string& path, ReadTarget& target,
                          unsigned long appType) {
    target = ReadTarget();
    KeskError err;
    if (path.empty()) {
        err = OnlyDatabase(home, target);
    } else {
        err = NoIndexHolds(path);
        for (std::filesystem::path at(path);; at = at.parent_path()) {
            if (DatabaseOfRoot(at.string(), appType, target).IsSuccess()) {
                err = KeskError();
                break;
            }
            if (at == at.parent_path()) break;
        }
    }
    return err;
}

KeskError FindReadTarget(const std::string& home, const std::string& path, ReadTarget& target,
                         unsigned long appType) {
    KeskError err = FindIndexTarget(home, path, target, appType);
    if (err.IsError()) return err;
    return ViewOfDatabase(home, target);
}

KeskError FindReadTargets(HostServer& server, const ReadOptions& options, std::vector<ReadTarget>& targets) {
    targets.clear();
    const bool acrossIndexes = options.kind == ReadKind::kBrowse || options.kind == ReadKind::kFind;
    if (!acrossIndexes || !options.path.empty()) {
        ReadTarget target;
        KeskError err = FindReadTarget(options.home, options.path, target, options.appType);
        // Inside a backed-up directory, or a failure of its own: no other index is read.
        if (!acrossIndexes || err.GetErrNo() != 2 || !target.root.empty()) {
            if (err.IsSuccess()) targets.push_back(target);
            return err;
        }
    }
    KeskError err = IndexesHoldingFolder(server, options, targets);
    if (err.IsError()) return err;
    if (targets.empty()) return NoIndexHolds(options.path.empty() ? "/" : options.path);
    return KeskError();
}

namespace {

// The request of options without the database it reads.
IdxTest::RequestBuilder ReadRequestOf(const ReadOptions& options) {
    using IdxTest::RequestBuilder;
    const int64_t pageSize = PageSizeOf(options);
    const int64_t start = PageStart(options.page, pageSize);
    const int64_t order = options.descending ? 0 : 1;  // the sort order flag set is ascending
    RequestBuilder builder;
    switch (options.kind) {
    case ReadKind::kBrowse:
        builder = RequestBuilder::Browse(options.path);
        builder.DataQuery(kDataQueryId, start, pageSize, {SortField(options.sort)}, order).CountQuery(kCountQueryId);
        break;
    case ReadKind::kFind: {
        const std::string under = options.path == "/" ? "" : options.path;
        builder = RequestBuilder().OpType(1).Path(under + "/**/*");
        builder.DataQuery(kDataQueryId, start, pageSize, {SortField(options.sort)}, order)
            .Criterion(databrowse::FBF_NAME, 9, {options.pattern})
            .CountQuery(kCountQueryId)
            .Criterion(databrowse::FBF_NAME, 9, {options.pattern});  // the total counts the hits, not the folder
        break;
    }
    case ReadKind::kVersions:
        builder = RequestBuilder::AllVersions(options.path);
        // Newest first (the order flag clear), a page at a time, with the count of them all.
        builder.DataQuery(kDataQueryId, start, pageSize, {}, 0).CountQuery(kCountQueryId);
        break;
    case ReadKind::kRestore:
        builder = RequestBuilder::Restore(options.path);
        break;
    case ReadKind::kMedia:
        builder = RequestBuilder::ListMedia(options.path);
        builder.RestoreMarker(1);
        break;
    }
    // A to-time of 0 asks for no bound; the moment 0 itself lies before every backup, as the
    // times before it do.
    const int64_t to = options.at == 0 ? -1 : ReadTime(options);
    builder.Times(0, to);
    return builder;
}

// The request builder holds, with what every read sends besides.
databrowse::BrowseRequest FinishReadRequest(IdxTest::RequestBuilder& builder, const ReadOptions& options) {
    databrowse::BrowseRequest request = builder.Get();
    // Read from the host's one copy, so that a time before the first backup is told apart from
    // an empty folder.
    request.edit(databrowse::BrowseRequest::kAdvancedConfig)
        .set(databrowse::BrowseAdvancedConfig::kCopyPrecedence, static_cast<int64_t>(HostServer::kPrimaryCopy));
    const std::string session = options.sessionId.empty() ? NewSessionId() : options.sessionId;
    request.edit(databrowse::BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, session);
    databrowse::IndexTarget::Ref indexTarget =
        request.edit(databrowse::BrowseRequest::kTarget).edit(databrowse::IndexTargetInfo::kIndexTarget);
    indexTarget.set(databrowse::IndexTarget::kApplicationType, static_cast<int64_t>(options.appType));
    // A restore keeps its finished result under a restore-vector directory of its own session.
    if (options.kind == ReadKind::kRestore) indexTarget.set(databrowse::IndexTarget::kRestoreVectorDir, "rv-" + session);
    return request;
}

}  // namespace

databrowse::BrowseRequest BuildReadRequest(const ReadOptions& options, const ReadTarget& target) {
    IdxTest::RequestBuilder builder = ReadRequestOf(options);
    builder.Database(target.dbGroup, target.dbName).View(target.view, target.component);
    return FinishReadRequest(builder, options);
}

databrowse::BrowseRequest BuildReadRequest(const ReadOptions& options, const std::vector<ReadTarget>& targets) {
    if (targets.size() < 2) return BuildReadRequest(options, targets.empty() ? ReadTarget() : targets.front());
    std::vector<IdxTest::SubclientIndex> indexes;
    for (const ReadTarget& target : targets) {
        const auto subclientId = static_cast<int64_t>(indexes.size() + 1);
        indexes.push_back({target.dbName, target.view, target.component, kSubclientIndexServer, subclientId});
    }
    IdxTest::RequestBuilder builder = ReadRequestOf(options);
    // The backup set has no index of its own: the request is addressed to its first subclient
    // index, of which the handler reads nothing when it routes a part to each.
    builder.Database(targets.front().dbGroup, targets.front().dbName)
        .SubclientIndexes(indexes, static_cast<int64_t>(options.appType));
    return FinishReadRequest(builder, options);
}

void ReadResponse(const KeskMessageBase& message, ReadAnswer& answer) {
    if (message.getTagID() != BrowseResponse::kClassHash) return;
    BrowseResponse::CRef response(message);
    const int64_t type = response.get(BrowseResponse::kResponseType);
    if (type == databrowse::BROWSE_RESPONSE_END) answer.ended = true;
    for (databrowse::BrowseError::CRef error : response.get(BrowseResponse::kErrors)) {
        if (answer.errorNumber != 0) break;
        answer.errorNumber = error.get(databrowse::BrowseError::kErrorNumber);
        answer.errorText = error.get(databrowse::BrowseError::kErrorText);
    }
    BrowseResult::CRef result = response.get(BrowseResponse::kResult);
    for (BrowseData::CRef data : result.get(BrowseResult::kItems)) answer.items.push_back(ItemOf(data));
    for (databrowse::AggregateResult::CRef aggregate : result.get(BrowseResult::kAggregateResults)) {
        answer.total = aggregate.get(databrowse::AggregateResult::kValue);
    }
    for (databrowse::LogicalMedia::CRef medium : result.get(BrowseResult::kMedia)) {
        answer.media.push_back({medium.get(databrowse::LogicalMedia::kMediaAfileId),
                                medium.get(databrowse::LogicalMedia::kMediaInstallation)
                                    .get(KeskEntities::InstallationEntity::kInstallationId)});
    }
}

void ReadResponses(const std::vector<KeskMessageBase>& responses, ReadAnswer& answer) {
    for (const KeskMessageBase& message : responses) ReadResponse(message, answer);
}

KeskError CheckAnswer(const ReadAnswer& answer) {
    if (answer.errorNumber != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, static_cast<int>(answer.errorNumber), "%s", answer.errorText.c_str());
    }
    if (!answer.ended) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                       "The answer ended before its end response: [%zu] items came, more may be missing",
                                       answer.items.size());
    }
    return KeskError();
}

KeskError RunRead(const ReadOptions& options, ReadAnswer& answer) {
    answer = ReadAnswer();
    HostServer server(options.appType);
    if (!server.IsUsable()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No index application for application type [%lu]",
                                       options.appType);
    }
    std::vector<ReadTarget> targets;
    KeskError err = FindReadTargets(server, options, targets);
    if (err.IsError()) return err;
    // Both the copy and the request see the index at one time, read once.
    ReadOptions at = options;
    at.at = ReadTime(options);
    EvLogCapture capture;
    SubclientIndexServer acrossIndexes;
    if (targets.size() > 1) {
        err = acrossIndexes.Serve(server, at.at, targets);
        if (err.IsError()) return err;
    }
    if (targets.size() == 1) {
        err = server.RegisterPrimaryCopy(targets.front().dbGroup, targets.front().dbName, at.at);
        if (err.IsError()) return err;
    }
    // The host, as the scheduler, starts every restore with links followed: what a link points to
    // is restored with it, wherever it lies. The request names no job of its own (job 0).
    if (options.kind == ReadKind::kRestore) {
        SchedularInterfaceNet::SetTaskOptionBoolean(kRestoreJob, KESK_TASK_OPTION_FOLLOW_SYMLINKS_4, true);
    }
    // Each response is read as a worker sends it and let go: only the items' rows stay.
    server.SetAnswerSink([&answer, &options](const KeskMessageBase& message) {
        if (options.onResponse) options.onResponse(message);
        ReadResponse(message, answer);
        return KeskError();
    });
    err = server.SendRequest(std::make_unique<databrowse::BrowseRequest>(BuildReadRequest(at, targets)));
    HostServer::WaitForWorkers();
    server.SetAnswerSink(nullptr);
    answer.serverErrors = ErrorLinesOf(capture);
    if (err.IsError()) return err;
    return CheckAnswer(answer);
}

void PrintTable(const ReadOptions& options, const ReadAnswer& answer, std::FILE* out) {
    std::vector<std::vector<std::string>> rows;
    switch (options.kind) {
    case ReadKind::kBrowse:
    case ReadKind::kFind:
        rows.push_back({options.kind == ReadKind::kFind ? "PATH" : "NAME", "TYPE", "SIZE", "MODIFIED"});
        for (const ReadItem& item : answer.items) {
            rows.push_back({EscapeControls(options.kind == ReadKind::kFind ? item.path : item.name), TypeOf(item),
                            Cell(item.size), FormatTime(item.modified)});
        }
        break;
    case ReadKind::kVersions:
        rows.push_back({"VERSION", "MODIFIED", "SIZE", "JOB", "AFILE"});
        for (const ReadItem& item : answer.items) {
            rows.push_back({Cell(item.version), FormatTime(item.modified), Cell(item.size), Cell(item.jobId),
                            Cell(item.afileNumber)});
        }
        break;
    case ReadKind::kRestore:
        rows.push_back({"PATH", "SIZE", "MODIFIED", "AFILE", "OFFSET"});
        for (const ReadItem& item : answer.items) {
            rows.push_back({EscapeControls(item.path), Cell(item.size), FormatTime(item.modified), Cell(item.afileNumber),
                            Cell(item.offset)});
        }
        break;
    case ReadKind::kMedia:
        rows.push_back({"AFILE", "INSTALLATION"});
        for (const ReadMedium& medium : answer.media) rows.push_back({Cell(medium.afileId), Cell(medium.installationId)});
        break;
    }
    PrintRows(rows, out);
    if (options.kind == ReadKind::kBrowse || options.kind == ReadKind::kFind || options.kind == ReadKind::kVersions) {
        std::fprintf(out, "page %lld, %lld per page, %lld in all\n", static_cast<long long>(options.page),
                     static_cast<long long>(PageSizeOf(options)), static_cast<long long>(answer.total));
    } else if (options.kind == ReadKind::kRestore) {
        std::fprintf(out, "%zu items\n", answer.items.size());
    }
}

void PrintRows(const std::vector<std::vector<std::string>>& rows, std::FILE* out) {
    if (rows.empty()) return;
    std::vector<size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows) {
        for (size_t column = 0; column < row.size() && column < widths.size(); ++column) {
            widths[column] = std::max(widths[column], row[column].size());
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (size_t column = 0; column < row.size(); ++column) {
            const bool last = column + 1 == row.size();
            line += row[column];
            if (!last && column < widths.size()) line += std::string(widths[column] - row[column].size() + 2, ' ');
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
}

std::string EscapeControls(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            char octal[8];
            std::snprintf(octal, sizeof(octal), "\\%03o", byte);
            escaped += octal;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string FormatTime(int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (::localtime_r(&time, &local) == nullptr) return std::to_string(seconds);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

bool ParseTime(const std::string& text, int64_t& seconds) {
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 12) {
        seconds = std::stoll(text);
        return true;
    }
    static const char* const kForms[] = {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M",
                                         "%Y-%m-%d %H:%M", "%Y-%m-%d"};
    for (const char* form : kForms) {
        std::tm local{};
        const char* end = ::strptime(text.c_str(), form, &local);
        if (end == nullptr || *end != '\0') continue;
        local.tm_isdst = -1;
        const std::time_t time = std::mktime(&local);
        if (time == static_cast<std::time_t>(-1)) return false;
        seconds = static_cast<int64_t>(time);
        return true;
    }
    return false;
}

}  // namespace IdxHost
