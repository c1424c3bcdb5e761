// Restore vectors: writing one from the sorted restore records of a restore or a synthetic full,
// answering from one that exists, and the synthetic-full stream request.
//
// The writing is one streaming pass over the sorted records. Equal records (same archive file,
// installation and offset) are adjacent: of a run of them one record is written, the first that
// the synthetic-full qualifier preferred (flag bit 4), else the first; a run that holds a hard
// link is written once with the paths of all its hard links from the hard-link path cache.
#include <chrono>
#include <memory>
#include <optional>

#include "base/IdxFileUtils.h"
#include "base/IdxUtils.h"
#include "base/KeskDirectory.h"
#include "base/KeskPath.h"
#include "base/Periods.h"
#include "core/BrowseRequestView.h"
#include "core/ConfigKeys.h"
#include "core/IdxFSApp.h"
#include "core/RestoreRecord.h"
#include "core/RestoreVector.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/BrowseResponseHandler.h"
#include "indexdb/TVarlenSortCache.h"
#include "messages/KeskMessageBaseFileHandler.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

using Indexing::RestoreVectorHeader;
using Indexing::RestoreVectorInfo;

bool BreaksFlagRule(const RestoreRecord& record) {
    const uint32_t flags = record.GetFlags();
    return (flags & (RestoreRecordFlags::kExtent | RestoreRecordFlags::kPreferred)) != 0 &&
           (flags & RestoreRecordFlags::kQualified) == 0;
}

KeskError MismatchedFlags(const FXCodeLocation& where) {
    return FXErrorUtil::ErrorErrNo(where, 5,
                                   "Mismatched flags detected in Restore vector. RestoreVector needs to be regenerated.");
}

bool IsPreferred(const RestoreRecord& record) { return (record.GetFlags() & RestoreRecordFlags::kPreferred) != 0; }

// Writes the records of a closed sort cache to the vector file and sums them up in the header.
class VectorWriter {
public:
    VectorWriter(EvDebug& logger, TVarlenSortCache& records, const std::string& dir, BrowseResponseHandler* handler,
                 RestoreVectorFile& file, const std::string& fileName, RestoreVectorInfo& info)
        : m_logger(logger), m_records(records), m_dir(dir), m_handler(handler), m_file(file), m_info(info) {
        m_entry.set(RestoreVectorHeader::kVectorFileName, fileName);
    }

    KeskError Run();
    uint64_t Skipped() const { return m_skipped; }

private:
    KeskError Read(bool first, RestoreRecord& record, bool& delivered);
    KeskError WriteRunOf(RestoreRecord& cur, RestoreRecord& next, bool& haveNext);
    KeskError GroupHardLinks(const RestoreRecord& cur, RestoreRecord& next, bool& haveNext,
                             databrowse::BrowseDataList& links, RestoreRecord& chosen);
    void StartEntry(const RestoreRecord& record);
    void CloseEntry();
    void ReportProgress();

    EvDebug& m_logger;
    TVarlenSortCache& m_records;
    const std::string& m_dir;
    BrowseResponseHandler* m_handler;
    RestoreVectorFile& m_file;
    RestoreVectorInfo& m_info;

    // The archive file being summed up. An entry is open from the first record on, whatever its
    // archive-file id, so that records of id 0 get an entry of their own.
    bool m_entryOpen = false;
    RestoreVectorHeader m_entry;
    uint64_t m_entryRecords = 0;
    uint64_t m_entrySize = 0;

    uint64_t m_written = 0;
    uint64_t m_fileRecords = 0;
    uint64_t m_skipped = 0;
    KeskMessageBaseFileHandler m_hardLinkCache;  // opened when a run first needs it
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    int64_t m_lastPeriod = 0;
};

KeskError VectorWriter::Read(bool first, RestoreRecord& record, bool& delivered) {
    const int got = first ? m_records.GetFirstVal(0, 0, static_cast<void*>(&record), false)
                          : m_records.GetNextVal(0, static_cast<void*>(&record), false);
    delivered = got == 0;
    // Any other code than the end would leave a vector that misses records but looks complete.
    if (got != 0 && got != TVarlenSortCache::kNoMoreRecords) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to read restore records from sorter, error [%d]", got);
    }
    return KeskError();
}

void VectorWriter::StartEntry(const RestoreRecord& record) {
    m_entryOpen = true;
    m_entry.set(RestoreVectorHeader::kAfileEntryId, static_cast<int64_t>(record.GetAfileId()));
    m_entry.set(RestoreVectorHeader::kFirstOffset, static_cast<int64_t>(record.GetAfileOffset()));
    m_entry.set(RestoreVectorHeader::kInstallationId, static_cast<int64_t>(record.GetOrbinId()));
    m_entry.set(RestoreVectorHeader::kRecordCount, 0);
    m_entry.set(RestoreVectorHeader::kItemCount, 0);
    m_entry.set(RestoreVectorHeader::kAppSizeTotal, 0);
    m_entryRecords = 0;
    m_entrySize = 0;
}

