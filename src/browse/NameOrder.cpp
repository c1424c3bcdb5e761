#include "browse/NameOrder.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <span>
#include <utility>

#include "indexdb/FSView.h"
#include "indexdb/KeptNodeNames.h"
#include "indexdb/ResultSet.h"
#include "indexdb/SpareBuffers.h"
#include "indexdb/TVarlenSortCache.h"

namespace I2 {

namespace {

std::atomic<bool> g_useNameOrder{true};

// An entry's name: a kept name where it lies, a copied one among copies.
std::string_view NameOf(const NameOrder::Entry& entry, const char* copies) {
    const size_t size = entry.size & ~NameOrder::kCopied;
    if ((entry.size & NameOrder::kCopied) != 0) return std::string_view(copies + entry.name, size);
    return std::string_view(reinterpret_cast<const char*>(entry.name), size);
}

// Whether a comes before b: by name in the direction asked, equal names as added.
struct EntryBefore {
    bool ascending;
    const char* copies;
    bool operator()(const NameOrder::Entry& a, const NameOrder::Entry& b) const {
        if (a.key != b.key) return (a.key < b.key) == ascending;
        const int order = TVarlenSortCache::CompareIgnoreCase(NameOf(a, copies), NameOf(b, copies));
        if (order != 0) return ascending ? order < 0 : order > 0;
        return a.added < b.added;
    }
};

// A place after a page's end, as the later order keeps it until a reader reaches it: where its
// name begins among the kept bytes or the copies, its length with NameOrder::kCopied, and when it
// was added (a folder's names lie within 4 GiB, as KeptNodeNames counts them too). Its id is the
// set's own at the place, and its prefix key is made again: a session holds these until its next
// page, and 12 bytes a place take a third of the room of an entry.
struct LaterPlace {
    uint32_t name;
    uint32_t size;
    uint32_t added;
};

// The places after a page's end, ordered when a reader first reaches them, over the bytes of the
// names taken from the view and the names copied.
class LaterNameOrder : public ResultSet::LaterOrder {
public:
    LaterNameOrder(std::vector<LaterPlace> places, std::string keptBytes, std::string copies, bool ascending)
        : m_places(std::move(places)),
          m_keptBytes(std::move(keptBytes)),
          m_copies(std::move(copies)),
          m_ascending(ascending) {}
    ~LaterNameOrder() override { GiveBackRoom(); }
    LaterNameOrder(const LaterNameOrder&) = delete;
    LaterNameOrder& operator=(const LaterNameOrder&) = delete;

    // rest holds the places' ids in the order the places were kept.
    void Finish(std::span<uint64_t> rest) override {
        const size_t count = std::min(rest.size(), m_places.size());
        std::vector<NameOrder::Entry> entries = SpareBuffers<std::vector<NameOrder::Entry>>::Take();
        entries.reserve(count);
        const auto kept = reinterpret_cast<uintptr_t>(m_keptBytes.data());
        for (size_t i = 0; i < count; ++i) {
            const LaterPlace& place = m_places[i];
            const bool copied = (place.size & NameOrder::kCopied) != 0;
            NameOrder::Entry entry{0, rest[i], copied ? place.name : kept + place.name, place.size, place.added};
            entry.key = TVarlenSortCache::IgnoreCasePrefixKey(NameOf(entry, m_copies.data()));
            entries.push_back(entry);
        }
        std::sort(entries.begin(), entries.end(), EntryBefore{m_ascending, m_copies.data()});
        for (size_t i = 0; i < count; ++i) rest[i] = entries[i].id;
        SpareBuffers<std::vector<NameOrder::Entry>>::Give(entries);
        GiveBackRoom();
    }

private:
    void GiveBackRoom() {
        SpareBuffers<std::vector<LaterPlace>>::Give(m_places);
        SpareBuffers<std::string>::Give(m_keptBytes);
        SpareBuffers<std::string>::Give(m_copies);
    }

    std::vector<LaterPlace> m_places;
    std::string m_keptBytes;  // where the kept names of m_places lie
    std::string m_copies;
    bool m_ascending;
};

}  // namespace

void UseNameOrderForNamePages(bool use) { g_useNameOrder.store(use); }

bool UsesNameOrderForNamePages() { return g_useNameOrder.load(); }

NameOrder::~NameOrder() {
    SpareBuffers<std::vector<Entry>>::Give(m_entries);
    SpareBuffers<std::string>::Give(m_copies);
}

void NameOrder::Reserve(size_t versions) {
    // Room given back by an order before, already touched (see the top).
    if (m_entries.capacity() == 0) m_entries = SpareBuffers<std::vector<Entry>>::Take();
    m_entries.reserve(versions);
}

void NameOrder::Add(uint64_t versionId, std::string_view name, bool kept) {
    Entry entry{TVarlenSortCache::IgnoreCasePrefixKey(name), versionId, reinterpret_cast<uintptr_t>(name.data()),
                static_cast<uint32_t>(name.size()), static_cast<uint32_t>(m_entries.size())};
    if (!kept) {
        entry.name = m_copies.size();
        entry.size |= kCopied;
        m_copies.append(name);
    }
    m_entries.push_back(entry);
}

void NameOrder::FillSet(ResultSet& set, uint64_t places, FSView* view) {
    set.Clear();
    set.markAsUnsorted(m_entries.size());
    const EntryBefore before{m_ascending, m_copies.data()};
    const size_t ordered = static_cast<size_t>(std::min<uint64_t>(places, m_entries.size()));
    if (ordered == m_entries.size()) {
        std::sort(m_entries.begin(), m_entries.end(), before);
    } else {
        // A selection, then a sort of the page: a heap over the page's places took a dozen
        // comparisons an item where the children come in an order far from the names'.
        const auto pageEnd = m_entries.begin() + static_cast<std::ptrdiff_t>(ordered);
        if (ordered > 0) std::nth_element(m_entries.begin(), pageEnd - 1, m_entries.end(), before);
        std::sort(m_entries.begin(), pageEnd, before);
    }
    for (const Entry& entry : m_entries) set.Add(entry.id);
    if (ordered < m_entries.size()) {
        // The bytes the kept names lie in go with the later order, where they lie; the view's
        // index of them goes back to the spares now, and so do the entries when this order goes.
        std::string keptBytes = view->TakeNodeNames().TakeBytes();
        const auto begin = reinterpret_cast<uintptr_t>(keptBytes.data());
        std::vector<LaterPlace> places = SpareBuffers<std::vector<LaterPlace>>::Take();
        places.reserve(m_entries.size() - ordered);
        for (auto entry = m_entries.begin() + static_cast<std::ptrdiff_t>(ordered); entry != m_entries.end(); ++entry) {
            LaterPlace place{static_cast<uint32_t>(entry->name), entry->size, entry->added};
            const size_t size = entry->size & ~kCopied;
            if ((entry->size & kCopied) == 0) {
                if (entry->name >= begin && entry->name + size <= begin + keptBytes.size()) {
                    place.name = static_cast<uint32_t>(entry->name - begin);
                } else {
                    // Not the view's kept name after all (cannot be): ordered first rather than lost.
                    place.name = 0;
                    place.size = 0;
                }
            }
            places.push_back(place);
        }
        set.OrderLater(ordered, std::make_unique<LaterNameOrder>(std::move(places), std::move(keptBytes),
                                                                 std::exchange(m_copies, {}), m_ascending));
    }
    m_entries.clear();
    m_copies.clear();
}

}  // namespace I2
