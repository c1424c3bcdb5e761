// CommonView is the view of an index database that all its components share: images (one per
// job), archive files and the names (SI) table. It lives in the database directory itself and
// owns the connection (IndexStore) that the database's component views share when they are handed
// this view before they open, so one transaction spans them all.
//
// Ownership: the caller owns the view. Thread rules: one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/BitMappedValue.h"
#include "indexdb/CurrentItemTally.h"
#include "indexdb/DbView.h"
#include "indexdb/IndexTables.h"

namespace Indexing {
class AfileTobackupSetGUID;
}

namespace I2 {

// The archive-file information of an action log's type 3, 4 and 7 commands, as the common view
// records it. Fields that are not set stay at their defaults.
struct ArchiveFileInfo {
    uint64_t afileNumber = 0;
    uint32_t orbinNumber = 0;
    uint32_t group = 0;
    uint32_t time = 0;       // creation time, recorded on a new archive file
    bool hasOffset = false;  // offset set: the archive file is valid up to it
    uint64_t offset = 0;
    uint32_t flags = 0;      // ORed into the record's flags
    uint64_t jobId = 0;
};

class CommonView : public DbView {
public:
    CommonView() : DbView(kDbViewCommon) {}
    // Creates (or opens) the common view and its store in dbDir.
    KeskError Create(const std::string& dbDir, const DbViewProps& props = DbViewProps()) { return create(dbDir, props); }

    ImageTable* GetImageTable() { return &m_images; }
    ArchiveFileTable* GetArchiveFileTable() { return &m_afiles; }
    SITable* GetSITable() { return &m_names; }

    // Names: the id of a text, made when new; and the text of an id.
    KeskError GenerateUniqueId(const std::string& text, uint32_t& id);
    KeskError GetSIValueForId(uint32_t id, std::string& text);
    // ACL ids: a SID's id is the names-table id of its ACL key, made when playback first meets the
    // SID in a security text; a browse only looks ids up (2 for a SID the index never stored).
    // Ids start at 1: 0 is never the ACL id of a SID.
    static std::string AclKeyText(const std::string& sid) { return "acl:" + sid; }
    KeskError GenerateAclId(const std::string& sid, uint32_t& id);
    KeskError LookUpAclId(const std::string& sid, uint32_t& id);

    // Archive files, keyed by (archive-file number, installation number).
    KeskError GetOrCreateAfileId(uint64_t afileNumber, uint32_t orbinNumber, uint32_t imageId, uint32_t& afileId);
    // 2 when there is no such archive file.
    KeskError GetAfileId(uint64_t afileNumber, uint32_t orbinNumber, uint32_t& afileId);
    KeskError GetAfileNumberForAfileId(uint32_t afileId, uint64_t& afileNumber);
    uint32_t GetMaxAFile();
    // The image of an archive file with the image's flags and its end time (what orders images);
    // 2 when the archive file or its image is unknown.
    KeskError GetImageInfoForAFileId(uint32_t afileId, int& imageId, int& flags, int& order);
    // Records archive-file information for imageId. commandType 3 (the archive file is announced)
    // creates the record when it is new; 4 (data committed up to the offset) and 7 (an update)
    // refuse an archive file never announced with 1001, because their offset would be kept for a
    // record nobody created. The valid offset grows to the given offset; the flags are ORed in.
    KeskError HandleArchiveFile(uint32_t imageId, const ArchiveFileInfo& info, int commandType);
    // The ids of the archive files of the images of jobIds: snapshot archive files (flags value 2)
    // when snap, the others when not; in id order, each once.
    KeskError SelectAFilesForJobs(const std::vector<uint64_t>& jobIds, bool snap, std::vector<uint32_t>& afileIds);

    // Data aging. Marks the archive files whose numbers the request lists (of every installation)
    // aged, in one transaction: aged counts those marked now, an archive file aged before is not
    // counted again, and a number the index does not know is passed over. invalidJobs receives, in
    // increasing order, every job of the index that has archive files and whose every archive file
    // is aged, those aged by earlier requests too.
    // REQUIRES: the view is open for writing.
    KeskError AgeAfiles(Indexing::AfileTobackupSetGUID* request, uint32_t& aged, std::vector<uint64_t>& invalidJobs);
    // Fills the request's archive-file numbers with those of the index's archive files, aged or
    // not, in increasing order, each once.
    KeskError GetAfileNumList(Indexing::AfileTobackupSetGUID* request);
    // The start time of the first committed full (or synthetic full) image; 2 when there is none.
    KeskError GetFirstCommitedFullJobStartTime(uint32_t& startTime);

