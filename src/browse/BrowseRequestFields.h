// Readers of the browse-request fields that the version filters and the validity parameters are
// built from. Each reads one field of databrowse::BrowseRequest (or of one of its sub-objects) by
// its registered number, index and hash; an absent field reads as zero or empty. Stateless and
// thread-safe: they only read the message they are given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace databrowse {
class BrowseRequest;
}
class KeskMessageList;

namespace I2::BrowseFields {

// Browse option N (integer index N of the options object); 0 when absent.
int64_t Option(const databrowse::BrowseRequest& request, uint32_t index);
// Option N is set: present and non-zero.
bool OptionSet(const databrowse::BrowseRequest& request, uint32_t index);
bool HasOptions(const databrowse::BrowseRequest& request);

// The request's operation type (integer index 1).
int64_t OpType(const databrowse::BrowseRequest& request);
// The time range; 0 when absent.
int64_t ToTime(const databrowse::BrowseRequest& request);
int64_t FromTime(const databrowse::BrowseRequest& request);

// The advanced browse configuration (field 11).
bool HasAdvancedConfig(const databrowse::BrowseRequest& request);
bool HasCopyPrecedence(const databrowse::BrowseRequest& request);
int64_t CopyPrecedence(const databrowse::BrowseRequest& request);
bool HasViewName(const databrowse::BrowseRequest& request);
std::string ViewName(const databrowse::BrowseRequest& request);
int64_t StrictAclFlag(const databrowse::BrowseRequest& request);
// Integer index 15 of the browse-by selection (advanced config field 3).
int64_t SelectionMark(const databrowse::BrowseRequest& request);
// The archive-file filter entries of the selection's field 1; empty when any level is absent.
const KeskMessageList* AfileFilterEntries(const databrowse::BrowseRequest& request);
// The browse-by-job record of the selection: job id, flag, installation id.
void BrowseByJob(const databrowse::BrowseRequest& request, uint64_t& jobId, int64_t& flag, int64_t& orbinId);

// The application entity (field 3).
int64_t AppType(const databrowse::BrowseRequest& request);
bool HasSecondArchiveManagerId(const databrowse::BrowseRequest& request);
int64_t SecondArchiveManagerId(const databrowse::BrowseRequest& request);
int64_t FirstArchiveManagerId(const databrowse::BrowseRequest& request);

// The entity details (field 2 of the request entity, field 18).
int64_t RestoreMarker(const databrowse::BrowseRequest& request);
// The user's SIDs separated by blanks; empty when absent.
std::string UserAccessInfo(const databrowse::BrowseRequest& request);
// The database texts of the index-database info: the backup set and the database name.
std::string FirstDatabaseText(const databrowse::BrowseRequest& request);
std::string SecondDatabaseText(const databrowse::BrowseRequest& request);

struct SubclientEntry {
    std::string guid;
    int64_t cycleTime = 0;
    int64_t subclientId = 0;
};
std::vector<SubclientEntry> Subclients(const databrowse::BrowseRequest& request);

struct QueryEntry {
    int64_t kind = 0;
    std::string name;
    std::vector<int64_t> criterionIds;
};
std::vector<QueryEntry> Queries(const databrowse::BrowseRequest& request);

// The path texts of the browse paths (field 4), in order.
std::vector<std::string> BrowsePaths(const databrowse::BrowseRequest& request);

}  // namespace I2::BrowseFields
