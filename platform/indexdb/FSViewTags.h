// FSViewTags keeps the tags of the items of one file-system view, in two tables of the view's own:
// each tag name and value once ("v<N>_tagvalue"), and a row of (node, tag name, the value's id)
// per tag of a node ("v<N>_tagged"), so that a value given to many items is stored once, however
// long. The tables are made the first time a tag is written; a view that never had one reads as
// having no tags. A view tagged by an earlier build holds one table of (node, name, value) rows
// ("v<N>_tag"): it is read as it is, and its tags move to the two tables at the view's next tag
// write.
//
// Writes join the store's open transaction, if any: a tag update commits with its caller's unit.
// Ownership: borrows the view, which must stay open; one object serves one update (it remembers
// the ids of the values it wrote). Thread rules: the view's.
// A value is found by its name and CRC-32 (compared whole), so that no index holds it again.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>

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
    // Deletes the values no node holds any longer; an update calls it once, at its end.
    KeskError DropUnusedValues();
    // The tags of node; none when it has none. Writes nothing.
    KeskError Read(uint32_t node, Tags& tags);

    using SqlValue = std::variant<int64_t, const std::string*>;

private:
    struct Tables {
        std::string rows, values;  // the two tables
        std::string written;       // the one table of an earlier build
        bool exist = false;           // the two tables are there
        bool writtenByValue = false;  // the earlier build's table is there
    };
    KeskError FindTables(Tables& tables);
    // Makes the two tables where missing, and moves the tags of an earlier build's table into them.
    KeskError MakeTables(Tables& tables);
    KeskError Run(const std::string& sql, std::initializer_list<SqlValue> values);
    // The id of the tag name and value, stored first where it is not yet; remember keeps it for
    // the object's later calls.
    KeskError PairId(const Tables& tables, const std::string& name, const std::string& value, bool remember,
                     int64_t& id);

    FSView& m_view;
    std::map<std::pair<std::string, std::string>, int64_t> m_pairIds;  // the ids met so far
};

}  // namespace I2
