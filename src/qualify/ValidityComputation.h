// The validity computation: which archive files and which images of an index database a request
// may see, computed from its validity parameters over the common view's image and archive-file
// tables. The browse engine's version filters start from it.
//
// The rules:
// - an image counts once it has ended (end time non-zero) and its end time lies within
//   [lower, to-time], lower being the larger of the from-time and the cycle time of the image's
//   subclient (its application GUID) when that is non-zero;
// - an archive file counts when its image counts, it is not failed (unless failed locations are
//   asked for), it is not aged (unless aged archive files are valid), it lies in the copy's set
//   of archive files when that set is not empty, and its image belongs to the job of the job
//   filter when one is set;
// - the valid images are the images of the valid archive files.
// Bitmaps are always sized past the highest id of their table, so an index without any valid
// archive file admits none (an unsized bitmap would admit every id).
//
// Stateless; the common view is borrowed. Thread rules: those of the view.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/KeskError.h"
#include "core/BinGuidStr.h"
#include "messages/DaxMessages.h"

namespace I2 {

namespace Utils {
class BitMappedValue;
}
class CommonView;
class IdxFSApp;
struct AfileFilter;
struct ImageFilter;
struct ValidityParam_t;
struct VersionFilters_t;

// One image of a block-level volume's latest cycle and its job (field 1 of details).
struct blocklevel_info_t {
    uint32_t imageId = 0;
    Dax::SnapJobDetails details;
};

// An image keeps its application GUID as the subclient's GUID text of the job's stream; text that
// is no GUID reads as the null GUID.
BinGuidStr_t AppGuidOfImage(const std::string& text);

// A full (or synthetic full) image: when its job started, and the job.
struct FullImageStart {
    uint32_t startTime = 0;
    uint64_t jobId = 0;
};
// Full images by application GUID, then by image id (the order their jobs were indexed in).
using FullImagesByApp = std::map<BinGuidStr_t, std::map<uint32_t, FullImageStart>>;

class ValidityComputation {
public:
    // Fills the archive-file filter (valid ids, and the map image -> its valid archive files).
    // Status 0 on success; a failure of the tables otherwise.
    static KeskError GetValidAfileList(CommonView* view, const ValidityParam_t& validity, AfileFilter& out,
                                       const std::set<unsigned int>& copyAfiles);
    // Fills the image filter from the valid archive files: valid images and the newest job per
    // application GUID.
    // The archive files of one image (failed ones left out) as out's valid archive files, with the
    // image's entry in its image map. REQUIRES: view is open.
    static KeskError GetAfileFilterForImage(CommonView* view, uint32_t imageId, AfileFilter& out);
    static KeskError GetValidImageList(CommonView* view, const ValidityParam_t& validity, ImageFilter& out,
                                       const AfileFilter& afiles);
    // The full images whose every archive file is valid in a filled archive-file filter, into out
    // (replaced): a whole full job of a file system. Block-level images are left out.
    static KeskError GetValidFullImages(CommonView* view, const AfileFilter& afiles, FullImagesByApp& out);
    // The end time of the newest ended full image of the given application GUIDs not later than
    // toTime (all ones: no bound); 0 when there is none. Aged archive files count only with
    // includeAged.
    static KeskError GetLastFullJobTime(CommonView* view, const std::set<BinGuidStr_t>& appGuids,
                                        uint64_t toTime, uint64_t& time, bool includeAged);
    // Narrows filled filters to the latest system-state job: every backup of a system carries its
    // system state whole, so the system state to show is that of the newest valid image that
    // ended by toTime (all ones: no bound) and holds valid archive files. Its archive files and the image
    // stay valid, nothing else does; found tells whether there was one (the filters are left
    // unchanged otherwise). holdsSystemState, when given, is asked of the images newest first
    // whether their valid archive files hold system-state versions: a job that backed up none
    // (another subclient's, or one without its system state) is passed over.
    using SystemStateTest = std::function<KeskError(const std::vector<uint32_t>& afiles, bool& holds)>;
    // The images of the latest block-level cycle of an application: among the block-level images
    // of appGuid in images (by ascending id, the order their jobs were indexed in) that have an
    // archive file on media (tape) or on a snapshot (not tape), the newest full image and every
    // later one; all of them when none is full. entries is replaced, in that order.
    static KeskError GetLatestCycleJobInfoForBlkLvl(CommonView* view, const BinGuidStr_t& appGuid,
                                                    const Utils::BitMappedValue& images,
                                                    std::vector<blocklevel_info_t>& entries, bool tape);
    static KeskError FetchLatestSystemStateJobAfiles(CommonView* view, VersionFilters_t& filters, uint64_t toTime,
                                                     bool& found, const SystemStateTest& holdsSystemState = nullptr);
    // Who asks HeldInComponents: a run that opens the view's components one at a time (each is
    // closed again once asked, and one that cannot be opened fails the question), or a request
    // that reads a component next (it stays open, and one that cannot be opened holds nothing
    // here: the request's own open answers that failure, and a request that opens no view, as a
    // reference copy of the system state, is not failed by it).
    enum class Asker { kRun, kRequest };
    // The question above, asked of components of the view viewId of app's open database: whether
    // one of them holds a version of one of the archive files. REQUIRES: app outlives the test.
    static SystemStateTest HeldInComponents(IdxFSApp& app, const std::string& viewId,
                                            std::vector<std::string> components, Asker asker);
};

}  // namespace I2