void VectorWriter::CloseEntry() {
    m_logger.DebugLvl(4, m_logger.CallerName(__PRETTY_FUNCTION__), "Adding aFile [%lld] to Header Info",
                      static_cast<long long>(m_entry.get(RestoreVectorHeader::kAfileEntryId)));
    m_entry.set(RestoreVectorHeader::kAppSizeTotal, static_cast<int64_t>(m_entrySize));
    m_entry.set(RestoreVectorHeader::kRecordCount, static_cast<int64_t>(m_entryRecords));
    m_entry.set(RestoreVectorHeader::kItemCount, static_cast<int64_t>(m_entryRecords));
    m_info.edit(RestoreVectorInfo::kAfileEntries).add(m_entry);
    m_entryOpen = false;
}

void VectorWriter::ReportProgress() {
    const int64_t period =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_start).count() /
        kProgressPeriodSeconds;
    if (period == m_lastPeriod) return;
    m_lastPeriod = period;
    m_logger.DebugLvl(4, m_logger.CallerName(__PRETTY_FUNCTION__), "Sending Progress message, numItemsProcessed [%llu]",
                      static_cast<unsigned long long>(m_written));
    // Progress only keeps the requester waiting; a connection that is gone fails the sends that matter.
    if (m_handler != nullptr) (void)m_handler->SendProgressResponse();
}

KeskError VectorWriter::GroupHardLinks(const RestoreRecord& cur, RestoreRecord& next, bool& haveNext,
                                       databrowse::BrowseDataList& links, RestoreRecord& chosen) {
    std::vector<RestoreRecord> group{cur, next};
    for (;;) {
        KeskError err = Read(false, next, haveNext);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (!haveNext || !(next == cur)) break;
        group.push_back(next);
    }
    if (!m_hardLinkCache.IsOpen()) {
        KeskError err = m_hardLinkCache.Open(KeskPath::Append(m_dir, HardLinksPathCacheFileName), "rb");
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    m_logger.DebugLvl(4, m_logger.CallerName(__PRETTY_FUNCTION__), "Grouping [%u] Hard links",
                      static_cast<unsigned>(group.size()));
    chosen = cur;
    KeskError err = GroupHardLinksForSynthfull(links, m_hardLinkCache, group, chosen);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Writes one record for the run that starts at cur; next is the record after the run.
KeskError VectorWriter::WriteRunOf(RestoreRecord& cur, RestoreRecord& next, bool& haveNext) {
    std::optional<RestoreRecord> duplicateChoice;
    std::optional<RestoreRecord> hardLinkChoice;
    databrowse::BrowseDataList links;
    for (;;) {
        if (BreaksFlagRule(cur)) return MismatchedFlags(IDX_HERE);
        if (m_entryOpen && cur.GetAfileId() != static_cast<uint64_t>(m_entry.get(RestoreVectorHeader::kAfileEntryId))) {
            CloseEntry();
            StartEntry(cur);
        }
        KeskError err = Read(false, next, haveNext);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (!haveNext || !(next == cur)) break;
        if (((cur.GetFlags() | next.GetFlags()) & RestoreRecordFlags::kHardLink) != 0) {
            RestoreRecord chosen;
            err = GroupHardLinks(cur, next, haveNext, links, chosen);
            if (err.IsError()) return err.Push(IDX_HERE);
            hardLinkChoice = chosen;
            break;
        }
        if (!duplicateChoice) duplicateChoice = cur;
        if (!IsPreferred(*duplicateChoice) && IsPreferred(next)) duplicateChoice = next;
        ++m_skipped;
    }
    const RestoreRecord& written = duplicateChoice ? *duplicateChoice : hardLinkChoice ? *hardLinkChoice : cur;
    // The rule holds for every record that reaches the vector, not only the first of its run.
    if (BreaksFlagRule(written)) return MismatchedFlags(IDX_HERE);
    KeskError err = m_file.AddRecord(written, hardLinkChoice ? &links : nullptr);
    if (err.IsError()) return err.Push(IDX_HERE);
    m_entrySize += written.GetAppSize();
    ++m_entryRecords;
    ++m_written;
    if ((written.GetFlags() & (RestoreRecordFlags::kExtent | RestoreRecordFlags::kFolder)) == 0) ++m_fileRecords;
    ReportProgress();
    return KeskError();
}

KeskError VectorWriter::Run() {
    if (m_records.GetValueSize() != sizeof(RestoreRecord)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Sorter holds values of [%u] bytes, not restore records",
                                       m_records.GetValueSize());
    }
    RestoreRecord cur;
    RestoreRecord next;
    bool haveCur = false;
    KeskError err = Read(true, cur, haveCur);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (haveCur) StartEntry(cur);
    while (haveCur) {
        bool haveNext = false;
        err = WriteRunOf(cur, next, haveNext);
        if (err.IsError()) return err.Push(IDX_HERE);
        haveCur = haveNext;
        cur = next;
    }
    if (m_entryOpen && m_entryRecords != 0) CloseEntry();

    uint64_t size = 0;
    err = m_file.GetSize(size);
    if (err.IsError()) return err.Push(IDX_HERE);
    auto sizeEntry = m_info.edit(RestoreVectorInfo::kVectorSizes).add();
    sizeEntry.set(Indexing::RestoreVectorSize::kVectorFileName, m_entry.get(RestoreVectorHeader::kVectorFileName));
    sizeEntry.set(Indexing::RestoreVectorSize::kVectorFileSize, static_cast<int64_t>(size));
    m_info.set(RestoreVectorInfo::kVectorFileCount, 1);
    m_info.set(RestoreVectorInfo::kRecordCount, static_cast<int64_t>(m_written));
    m_info.set(RestoreVectorInfo::kFileRecordCount, static_cast<int64_t>(m_fileRecords));
    return KeskError();
}

}  // namespace

