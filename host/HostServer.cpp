/*
 * Hands index requests to one index application inside this process and reads back what an index
 * database holds. A request travels with a MsgHandlerParam to the application's handler; answers
 * gather on m_connection and are complete only once WaitForWorkers has returned. The read methods
 * empty their result, then go through ReadDatabase, which opens the database read-only on m_app
 * and closes it again, so a database that does not exist gives an empty result and no error.
 * Beside that, KeepOpen holds one database open at a time on a connection of its own, shared with
 * m_checkpointer, until CloseKeptDatabase lets it go.
 */
#include "HostServer.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "appmanager/ArchiveManagerDS.h"
#include "base/EvLogSink.h"
#include "core/IdxAppFactory.h"
#include "base/OrbinIdMapper.h"
#include "core/IdxCTreeApp.h"
#include "core/IdxFSApp.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/MsgHandlerParam.h"
#include "messages/MessageClasses.h"
#include "requests/Requests.h"

namespace IdxHost {

namespace {

// The constructor opens m_connection under this handle and each MsgHandlerParam carries the same
// one, so a request and the session that collects its answers stay matched.
constexpr int64_t kHostSessionHandle = 1;

using Handler = std::function<KeskError(I2::IdxCTreeApp&, I2::MsgHandlerParam*)>;

// The handler that takes each request class, as an index server routes its incoming messages.
const std::map<std::string, Handler>& HandlersByClass() {
    using App = I2::IdxCTreeApp;
    // The keys must equal what getClassName() returns, since Hand looks a request up by that text;
    // a class without an entry is refused there. App here is the local alias for IdxCTreeApp and
    // hides, inside this function only, the App:: scope that holds the generic responses.
    static const std::map<std::string, Handler> handlers = {
        {"databrowse::BrowseRequest", &App::HandleBrowseReqMsg},
        {"Indexing::IdxPlaybackRequest", &App::HandlePlayBackReqMsg},
        {"Indexing::AfileTobackupSetGUID", &App::HandleDataAgingReqMsg},
        {"Indexing::IdxPruningRequestMsg", &App::ProcessIdxPruningRequestMsg},
        {"Indexing::FailJob", &App::HandleFailJobMsg},
        {"Indexing::CompactDbReq", &App::HandleCompactReqMsg},
        {"Indexing::LockIdxDBReq", &App::HandleLockDbReqMsg},
        {"Indexing::IdxLiveUpdateReq", &App::HandleLiveUpdateReq},
        {"Indexing::ValidateDbReq", &App::HandleValidateDbReqMsg},
        {"Indexing::DataValidationReq", &App::HandleDataValidationReq},
        {"Indexing::HardCommitReq", &App::HandleHardCommitReq},
    };
    return handlers;
}

// The committed images of an index and the cycle a read at atTime sees. Image ids follow the
// order the jobs ran in: the cycle begins with the newest full image among those that ended by then.
struct CycleImages {
    // Takes in images that ended after atTime as well; only startImage and cycle are bound by the
    // time.
    std::set<uint32_t> committed;
    uint32_t startImage = 0;  // 0: no full image ended by then
    IndexCycle cycle;
};

// One pass over the image table gives all three results. With committed images 1 (full, ended
// 100), 2 (not full, ended 200) and 3 (full, ended 300), a read at 250 gets startImage 1,
// fullEndTime 100, the larger job id of images 1 and 2 as lastJobId, and 1, 2 and 3 in committed.
CycleImages CycleAt(I2::CommonView& common, int64_t atTime) {
    CycleImages images;
    I2::ImageTableCursor* image = common.GetImageTable()->ScanByImageId(1);
    for (; image != nullptr && image->IsOK(); ++(*image)) {
        if ((image->GetFlags() & I2::kImageFlagCommitted) == 0) continue;
        images.committed.insert(image->GetImageId());
        // An end time of 0 means no end was recorded. Without the first test it would compare as
        // earlier than nearly every atTime and count as ended.
        const bool endedBy = image->GetEndTime() != 0 && static_cast<int64_t>(image->GetEndTime()) <= atTime;
        if (!endedBy) continue;
        images.cycle.lastJobId = std::max(images.cycle.lastJobId, image->GetJobId());
        // The comparison of ids, not of end times, picks the newest full image; startImage,
        // fullJobId and fullEndTime are set together so that they describe the same image.
        if ((image->GetType() & I2::kBackupTypeFullMask) != 0 && image->GetImageId() > images.startImage) {
            images.startImage = image->GetImageId();
            images.cycle.fullJobId = image->GetJobId();
            images.cycle.fullEndTime = static_cast<int64_t>(image->GetEndTime());
        }
    }
    return images;
}

}  // namespace

// Gives the distinct error texts in the order they were first logged. The limit counts kept lines,
// not records looked at, and is compared only after a line is added, so a limit of 0 sets no cap.
std::vector<std::string> ErrorLinesOf(const EvLogCapture& capture, size_t limit) {
    std::vector<std::string> lines;
    for (const EvLogRecord& record : capture.Records()) {
        // Levels below zero are the errors; zero and above is passed over, as is an error without
        // text.
        if (record.level >= 0 || record.text.empty()) continue;
        if (std::find(lines.begin(), lines.end(), record.text) != lines.end()) continue;
        lines.push_back(record.text);
        if (lines.size() == limit) break;
    }
    return lines;
}

// Stops at the first answer that carries an error and leaves its code and text in place. Each kind
// of answer reports failure in its own field, so each is brought down to one code where 0 means
// success. On false, code is 0 and text is empty. Answers of other classes are passed over.
bool FirstErrorAnswer(const std::vector<KeskMessageBase>& answers, int64_t& code, std::string& text) {
    code = 0;
    text.clear();
    for (const KeskMessageBase& answer : answers) {
        const uint32_t tag = answer.getTagID();
        if (tag == databrowse::BrowseResponse::kClassHash) {
            // One browse answer can hold several errors, and an entry numbered 0 is no failure, so
            // the search goes on past it to the next entry.
            for (databrowse::BrowseError::CRef error : databrowse::BrowseResponse::CRef(answer).get(
                     databrowse::BrowseResponse::kErrors)) {
                code = error.get(databrowse::BrowseError::kErrorNumber);
                text = error.get(databrowse::BrowseError::kErrorText);
                if (code != 0) return true;
            }
        } else if (tag == App::GenericResp::kClassHash) {
            // Generic responses are read for their code alone, so text stays empty and the caller
            // must be ready for a failure without words.
            code = App::GenericResp::CRef(answer).get(App::GenericResp::kErrorCode);
        } else if (tag == App::GenericEntityResponse::kClassHash) {
            code = App::GenericEntityResponse::CRef(answer).get(App::GenericEntityResponse::kErrorCode);
        } else if (tag == Indexing::HardCommitResp::kClassHash) {
            Indexing::HardCommitResp::CRef reply(answer);
            code = reply.get(Indexing::HardCommitResp::kErrorCode);
            text = reply.get(Indexing::HardCommitResp::kErrorText);
        } else if (tag == Indexing::DataValidationResp::kClassHash) {
            Indexing::DataValidationResp::CRef reply(answer);
            code = reply.get(Indexing::DataValidationResp::kErrorCode);
            text = reply.get(Indexing::DataValidationResp::kErrorText);
        } else if (tag == Indexing::ValidateDbResp::kClassHash) {
            // A validation that was not carried out answers status 1 with its failure's text.
            Indexing::ValidateDbResp::CRef reply(answer);
            code = reply.get(Indexing::ValidateDbResp::kStatus) == 1 ? 1 : 0;
            text = reply.get(Indexing::ValidateDbResp::kMessage);
        } else if (tag == Indexing::LockIdxDBResp::kClassHash) {
            // A lock request that failed answers with its failure's text; one that was carried out
            // with none.
            Indexing::LockIdxDBResp::CRef reply(answer);
            text = reply.get(Indexing::LockIdxDBResp::kError);
            code = text.empty() ? 0 : 1;
        }
        // Reaching the next answer means code is still 0, which is why a class without a branch
        // above cannot inherit an earlier failure. The text is cleared because a successful answer
        // may have filled it.
        if (code != 0) return true;
        text.clear();
    }
    return false;
}

HostServer::HostServer(unsigned long appType)
    : m_appType(appType), m_app(I2::CreateIdxCTreeApp(appType)), m_connection(m_server.OpenSession(kHostSessionHandle)) {}

// Makes an application only to ask for its delimiter, so no HostServer is needed. A type for which
// none can be made gives '\0', which callers must tell from a real delimiter.
char HostServer::PathDelimiterOf(unsigned long appType) {
    const std::unique_ptr<I2::IdxCTreeApp> app(I2::CreateIdxCTreeApp(appType));
    return app != nullptr ? app->getDelimiter() : '\0';
}

HostServer::~HostServer() {
    // Workers answer on the server's session: none may outlive it. A server that queued nothing
    // has no workers to wait for, and does not start the pools only to find them idle.
    if (m_handedWork) WaitForWorkers();
    CloseKeptDatabase();
}

// May be called with nothing kept: the empty database name then skips the closing of connections,
// and the cleared parameters make a second call harmless.
void HostServer::CloseKeptDatabase() {
    // The checkpointer was given a reference to the store of its own in KeepOpen, so it is stopped
    // before ours is dropped and before idle connections are closed.
    m_checkpointer.Stop();
    m_keptOpen.reset();
    // The index's last connection closes here, copying in what is left of its write-ahead log
    // and removing it, rather than waiting idle for a reader this run will not make.
    if (!m_keptParams.dbName.empty()) (void)I2::IdxCTreeDbManager::Instance()->CloseIdleConnections(m_keptParams);
    m_keptParams = I2::db_params_t();
}

// Passes no view, so a database made this way gets no file-system view and is not kept open.
KeskError HostServer::EnsureDatabase(const std::string& dbGroup, const std::string& dbName, bool& created) {
    return EnsureDatabase(dbGroup, dbName, nullptr, created);
}

// Readies a database for a job and keeps it open. Failing to keep it open is ignored, so the job
// still goes ahead without the kept connection; failing to make it is returned.
KeskError HostServer::OpenJobDatabase(const std::string& dbGroup, const std::string& dbName,
                                      const std::string& viewId, const std::string& componentId, bool& created) {
    const std::pair<std::string, std::string> view(viewId, componentId);
    KeskError err = EnsureDatabase(dbGroup, dbName, &view, created);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!created) (void)KeepOpen(dbGroup, dbName);  // one made here is kept open already
    return KeskError();
}

