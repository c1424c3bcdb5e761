// CurrentItemTally counts the current items of one file-system view as its versions are read, one at
// a time and in any order, by the rule CommonView::CountCurrentItems states: a node counts once, the
// first time one of its versions (not the top folder's) was born in an image that counts, lies in an
// archive file that did not fail, and was not ended by an image that counts. The images and the
// failed archive files the rule reads are fixed when the tally is made (Rules).
//
// Ownership: plain value. Thread rules: one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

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

    void Take(uint64_t node, uint64_t parent, uint64_t birth, uint64_t afile, uint64_t death) {
        if (parent == 0 || !m_rules.Counts(birth) || m_rules.Failed(afile) || (death != 0 && m_rules.Counts(death))) {
            return;
        }
        if (node >= m_seen.size()) m_seen.resize(std::max<size_t>(node + 1, m_seen.size() * 2));
        if (m_seen[node]) return;
        m_seen[node] = true;
        ++m_count;
    }

    // Takes in what other tallied, as if its versions had been taken here: each node still counts
    // once. REQUIRES: other has the same rules.
    void Absorb(const CurrentItemTally& other) {
        if (other.m_seen.size() > m_seen.size()) m_seen.resize(other.m_seen.size());
        for (size_t node = 0; node < other.m_seen.size(); ++node) {
            if (!other.m_seen[node] || m_seen[node]) continue;
            m_seen[node] = true;
            ++m_count;
        }
    }

    uint64_t Count() const { return m_count; }
    const Rules& GetRules() const { return m_rules; }

private:
    Rules m_rules;
    std::vector<bool> m_seen;  // by node id: counted already
    uint64_t m_count = 0;
};

// The change the ending job makes to a view's count, by the same rule, taken node by node over the
// nodes the job touched (those of the versions born since the view was last counted, all the job's,
// and of the versions it ended): each node's versions, every one, in any order, between BeginNode
// and EndNode. A node adds one when it is current now and was not before the job (its versions born
// since absent, its ends not yet made), and takes one in the opposite case. maxVersion is the
// highest version id when the view was last counted.
//
// Ownership: plain value. Thread rules: one thread at a time.
class CurrentItemChange {
public:
    CurrentItemChange(CurrentItemTally::Rules rules, uint64_t maxVersion)
        : m_rules(std::move(rules)), m_maxVersion(maxVersion) {}

    void BeginNode() { m_now = m_before = false; }
    void Take(uint64_t id, uint64_t parent, uint64_t birth, uint64_t afile, uint64_t death) {
        if (parent == 0 || m_rules.Failed(afile)) return;
        const uint64_t ending = m_rules.ending;
        if (m_rules.Counts(birth) && (death == 0 || !m_rules.Counts(death))) m_now = true;
        if (id <= m_maxVersion && m_rules.Ended(birth) && (death == 0 || death == ending || !m_rules.Ended(death))) {
            m_before = true;
        }
    }
    // The node's other versions change nothing it adds.
    bool NodeSettled() const { return m_now && m_before; }
    void EndNode() { m_change += static_cast<int64_t>(m_now) - static_cast<int64_t>(m_before); }

    int64_t Change() const { return m_change; }
    uint64_t MaxVersion() const { return m_maxVersion; }
    // The walker read every version above maxVersion and found each born in the ending image: the
    // count need not ask the table whether another image added versions since.
    void NoteOnlyEndingAbove() { m_onlyEndingAbove = true; }
    bool OnlyEndingAbove() const { return m_onlyEndingAbove; }
    const CurrentItemTally::Rules& GetRules() const { return m_rules; }

private:
    CurrentItemTally::Rules m_rules;
    uint64_t m_maxVersion;
    bool m_now = false;     // a version of the node current with the job's changes
    bool m_before = false;  // a version of the node current before them
    int64_t m_change = 0;
    bool m_onlyEndingAbove = false;
};

}  // namespace I2
