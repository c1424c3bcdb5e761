// ResultSet is an ordered set of 64-bit ids (version ids, node ids) that queries fill and callers
// page through. Adds are cheap (appended, sorted once on the next read). A set marked unsorted keeps
// its insertion order instead, for results that a sort has already put in order.
//
// A set of version ids filled from the version rows themselves may also carry each row's order-by
// value (AddVersion), so that a walk newest first need not read every row once more to order it.
// They are kept only while every id of the set came with one: any other change drops them. They are
// kept as runs of one value beside the ids' places, not as a copy of each id: the rows of one job
// share their backup time, so a large folder's children most often cost one run.
//
// A set filled from a sort that put only its first places in order (a page's) keeps the means to
// order the rest (OrderLater) and uses it at the first read that needs their order, or before a
// change: until then a read of the first places (Places) and Size cost nothing more.
//
// A set kept between requests (a query's matches, for the pages after the first) may be compacted:
// ids that follow each other are then kept as runs, and the room of the list goes back to the spare
// buffers, for the next set a request fills, until a read needs the list again. A session then
// keeps a few runs of a large folder's children instead of an id each.
//
// Ownership: a value type. Thread rules: one thread at a time; a later order is finished once, by
// the first read that needs it, even when reads run together. A compacted set is laid out again by
// the first read that needs its ids, which readers do not run beside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace I2 {

class ResultSet {
public:
    class iterator {
    public:
        iterator() = default;
        iterator(const uint64_t* at, const uint64_t* end, bool reverse) : m_at(at), m_end(end), m_reverse(reverse) {}
        uint64_t operator*() const { return m_reverse ? *(m_at - 1) : *m_at; }
        iterator& operator++() {
            m_reverse ? --m_at : ++m_at;
            return *this;
        }
        // Moves n places forward, stopping at the end.
        iterator& skip(size_t n) {
            size_t left = m_reverse ? static_cast<size_t>(m_at - m_end) : static_cast<size_t>(m_end - m_at);
            n = n < left ? n : left;
            m_reverse ? m_at -= n : m_at += n;
            return *this;
        }
        bool operator==(const iterator& other) const { return m_at == other.m_at; }
        bool operator!=(const iterator& other) const { return m_at != other.m_at; }

    private:
        const uint64_t* m_at = nullptr;
        const uint64_t* m_end = nullptr;
        bool m_reverse = false;
    };

    // What puts a set's later places in order, once.
    class LaterOrder {
    public:
        virtual ~LaterOrder() = default;
        // Writes the ids of the set's places from the first unordered one on, in order, into rest.
        virtual void Finish(std::span<uint64_t> rest) = 0;
    };

    ResultSet();
    // A copy is of the set in its whole order.
    ResultSet(const ResultSet& other);
    ResultSet& operator=(const ResultSet& other);
    ResultSet(ResultSet&&) noexcept;
    ResultSet& operator=(ResultSet&&) noexcept;
    ~ResultSet();

    // The places from `ordered` on are put in order by later when first needed.
    // REQUIRES: a set that keeps insertion order (markAsUnsorted), holding more than ordered ids.
    void OrderLater(size_t ordered, std::unique_ptr<LaterOrder> later);
    // The ids of places [start, start + count) in the set's order, fewer past its end. Places after
    // the ordered ones are put in order first only when the range reaches them.
    std::span<const uint64_t> Places(size_t start, size_t count) const;

    // Adds an id; in an ordered set a duplicate is kept once.
    void Add(uint64_t id);
    // Adds the id of a version row with the row's order-by value.
    void AddVersion(uint64_t id, uint64_t orderBy);
    // AddVersion of each (id, order-by), in order, with room made once for them all: a set of a
    // large folder's children is then allocated at its size, not grown to twice it by doubling.
    void AddVersions(std::span<const std::pair<uint64_t, uint64_t>> versions);
    // When every id came with its order-by (an empty set has them): writes (order-by, id) of every
    // id into rows, in no set order, and answers true. Else false, and rows is left as it was. A
    // duplicate id may appear more than once.
    bool OrderByOfIds(std::vector<std::pair<uint64_t, uint64_t>>& rows) const;
    size_t Size() const;
    bool Empty() const { return m_ids.empty() && !m_compacted; }
    // Keeps the ids as runs of consecutive ids when they are many against their runs; else, or for a
    // set kept in insertion order or with a later order to finish, nothing changes. The set reads as
    // before: Size and Empty from the runs, the rest from the list laid out again.
    void Compact();
    bool IsPresent(uint64_t id) const;
    void Clear();
    // Keeps only the ids also in other.
    void Intersect(const ResultSet& other);
    // Adds every id of other; removes every id of other.
    void Union(const ResultSet& other);
    void Subtract(const ResultSet& other);
    // From now on the set keeps insertion order (n: expected size).
    void markAsUnsorted(size_t n);
    bool IsSorted() const { return m_sorted; }

    iterator begin() const;
    iterator end() const;
    iterator rbegin() const;
    iterator rend() const;
    const std::vector<uint64_t>& Ids() const;

private:
    // Puts the set in its order: sorts an ordered set's new ids, or has a later order finished.
    void Normalize() const;
    void FinishLaterOrder() const;
    // Finishes a later order and forgets it: before a change, which readers do not run beside.
    void DropFinishedOrder();
    void DropOrderBy();
    // Sorts ids that came with their order-by values, each keeping its value. REQUIRES: m_orderByKnown.
    void SortWithOrderBy() const;
    // Lays a compacted set's ids out in the list again.
    void Expand() const;
    // Keeps the ids whose presence in other is present. REQUIRES: both sets normalised.
    void KeepByPresence(const ResultSet& other, bool present);
    mutable std::vector<uint64_t> m_ids;
    // While m_orderByKnown: (order-by, count) of m_ids' places in turn, consecutive places of one
    // value as one run; the counts add up to m_ids' size.
    mutable std::vector<std::pair<uint64_t, uint64_t>> m_orderByRuns;
    mutable bool m_orderByKnown = true;
    mutable bool m_dirty = false;  // appended since the last sort
    bool m_sorted = true;
    struct PendingOrder;
    std::unique_ptr<PendingOrder> m_pendingOrder;  // null when the set is in its order
    size_t m_orderedPlaces = 0;                    // while m_pendingOrder is set
    // While m_compacted: the ids as (first, count) of consecutive ids, and how many; m_ids is empty.
    mutable std::vector<std::pair<uint64_t, uint64_t>> m_idRuns;
    mutable size_t m_compactedSize = 0;
    mutable bool m_compacted = false;
};

}  // namespace I2
