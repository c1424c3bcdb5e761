// FSViewTags keeps the tags of the items of one file-system view: rows of (node, tag name, value),
// one per tag of a node, in a table of the view's own. The table is made the first time a tag is
// written; a view that never had one reads as having no tags.
//
// Writes join the store's open transaction, if any: a tag update commits with its caller's unit.
// Ownership: borrows the view, which must stay open. Thread rules: the view's.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "base/KeskError.h"

namespace I2 {

class FSView;

class FSViewTags {
public:
    using Tags = std::map<std::string, std::string>;  // tag name -> value

    explicit FSViewTags(FSView& view) : m_view(view) {}
    FSViewTags(const FSViewTags&) = delete;
    FSViewTags& operator=(const FSViewTags&) = delete;

    // Sets each named tag of node to its value, leaving its other tags.
    // REQUIRES: the view is open for write (here and below).
    KeskError Add(uint32_t node, const Tags& tags);
    // Deletes the named tags of node; names it lacks are passed over.
    KeskError Remove(uint32_t node, const std::set<std::string>& names);
    // Makes tags the whole set of node's tags.
    KeskError Override(uint32_t node, const Tags& tags);
    // The tags of node; none when it has none.
    KeskError Read(uint32_t node, Tags& tags);

private:
    // The table's name; made first when create (and missing). exists is false when it is missing.
    KeskError Table(bool create, std::string& name, bool& exists);
    KeskError Run(const std::string& sql, uint32_t node, const std::string* name, const std::string* value);

    FSView& m_view;
};

}  // namespace I2
