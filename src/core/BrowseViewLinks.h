// Browse-view links as both their readers use them: the browse that resolves a link view's entries
// and the erase that reaches items through the smart-content folder. The targets a link view holds
// for a set of paths, and how a path meets a link and is carried over to its target. Thread rules:
// the view's; the path functions are pure.
#pragma once

#include <set>
#include <string>

#include "base/KeskError.h"
#include "core/CoreRecords.h"

namespace I2 {

class FSView;

// The kinds of browseViewTarget_t::linkKind.
constexpr int32_t kPathLinkKind = 1;
constexpr int32_t kQueryLinkKind = 2;

// The link targets view (a link view) holds for paths, by link path (normalised to delimiter): an
// entry with a stored where clause is a query link (kind 2), one that names a target path a path
// link (kind 1, its target normalised into whereClause). An entry that names neither is left out.
KeskError FetchBrowseViewLinkTargets(FSView* view, const std::set<std::string>& paths, char delimiter,
                                     browseViewTargetMap_t& targets);

// Whether a link path and a path meet: both non-empty, and one is the other or lies below it, a
// whole component at a time (the link \A\B meets \A\B\C and \A, never \A\BC); letters are
// compared without case unless caseSensitive.
bool stringBeginMatches(const std::string& a, const std::string& b, bool caseSensitive, char delimiter);
// path, which meets `from` (see above), with its leading part `from` replaced by `to`; a path above
// `from` becomes `to` itself.
std::string ReplaceLeadingPath(const std::string& path, const std::string& from, const std::string& to,
                               char delimiter);

}  // namespace I2