    // Compaction (see DbView): the copy's rows of the pruned archive files go. The whole copy is
    // checked when it is sealed (IndexStore::SealCopy). empty is always false.
    KeskError compaction(const std::string& destDir, const Utils::BitMappedValue& pruned,
                         const Utils::BitMappedValue& kept, const std::set<uint32_t>& prunedAfiles, bool& empty,
                         bool isComponent) override;
    // The prune time of a compaction: the current time less retentionDays days (4294967295: none
    // given, nothing held back), never later than lastCheckpointTime when that is set (above 0).
    // retentionCycles is not used by this store.
    KeskError GetIdxDbPruneTime(uint32_t retentionDays, uint32_t retentionCycles, int64_t lastCheckpointTime,
                                uint32_t& pruneTime);
    // The archive files a compaction prunes: those aged whose image ended before pruneTime less
    // agingDelay seconds. pruned holds their ids and kept the others' (bitmaps sized past the
    // highest id), prunedAfiles the pruned ids; agedPercent is the aged archive files' share of all
    // (0 without any).
    KeskError GetAfilesToBePruned(Utils::BitMappedValue& pruned, uint32_t& agedPercent, Utils::BitMappedValue& kept,
                                  std::set<uint32_t>& prunedAfiles, uint32_t pruneTime, uint32_t agingDelay);

    // The archive files of each subclient, by the application GUID of their images (the subclient's
    // GUID text, as the index keeps it): bitmaps sized past the highest archive-file id. Archive
    // files of images without an application GUID belong to no subclient. afiles is cleared first.
    KeskError GetAfilesForSubclient(std::map<std::string, Utils::BitMappedValue>& afiles);

    // Images: a job's image of one backup type, made when missing.
    KeskError GetOrCreateImage(uint64_t jobId, uint32_t orbinNumber, uint32_t backupType, uint32_t startTime,
                               const std::string& appGuid, uint32_t& imageId);
    // 0 when the job has no image of that type.
    uint32_t GetImageId(uint64_t jobId, uint32_t orbinNumber, uint32_t backupType);
    uint32_t GetMaxImage();

    // The archive files of the latest backup cycle up to imageId (0: the newest overall): per
    // application GUID, the images from its newest full (or synthetic full) image up to imageId,
    // or all of them when it has none. Failed archive files never count; aged ones only with
    // includeAged.
    KeskError GetLatestCycleAfileId(uint32_t imageId, std::set<uint32_t>& afileIds, bool includeAged);

