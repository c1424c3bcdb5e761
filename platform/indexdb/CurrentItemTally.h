// CurrentItemTally counts the current items of one file-system view as its versions are read, by
// the rule CommonView::CountCurrentItems states: a node counts once when its newest counting version
// (by id; not the top folder's nor a folder version a commit made for a folder the agent never sent;
// born in an image that counts, in an archive file that did not fail) was not ended by an image that
// counts. The images and the failed archive files the rule reads are
// fixed when the tally is made (Rules).
//
// Ownership: plain value. Thread rules: one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "indexdb/IndexTables.h"

namespace I2 {

class CurrentItemTally {
public:
    // What the rule reads of the common view, for the commit of the image `ending`.
    struct Rules {
        uint32_t ending = 0;
        std::vector<uint64_t> images;  // every image id, ascending
        std::vector<uint64_t> open;    // images not ended, other than ending, ascending
        std::vector<uint64_t> failed;  // failed archive files, ascending

        bool operator==(const Rules&) const = default;
        // An image counts once it has ended or is ending: it exists and is not open.
        bool Counts(uint64_t image) const { return image == ending || Ended(image); }
        // An image that has ended, other than the one ending.
        bool Ended(uint64_t image) const { return image != ending && Holds(images, image) && !Holds(open, image); }
        bool Failed(uint64_t afile) const { return Holds(failed, afile); }

    private:
        static bool Holds(const std::vector<uint64_t>& ids, uint64_t id) {
            return std::binary_search(ids.begin(), ids.end(), id);
        }
    };

    explicit CurrentItemTally(Rules rules) : m_rules(std::move(rules)) {}

    // A version, taken newest first: the first counting version of a node decides it. A change
    // leaves the older version unended and a delete ends only the newest, so an older version that
    // was never ended does not make a deleted node current. REQUIRES: each version taken has a lower
    // id than those taken before.
    void Take(uint64_t node, uint64_t parent, uint64_t birth, uint64_t afile, uint64_t death, uint16_t idxFlags) {
        if (!IsItemVersion(parent, idxFlags) || !m_rules.Counts(birth) || m_rules.Failed(afile)) return;
        if (node >= m_decided.size()) {
            const size_t size = std::max<size_t>(node + 1, m_decided.size() * 2);
            m_decided.resize(size);
            m_current.resize(size);
        }
        if (m_decided[node]) return;
        m_decided[node] = true;
        if (death != 0 && m_rules.Counts(death)) return;
        m_current[node] = true;
        ++m_count;
    }

    // Takes in what other tallied of older versions, every one below those taken here: a node other
    // decided and this tally did not takes other's decision. REQUIRES: other has the same rules.
    void AbsorbOlder(const CurrentItemTally& other) { Absorb(other, false); }
    // Takes in what other tallied of newer versions, every one above those taken here: other's
    // decisions stand over this tally's. REQUIRES: other has the same rules.
    void AbsorbNewer(const CurrentItemTally& other) { Absorb(other, true); }

    uint64_t Count() const { return m_count; }
    const Rules& GetRules() const { return m_rules; }

    // Whether a version is one of a backed-up item: not the top folder's (it only holds what was
    // backed up), nor one a commit made for a folder above the backed-up one.
    static bool IsItemVersion(uint64_t parent, uint16_t idxFlags) {
        return parent != 0 && (idxFlags & VersionFlags::kIdxImplicitFolder) == 0;
    }

private:
    void Absorb(const CurrentItemTally& other, bool otherIsNewer) {
        if (other.m_decided.size() > m_decided.size()) {
            m_decided.resize(other.m_decided.size());
            m_current.resize(other.m_decided.size());
        }
        for (size_t node = 0; node < other.m_decided.size(); ++node) {
            if (!other.m_decided[node] || (m_decided[node] && !otherIsNewer)) continue;
            if (m_current[node]) --m_count;
            m_decided[node] = true;
            m_current[node] = other.m_current[node];
            if (m_current[node]) ++m_count;
        }
    }

    Rules m_rules;
    std::vector<bool> m_decided;  // by node id: its newest counting version was taken
    std::vector<bool> m_current;  // by node id: decided, and that version not ended
    uint64_t m_count = 0;
};

// The change the ending job makes to a view's count, by the same rule, taken node by node over the
// nodes the job touched (those of the versions born since the view was last counted, all the job's,
// and of the versions it ended): each node's versions between BeginNode and EndNode, in any order. A
// node adds one when it is current now and was not before the job (its versions born since absent,
// its ends not yet made), and takes one in the opposite case. maxVersion is the highest version id
// when the view was last counted.
//
// Ownership: plain value. Thread rules: one thread at a time.
class CurrentItemChange {
public:
    CurrentItemChange(CurrentItemTally::Rules rules, uint64_t maxVersion)
        : m_rules(std::move(rules)), m_maxVersion(maxVersion) {}

    void BeginNode() { m_now = m_before = Newest(); }
    void Take(uint64_t id, uint64_t parent, uint64_t birth, uint64_t afile, uint64_t death, uint16_t idxFlags) {
        if (!CurrentItemTally::IsItemVersion(parent, idxFlags) || m_rules.Failed(afile)) return;
        const uint64_t ending = m_rules.ending;
        if (m_rules.Counts(birth)) m_now.Offer(id, death == 0 || !m_rules.Counts(death));
        if (id <= m_maxVersion && m_rules.Ended(birth)) {
            m_before.Offer(id, death == 0 || death == ending || !m_rules.Ended(death));
        }
    }
    // The version id below which the node's further versions change nothing it adds: its newest
    // counting versions with and without the job's changes were both met. 0 while either may be
    // still to come.
    uint64_t SettledBelow() const { return m_now.found && m_before.found ? std::min(m_now.id, m_before.id) : 0; }
    void EndNode() { m_change += static_cast<int64_t>(m_now.Current()) - static_cast<int64_t>(m_before.Current()); }

    int64_t Change() const { return m_change; }
    uint64_t MaxVersion() const { return m_maxVersion; }
    // The walker read every version above maxVersion and found each born in the ending image: the
    // count need not ask the table whether another image added versions since.
    void NoteOnlyEndingAbove() { m_onlyEndingAbove = true; }
    bool OnlyEndingAbove() const { return m_onlyEndingAbove; }
    const CurrentItemTally::Rules& GetRules() const { return m_rules; }

private:
    // A node's newest counting version met so far, and whether it is current.
    struct Newest {
        bool found = false;
        uint64_t id = 0;
        bool current = false;
        void Offer(uint64_t versionId, bool isCurrent) {
            if (found && versionId < id) return;
            found = true;
            id = versionId;
            current = isCurrent;
        }
        bool Current() const { return found && current; }
    };

    CurrentItemTally::Rules m_rules;
    uint64_t m_maxVersion;
    Newest m_now;     // with the job's changes
    Newest m_before;  // before them
    int64_t m_change = 0;
    bool m_onlyEndingAbove = false;
};

}  // namespace I2