// Leaves an existing database untouched and reports created as false. For a new one, created turns
// true only after both the creation and the close have succeeded, so on an error it is false even
// though files may already be there.
KeskError HostServer::EnsureDatabase(const std::string& dbGroup, const std::string& dbName,
                                     const std::pair<std::string, std::string>* view, bool& created) {
    created = false;
    if (!m_app) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No index application to create [%s]", dbName.c_str());
    I2::IdxCTreeDbManager* manager = I2::IdxCTreeDbManager::Instance();
    if (manager->CheckDbExists(I2::db_params_t(dbGroup, dbName)).IsSuccess()) return KeskError();
    KeskError err = m_app->CreateDb(dbGroup, dbName);
    // Opening the view while the new database is still open on m_app puts the view in place before
    // the job's first request. fsView itself is not used further.
    if (err.IsSuccess() && view != nullptr) {
        auto* app = dynamic_cast<I2::IdxFSApp*>(m_app.get());
        I2::FSView* fsView = nullptr;
        if (app != nullptr) err = app->OpenFsView(view->first, view->second, fsView);
        // Done before CloseDb below, so that the kept connection is already there when the
        // creating one is closed.
        if (err.IsSuccess()) (void)KeepOpen(dbGroup, dbName);
    }
    // Closes whether or not the steps above succeeded, so m_app is not left holding this database.
    // The creation's error is reported ahead of the closing one, being the earlier cause.
    KeskError closeErr = m_app->CloseDb();
    if (err.IsError()) return err.Push(IDX_HERE);
    if (closeErr.IsError()) return closeErr.Push(IDX_HERE);
    created = true;
    return KeskError();
}