KeskError IdxFSApp::CreateRestoreVector(TVarlenSortCache* sortCache, std::string& vectorDir,
                                        Indexing::RestoreVectorInfo* info, BrowseResponseHandler* handler,
                                        const std::string& /*text*/, std::map<std::string, unsigned int>* viewComponentMap) {
    if (info == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Header info is NULL");
    if (sortCache == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);

    RestoreVector vector(vectorDir);
    if (!KeskPath::Exists(vectorDir)) {
        (void)KeskDirectory::Create(vectorDir, true);  // the vector's initialisation reports a missing directory
    }
    KeskError err = vector.InitializeRestoreVector(true);
    if (err.IsError()) return err.Push(IDX_HERE);

    const std::string fileName = std::string(REST_VEC_FILE_NAME) + "_1";
    RestoreVectorFile file(vectorDir, fileName);
    err = file.InitializeRestoreVectorFile(true, nullptr);
    if (err.IsError()) return err.Push(IDX_HERE);

    VectorWriter writer(m_logger, *sortCache, vectorDir, handler, file, fileName, *info);
    err = writer.Run();
    if (err.IsError()) return err.Push(IDX_HERE);
    (void)file.Close();  // GetSize wrote everything out; the size entry stands for what is on disk

    if (viewComponentMap != nullptr) {
        for (const auto& [mangled, index] : *viewComponentMap) {
            std::string viewName;
            std::string componentId;
            err = Utils::DemangleViewComponent(mangled, viewName, componentId);
            if (err.IsError()) return err.Push(IDX_HERE);
            auto entry = info->edit(RestoreVectorInfo::kCacheMapEntries).add();
            entry.set(Indexing::RestoreCacheMap::kViewId, viewName);
            entry.set(Indexing::RestoreCacheMap::kComponentId, componentId);
            entry.set(Indexing::RestoreCacheMap::kComponentIndex, index);
        }
    }

    err = vector.WriteHeaderFile(*info);
    if (err.IsError()) return err.Push(IDX_HERE);
    (void)vector.Close();  // nothing is held open once the header is written
    m_logger.DebugLvl(4, caller, "Number of duplicate restore records skipped from sorter = [%llu]",
                      static_cast<unsigned long long>(writer.Skipped()));
    return KeskError();
}

KeskError IdxFSApp::SendResultsFromRestVector(BrowseResponseHandler* handler, const std::string& vectorDir,
                                              bool& sent) {
    sent = false;
    RestoreVector vector(vectorDir);
    const std::string headerPath = vector.GetHeaderPath();
    KeskFile header;
    KeskError err = header.Open(headerPath, "r");
    if (err.IsError()) {
        (void)Utils::safeRmDir(vectorDir, true, false);  // an incomplete vector is built again by the caller
        return err.Push(IDX_HERE);
    }
    (void)header.Close();  // only probed; the header is read whole below
    Indexing::RestoreVectorInfo info;
    if (vector.ReadHeaderFile(info).IsError()) {
        (void)Utils::safeRmDir(vectorDir, true, false);  // as above
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to read restore vector header info from file [%s]",
                                       headerPath.c_str());
    }
    m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__),
                      "Restore vector is already created for this synthetic full job");
    if (handler == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    err = handler->HandleSynthFullResult(info);
    if (err.IsError()) return err.Push(IDX_HERE);
    sent = true;
    return KeskError();
}

KeskError IdxFSApp::ProcessSynthFullStreamRequest(databrowse::BrowseRequest& request, BrowseResponseHandler* handler) {
    const std::string& clientName =
        request.get(databrowse::BrowseRequest::kClient).get(KeskEntities::ClientEntity::kClientName);
    const uint64_t jobId =
        static_cast<uint64_t>(BrowseRequestView::TargetOf(request).get(databrowse::IndexTarget::kJob));
    std::string dir;
    // Answered from a vector the synthetic full wrote: the request only names its directory.
    KeskError err =
        IndexDirManager::Instance()->GetRstVecDir(clientName, IndexDirManager::kIndexEngineType, jobId, dir, false);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = I2::ProcessSynthFullStreamRequest(request, dir, handler);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