    // The items of the database that are current once the image `ending` has ended: the nodes of
    // its file-system views (the top folder of each left out: it only holds what was backed up)
    // whose newest version that counts (by id) is not ended by a death that counts. An image counts
    // once it has ended (or is `ending`); a version when its image counts and its archive file did
    // not fail; a death when its image counts. Read from the count each view keeps (see
    // UpdateCurrentItemCount); a view without one is counted whole.
    KeskError CountCurrentItems(uint32_t ending, uint64_t& count);
    // Brings the count each file-system view keeps up to date for the commit of `ending`, inside
    // the commit's unit: from the nodes the job changed when only it changed what the count reads
    // since the view was last counted, else by counting the view whole.
    KeskError UpdateCurrentItemCount(uint32_t ending);
    // Forgets the count kept for the view of versions, so that the next commit counts it whole:
    // rows were taken out of it other than by a job (a compaction).
    KeskError ForgetCurrentItemCount(const VersionTable& versions);
    // A whole count of one view's current items taken on a walk of the commit of `ending` that reads
    // every version of the view anyway (the full folder-size computation), so that the count need not
    // read them all again: made here (null outside a transaction), given every version of the view,
    // in any order, then kept. The next UpdateCurrentItemCount takes a kept tally where it would
    // count the view whole, while the tally still describes the view: the same unit, no version row
    // added or removed since, the same images and failed archive files. It drops every tally kept.
    // REQUIRES: no version of the view changes its node, parent, birth, archive file or death
    // between the walk and the count (the commit changes only folder sizes).
    KeskError BeginCurrentItemTally(uint32_t ending, std::unique_ptr<CurrentItemTally>& tally);
    void KeepCurrentItemTally(const VersionTable& versions, std::unique_ptr<CurrentItemTally> tally);
    // Likewise the change a job of `ending` makes to the count a view keeps, taken on a walk of its
    // commit that reads every version of each node the job touched anyway (the folder sizes brought
    // up to date from the job's changes), so that the count need not find and read those nodes
    // again: made here (null outside a transaction, or for a view no commit has counted yet), given
    // the versions of every node the job touched (see CurrentItemChange), then kept. The next
    // UpdateCurrentItemCount takes it where it would count the job's nodes, while it still describes
    // the view as the tally above; it drops every change kept.
    // REQUIRES: as for the tally.
    KeskError BeginCurrentItemChange(const VersionTable& versions, uint32_t ending,
                                     std::unique_ptr<CurrentItemChange>& change);
    void KeepCurrentItemChange(const VersionTable& versions, std::unique_ptr<CurrentItemChange> change);

protected:
    std::vector<CTreeTableBase*> Tables() override { return {&m_images, &m_afiles, &m_names}; }
    void ResolveLocation(const std::string& dir, std::string& dbDir, std::string& key) const override {
        dbDir = dir;
        key = kCommonViewId;
    }

private:
    ImageTable m_images;
    ArchiveFileTable m_afiles;
    SITable m_names;
    // The names' own cursor for GetSIValueForId: the names of a folder's items were made one after
    // another, so a walk over the items asks for ids a few apart, which this cursor steps to.
    SITableCursor m_nameCursor{&m_names};
    struct CountState;
    struct CountTexts {
        std::string foreign, endedBy, maxVersion;
    };
    KeskError ReadCountState(uint32_t ending, CountState& state);
    const CountTexts& CountTextsOf(int64_t view);
    // What a walk of the commit's unit counted, kept with what says whether it still describes the view.
    template <class Counted>
    struct KeptWalk {
        uint64_t undoEpoch = 0;
        uint64_t rowWrites = 0;  // the store's row writes of the version table when kept
        std::unique_ptr<Counted> counted;
    };
    using KeptTallies = std::map<std::string, KeptWalk<CurrentItemTally>>;   // by version table name
    using KeptChanges = std::map<std::string, KeptWalk<CurrentItemChange>>;  // by version table name
    template <class Counted>
    void KeepWalk(const VersionTable& versions, std::unique_ptr<Counted> counted,
                  std::map<std::string, KeptWalk<Counted>>& kept);
    // The walk kept of the version table versions when it still describes the view (the same unit,
    // no version row added or removed since, the same images and failed archive files), else null.
    template <class Counted>
    static const Counted* StillDescribing(IndexStore& store, const std::string& versions,
                                          const std::map<std::string, KeptWalk<Counted>>& kept,
                                          const CurrentItemTally::Rules& state);
    KeskError UpdateViewItemCount(IndexStore& store, int64_t view, const CountState& state, KeptTallies& tallies,
                                  KeptChanges& changes, uint64_t& count);
    KeptTallies m_tallies;  // kept for the next UpdateCurrentItemCount
    KeptChanges m_changes;  // kept for the next UpdateCurrentItemCount
    std::map<int64_t, CountTexts> m_countTexts;  // the count's statement texts of each view number
    // The archive file the last item named, while the store's undo epoch lasts: a log's items
    // name the same archive file one after another.
    struct KnownAfile {
        uint64_t epoch = UINT64_MAX;
        uint64_t number = 0;
        uint32_t orbin = 0;
        uint32_t id = 0;
    } m_lastAfile;
    // The ACL ids of the SIDs met while the store's undo epoch lasts: every item of a log names
    // the same few owners and groups, and a rolled-back id must not be handed out again.
    uint64_t m_aclIdsEpoch = UINT64_MAX;
    std::map<std::string, uint32_t, std::less<>> m_aclIds;
};

}  // namespace I2
