/*
 * Reads the link records of a view into typed targets, and supplies the two path steps that apply
 * them. A path is first tested against a link with stringBeginMatches, and only a pair that meets
 * may go to ReplaceLeadingPath, which cuts by length and checks no prefix itself.
 */
#include "core/BrowseViewLinks.h"

#include <map>

#include "base/IdxUtils.h"
#include "indexdb/FSView.h"
#include "messages/IdxMetadataMessages.h"

namespace I2 {

KeskError FetchBrowseViewLinkTargets(FSView* view, const std::set<std::string>& paths, char delimiter,
                                     browseViewTargetMap_t& targets) {
    std::map<std::string, IdxMetadata::LinkMetadata> records;
    // A failed fetch returns before targets is touched. On success entries are added or
    // overwritten by link path, and those already there stay.
    KeskError err = view->FetchViewLinkRecords(paths, delimiter, records);
    if (err.IsError()) return err.Push(IDX_HERE);
    for (const auto& [linkPath, record] : records) {
        browseViewTarget_t target;
        // Presence of the where clause decides, even an empty one, so a record that also has a
        // link target becomes a query link and its target path is ignored.
        if (record.has(IdxMetadata::LinkMetadata::kWhereClause)) {
            target.linkKind = kQueryLinkKind;
            target.whereClause = record.get(IdxMetadata::LinkMetadata::kWhereClause);
            target.queryId = record.get(IdxMetadata::LinkMetadata::kQueryName);
            const auto& filters = record.get(IdxMetadata::LinkMetadata::kFilterNames);
            target.filters.assign(filters.begin(), filters.end());
        } else if (!record.get(IdxMetadata::LinkMetadata::kLinkTarget).empty()) {
            target.linkKind = kPathLinkKind;
            target.whereClause = Utils::FixPath(record.get(IdxMetadata::LinkMetadata::kLinkTarget), delimiter);
        } else {
            continue;  // a link record that names nothing stands for nothing
        }
        targets[linkPath] = target;
    }
    return KeskError();
}

bool stringBeginMatches(const std::string& a, const std::string& b, bool caseSensitive, char delimiter) {
    bool below = false;
    return Utils::IsRelevantMountPath(a, b, delimiter, caseSensitive, below);
}

std::string ReplaceLeadingPath(const std::string& path, const std::string& from, const std::string& to,
                               char delimiter) {
    if (path.size() <= from.size()) return to;
    std::string rest = path.substr(from.size());
    // `from` may end with the delimiter (a root): the rest then starts without one.
    if (rest.front() != delimiter) rest.insert(0, 1, delimiter);
    if (!to.empty() && to.back() == delimiter) rest.erase(0, 1);
    return to + rest;
}

}  // namespace I2