// Replaces whatever database was kept before. The old one is let go first, so after a failure
// nothing is kept, not even the earlier one. A separate application does the reading, which leaves
// m_app's own open database alone; EnsureDatabase relies on that, as it calls this before closing
// m_app's.
KeskError HostServer::KeepOpen(const std::string& dbGroup, const std::string& dbName) {
    CloseKeptDatabase();
    // The index's folder, as the library opens it; a reader's connection, which only reads, is let
    // go of once the copying connection holds the file open.
    std::unique_ptr<I2::IdxCTreeApp> reader(I2::CreateIdxCTreeApp(m_appType));
    auto* app = dynamic_cast<I2::IdxFSApp*>(reader.get());
    if (app == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No file-system application to read [%s]", dbName.c_str());
    KeskError err = app->OpenDb(I2::db_params_t(dbGroup, dbName), I2::DBMODE_READ);
    I2::CommonView* common = nullptr;
    if (err.IsSuccess()) err = app->OpenCommonView(common);
    std::shared_ptr<I2::IndexStore> kept;
    if (err.IsSuccess()) err = I2::IndexStore::OpenForCopying(common->GetStore()->GetDbDir(), kept);
    (void)app->CloseDb();  // read only: nothing to lose
    if (err.IsError()) return err.Push(IDX_HERE);
    // Two owners from here: m_keptOpen holds one reference and the checkpointer takes the other.
    // The parameters are set only on success, since CloseKeptDatabase takes a non-empty name to
    // mean that there are connections to close.
    m_keptOpen = kept;
    m_keptParams = I2::db_params_t(dbGroup, dbName);
    m_checkpointer.Start(std::move(kept));
    return KeskError();
}

// The common frame of the reads: read runs only when the database exists and has opened, and the
// database is closed afterwards even if read failed. Since read may not run at all and success is
// still returned, callers must set their results to empty beforehand.
KeskError HostServer::ReadDatabase(const std::string& dbGroup, const std::string& dbName,
                                   const std::function<KeskError(I2::IdxFSApp&)>& read) {
    const I2::db_params_t params(dbGroup, dbName);
    // An index that was never made is an ordinary case, as before a first job, and counts as
    // holding nothing.
    if (I2::IdxCTreeDbManager::Instance()->CheckDbExists(params).IsError()) return KeskError();
    auto* app = dynamic_cast<I2::IdxFSApp*>(m_app.get());
    if (app == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No file-system application to read [%s]", dbName.c_str());
    KeskError err = app->OpenDb(params, I2::DBMODE_READ);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = read(*app);
    (void)app->CloseDb();  // read only: nothing to lose
    // Its properties are there but not its index: its creation stopped before the index was made,
    // so it holds nothing yet, and its first writer makes the index.
    if (err.GetErrNo() == 2) return KeskError();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// The callback returns nothing, so an error from here concerns opening the database or its common
// view, never what the callback found in the tables.
KeskError HostServer::ReadCommonView(const std::string& dbGroup, const std::string& dbName,
                                     const std::function<void(I2::CommonView&)>& read) {
    return ReadDatabase(dbGroup, dbName, [&read](I2::IdxFSApp& app) {
        I2::CommonView* common = nullptr;
        KeskError err = app.OpenCommonView(common);
        if (err.IsSuccess()) read(*common);
        return err;
    });
}

// A view that is not an FSView answers false like a missing folder; a view that cannot be opened
// is an error, except for error 2, which ReadDatabase turns into success with holds still false.
KeskError HostServer::HoldsFolder(const std::string& dbGroup, const std::string& dbName, const std::string& viewId,
                                  const std::string& componentId, const std::string& folder, bool& holds) {
    holds = false;
    return ReadDatabase(dbGroup, dbName, [&](I2::IdxFSApp& app) {
        I2::DbView* view = nullptr;
        KeskError err = app.OpenDbView(viewId, componentId, view, false);
        if (err.IsError()) return err;
        auto* fsView = dynamic_cast<I2::FSView*>(view);
        holds = fsView != nullptr && fsView->DirectoryExists(folder) != 0;
        return KeskError();
    });
}

// Reads the image table first, sorting images into committed and open, because an archive file
// names only its image and the second pass needs the job behind it. An uncommitted image with
// files 20 (failed) and 21 (not failed) makes its job unfinished; with both failed, or with no
// files at all, it does not.
KeskError HostServer::ReadJobs(const std::string& dbGroup, const std::string& dbName, IndexJobs& jobs) {
    jobs = IndexJobs();
    return ReadCommonView(dbGroup, dbName, [&jobs](I2::CommonView& common) {
        // An uncommitted image is unfinished while one of its archive files is not marked failed.
        std::map<uint32_t, IndexJobs::Job> openImages;
        std::map<uint32_t, uint64_t> committedJobOfImage;
        I2::ImageTableCursor* image = common.GetImageTable()->ScanByImageId(1);
        for (; image != nullptr && image->IsOK(); ++(*image)) {
            // Counts every image, committed or not, so the result is the highest job id the index
            // has seen.
            jobs.lastJobId = std::max(jobs.lastJobId, image->GetJobId());
            if ((image->GetFlags() & I2::kImageFlagCommitted) != 0) {
                jobs.lastCommittedJobId = std::max(jobs.lastCommittedJobId, image->GetJobId());
                committedJobOfImage[image->GetImageId()] = image->GetJobId();
                continue;
            }
            openImages[image->GetImageId()] = {image->GetJobId(), image->GetOrbinNumber()};
        }
        I2::ArchiveFileTableCursor* afile = common.GetArchiveFileTable()->ScanByAfileId(1);
        for (; afile != nullptr && afile->IsOK(); ++(*afile)) {
            auto committed = committedJobOfImage.find(afile->GetImageId());
            // A job is readable while at least one of its archive files is neither aged nor
            // failed, so lastReadableJobId can be lower than lastCommittedJobId.
            if (committed != committedJobOfImage.end() && (afile->GetFlags() & I2::kAfileFlagAged) == 0 &&
                (afile->GetIdxFlags() & I2::kAfileIdxFlagFailed) == 0) {
                jobs.lastReadableJobId = std::max(jobs.lastReadableJobId, committed->second);
            }
            auto open = openImages.find(afile->GetImageId());
            if (open == openImages.end() || (afile->GetIdxFlags() & I2::kAfileIdxFlagFailed) != 0) continue;
            // A job with several archive files in use comes by here once for each, and must be
            // listed once.
            if (std::find(jobs.unfinished.begin(), jobs.unfinished.end(), open->second) == jobs.unfinished.end()) {
                jobs.unfinished.push_back(open->second);
            }
        }
        std::sort(jobs.unfinished.begin(), jobs.unfinished.end(),
                  [](const IndexJobs::Job& a, const IndexJobs::Job& b) { return a.jobId < b.jobId; });
    });
}

// A job gets its entry from a full image or from an archive file, so a committed job that has
// neither is absent from jobs. Neither the aged nor the failed flag is looked at: afileNumbers
// holds such files too.
KeskError HostServer::ReadCommittedJobs(const std::string& dbGroup, const std::string& dbName,
                                       std::map<uint64_t, CommittedJob>& jobs) {
    jobs.clear();
    return ReadCommonView(dbGroup, dbName, [&jobs](I2::CommonView& common) {
        std::map<uint32_t, uint64_t> committedJobOfImage;
        I2::ImageTableCursor* image = common.GetImageTable()->ScanByImageId(1);
        for (; image != nullptr && image->IsOK(); ++(*image)) {
            if ((image->GetFlags() & I2::kImageFlagCommitted) == 0) continue;
            committedJobOfImage[image->GetImageId()] = image->GetJobId();
            if ((image->GetType() & I2::kBackupTypeFullMask) != 0) jobs[image->GetJobId()].full = true;
        }
        I2::ArchiveFileTableCursor* afile = common.GetArchiveFileTable()->ScanByAfileId(1);
        for (; afile != nullptr && afile->IsOK(); ++(*afile)) {
            auto job = committedJobOfImage.find(afile->GetImageId());
            if (job != committedJobOfImage.end()) {
                jobs[job->second].afileNumbers.insert(static_cast<int64_t>(afile->GetAfileNumber()));
            }
        }
    });
}

// Collects the application GUID of every image, including those of jobs that never committed.
KeskError HostServer::ReadSubclients(const std::string& dbGroup, const std::string& dbName,
                                     std::set<std::string>& subclients) {
    subclients.clear();
    return ReadCommonView(dbGroup, dbName, [&subclients](I2::CommonView& common) {
        I2::ImageTableCursor* image = common.GetImageTable()->ScanByImageId(1);
        for (; image != nullptr && image->IsOK(); ++(*image)) subclients.insert(image->GetAppGuid());
    });
}

// True when at least one of subclients has an image in the index. An empty list, or a database
// that does not exist, gives false.
KeskError HostServer::HoldsTree(const std::string& dbGroup, const std::string& dbName,
                                const std::vector<std::string>& subclients, bool& holds) {
    holds = false;
    std::set<std::string> held;
    KeskError err = ReadSubclients(dbGroup, dbName, held);
    if (err.IsError()) return err;
    holds = std::any_of(subclients.begin(), subclients.end(),
                        [&held](const std::string& subclient) { return held.count(subclient) != 0; });
    return KeskError();
}

KeskError HostServer::ReadCycle(const std::string& dbGroup, const std::string& dbName, int64_t atTime,
                                IndexCycle& cycle) {
    cycle = IndexCycle();
    return ReadCommonView(dbGroup, dbName, [&cycle, atTime](I2::CommonView& common) {
        cycle = CycleAt(common, atTime).cycle;
    });
}

// Maps each archive file's id within the index to its archive file number, whatever its flags or
// the state of its image.
KeskError HostServer::ReadArchiveFileNumbers(const std::string& dbGroup, const std::string& dbName,
                                             std::map<uint64_t, uint64_t>& numbers) {
    numbers.clear();
    return ReadCommonView(dbGroup, dbName, [&numbers](I2::CommonView& common) {
        I2::ArchiveFileTableCursor* afile = common.GetArchiveFileTable()->ScanByAfileId(1);
        for (; afile != nullptr && afile->IsOK(); ++(*afile)) numbers[afile->GetAfileId()] = afile->GetAfileNumber();
    });
}

// Lists the archive files of committed images from the cycle's full image on. With startImage 3,
// files of images 1 and 2 are left out and those of 3 and later are taken, among them images that
// ended after atTime.
KeskError HostServer::PrimaryCopyOf(const std::string& dbGroup, const std::string& dbName, int64_t atTime,
                                    std::vector<ArchiveManagerDS::CopyAfile>& afiles) {
    afiles.clear();
    return ReadCommonView(dbGroup, dbName, [&afiles, atTime](I2::CommonView& common) {
        const CycleImages images = CycleAt(common, atTime);
        const std::set<uint32_t>& committed = images.committed;
        const uint32_t cycleStart = images.startImage;
        I2::ArchiveFileTableCursor* afile = common.GetArchiveFileTable()->ScanByAfileId(1);
        for (; afile != nullptr && afile->IsOK(); ++(*afile)) {
            // When no full image ended by atTime, cycleStart is 0 and every committed image passes
            // the second test.
            const bool inCycle = committed.count(afile->GetImageId()) != 0 && afile->GetImageId() >= cycleStart;
            if (!inCycle || (afile->GetIdxFlags() & I2::kAfileIdxFlagFailed) != 0) continue;
            ArchiveManagerDS::CopyAfile copyAfile;
            // The index stores the orbin as a number, while the copy names its files by id, so the
            // number is mapped back here.
            copyAfile.id.installationId = I2::Utils::OrbinIdMapper().numberToId(afile->GetOrbinNumber());
            copyAfile.id.afileNumber = static_cast<uint32_t>(afile->GetAfileNumber());
            copyAfile.time = afile->GetCreationTime();
            afiles.push_back(copyAfile);
        }
    });
}

// The copy is set only after a successful read, so an error leaves the registered one as it was.
// An index that does not exist registers an empty list.
KeskError HostServer::RegisterPrimaryCopy(const std::string& dbGroup, const std::string& dbName, int64_t atTime) {
    std::vector<ArchiveManagerDS::CopyAfile> afiles;
    KeskError err = PrimaryCopyOf(dbGroup, dbName, atTime, afiles);
    if (err.IsError()) return err;
    ArchiveManagerDS::SetCopy(kPrimaryCopy, std::move(afiles));
    return KeskError();
}

// Sends the request, waits, then looks for a reason to call it failed in three places: the
// handler's refusal, an error code among the new answers, and the index itself. The first reason
// found is the one reported.
KeskError HostServer::FailJob(const std::string& dbGroup, const std::string& dbName, const IndexJobs::Job& job) {
    auto request = std::make_unique<Indexing::FailJob>();
    const uint32_t orbinId = I2::Utils::OrbinIdMapper().numberToId(job.orbinNumber);
    request->set(Indexing::FailJob::kOrbinId, static_cast<int64_t>(orbinId));
    request->set(Indexing::FailJob::kJob, static_cast<int64_t>(job.jobId));
    request->set(Indexing::FailJob::kBackupSetGuid, dbGroup);
    request->set(Indexing::FailJob::kDb, dbName);
    request->set(Indexing::FailJob::kAppType, static_cast<int64_t>(m_appType));
    // Marks where this request's answers begin; without it, an error answered to an earlier
    // request would be blamed on this job.
    const size_t answeredBefore = m_connection->GetSentMessages().size();
    KeskError err = SendRequest(std::move(request));
    // Both the answers and the index are read below, and the work behind them runs on the pools,
    // so reading sooner could see the job still unfinished.
    WaitForWorkers();

    std::string reason;
    if (err.IsError()) reason = err.GetText();
    const auto sent = m_connection->GetSentMessages();
    for (size_t i = answeredBefore; reason.empty() && i < sent.size(); ++i) {
        if (sent[i].message.getTagID() != App::GenericResp::kClassHash) continue;
        const int64_t code = App::GenericResp::CRef(sent[i].message).get(App::GenericResp::kErrorCode);
        if (code != 0) reason = "the request answered error code " + std::to_string(code);
    }
    if (reason.empty()) {
        // The index is the judge: the job must no longer have archive files in use.
        IndexJobs after;
        err = ReadJobs(dbGroup, dbName, after);
        if (err.IsError()) {
            reason = err.GetText();
        } else if (std::find(after.unfinished.begin(), after.unfinished.end(), job) != after.unfinished.end()) {
            reason = "its archive files are still in use";
        }
    }
    if (reason.empty()) return KeskError();
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Job [%llu] of [%s] could not be failed: %s",
                                   static_cast<unsigned long long>(job.jobId), dbName.c_str(), reason.c_str());
}

// Success means only that the playback was queued; its result comes later through the answers and
// notifications. The request is built here and must be deleted here when there is no application
// to take it.
KeskError HostServer::QueuePlayback(int64_t playbackType, const std::string& path, const KeskMessageBase& stream) {
    Indexing::IdxPlaybackRequest* request = IdxTest::NewPlaybackRequest(path, stream, playbackType);
    if (!m_app) {
        delete request;
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No index application to play [%s]", path.c_str());
    }
    auto* param = new I2::MsgHandlerParam(request, kHostSessionHandle, &m_server, m_connection);
    // Set before the call, so that the destructor waits for the pools even when the handler
    // returns an error.
    m_handedWork = true;
    KeskError err = m_app->HandlePlayBackReqMsg(param);
    if (err.IsError()) {
        delete param;  // a refused request was not queued: the parameter is still ours
        return err.Push(IDX_HERE);
    }
    return KeskError();
}

// Takes the request over whatever the outcome: Hand deletes it, or the parameter holding it, on
// each of its failures. Null is refused here because Hand uses the pointer at once.
KeskError HostServer::SendRequest(std::unique_ptr<KeskMessageBase> request) {
    if (!request) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    return Hand(request.release());
}

KeskError HostServer::Hand(KeskMessageBase* request) {
    // A copy, since the error below still needs the name after the request is deleted.
    const std::string className = request->getClassName();
    auto handler = HandlersByClass().find(className);
    if (handler == HandlersByClass().end()) {
        delete request;
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No handler takes a [%s] message", className.c_str());
    }
    if (!m_app) {
        delete request;
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No index application for the request");
    }
    // Once the request is wrapped, the failure path deletes param alone and no longer the request
    // by itself.
    auto* param = new I2::MsgHandlerParam(request, kHostSessionHandle, &m_server, m_connection);
    m_handedWork = true;
    KeskError err = handler->second(*m_app, param);
    if (err.IsError()) {
        delete param;  // a refused request was not queued: the parameter is still ours
        return err.Push(IDX_HERE);
    }
    return KeskError();
}

std::vector<KeskMessageBase> HostServer::SentMessages() const {
    std::vector<KeskMessageBase> messages;
    for (auto& sent : m_connection->GetSentMessages()) messages.push_back(std::move(sent.message));
    return messages;
}

void HostServer::WaitForWorkers() {
    I2::IdxCTreeDbManager& manager = *I2::IdxCTreeDbManager::Instance();
    // One pass is not enough when work on one pool queues more on the other: a task of the second
    // pool may hand work back to the first after that was found idle. The next round catches it.
    // The wait is bounded at three rounds, so it covers short chains of such hand-overs.
    for (int round = 0; round < 3; ++round) {
        manager.GetDbPool()->WaitForIdle();
        manager.GetNonDbPool()->WaitForIdle();
    }
}

void HostServer::StartWorkers() {
    I2::IdxCTreeDbManager& manager = *I2::IdxCTreeDbManager::Instance();
    (void)manager.GetDbPool();  // made on first use
    (void)manager.GetNonDbPool();
}

// Reads the job's fate from the notifications gathered so far, so it should be asked after
// WaitForWorkers. With no deciding note the job is still open.
JobOutcome HostServer::OutcomeOf(const std::string& dbName, uint64_t jobId) {
    JobOutcome outcome = JobOutcome::kOpen;
    for (const auto& note : I2::IdxCTreeDbManager::Instance()->GetNotifications()) {
        if (note.dbName != dbName || note.jobId != jobId) continue;
        // Does not return yet: a later failure note for the same job outranks the commit.
        if (note.kind == "JobCommitted") outcome = JobOutcome::kCommitted;
        // A JobEnd counts as a failure only with its flag set; without it the note changes
        // nothing, and the outcome rests on whether a JobCommitted is found.
        if ((note.kind == "JobEnd" && note.flag) || note.kind == "FailJob") return JobOutcome::kFailed;
    }
    return outcome;
}

}  // namespace IdxHost
