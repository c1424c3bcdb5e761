// NameOrder puts the versions a find admitted into the order a page sorted by name alone answers
// in, without a sort cache: names compared as the sort cache compares a name part
// (TVarlenSortCache::CompareIgnoreCase), equal names in the order they were added, in both
// directions. Only the places up to a page's end are put in order when the set is filled; the
// others are ordered the first time a reader reaches them (ResultSet::OrderLater), which a first
// page never does.
//
// The names are not copied where the view keeps them (FSView::KeepNodeNames, as the search of a
// folder's children does for a sort by name): the page is ordered over the kept names, and the
// order of the others takes over the bytes they lie in from the view. A fresh copy of a large
// folder's names costs a page fault per page of it, more than ordering the page; so does every
// byte the later order keeps, which the session holds until a later page is asked for.
//
// Ownership: owns the names it had to copy and, once the set is filled, the bytes of those it took
// from the view. Thread rules: one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace I2 {

class FSView;
class ResultSet;

class NameOrder {
public:
    explicit NameOrder(bool ascending) : m_ascending(ascending) {}
    ~NameOrder();
    NameOrder(const NameOrder&) = delete;
    NameOrder& operator=(const NameOrder&) = delete;

    // Room for about this many versions, so that adding them does not copy what is held.
    void Reserve(size_t versions);
    // Adds a version with its name, after every version added before. name is a name the view
    // keeps (FSView::GetName) or, when kept is false, a name that is copied.
    // REQUIRES: a kept name stays as it is until FillSet.
    void Add(uint64_t versionId, std::string_view name, bool kept);
    size_t Size() const { return m_entries.size(); }
    // Fills set (emptied first) with every version added: the first `places` in the order, the
    // others ordered when first read, over the names it takes from view (which must be the view
    // the kept names are of). The order is left empty.
    void FillSet(ResultSet& set, uint64_t places, FSView* view);

    // One version: its name's prefix key (TVarlenSortCache::IgnoreCasePrefixKey), which settles
    // most comparisons without reading the name, its id, its name (where a kept name lies, or where
    // a copied one begins among the copies: they move while names are added), its name's length
    // with kCopied, and when it was added. 32 bytes: a large folder's entries are the largest
    // buffer of its first page.
    struct Entry {
        uint64_t key;
        uint64_t id;
        uintptr_t name;
        uint32_t size;
        uint32_t added;
    };
    static constexpr uint32_t kCopied = uint32_t{1} << 31;

private:
    bool m_ascending;
    std::vector<Entry> m_entries;
    std::string m_copies;  // the names copied, one after another
};

// Whether a find's page sorted by name alone is ordered by NameOrder (the default) or, as every
// other sort, through the data query's sort cache; both answer alike, and a test compares them.
void UseNameOrderForNamePages(bool use);
bool UsesNameOrderForNamePages();

}  // namespace I2
