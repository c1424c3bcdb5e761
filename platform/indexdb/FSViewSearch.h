// FSViewSearch evaluates a parsed query (QueryParser.h) on a file-system view into a ResultSet of
// version ids. Selective terms go through the view's indexes: parent and path terms through the
// directory and node tables, GUID terms through the GUID indexes, afile through the archive-file
// index, hasExtent and bl_metadata_file through the birth-image index; filename matches the names
// of the node rows (one per item), then reads the matching items' versions.
//   l_parent, parent                 versions of the items directly in the folders
//   l_path, path                     versions of the items at the paths
//   l_ancestor, ancestor             versions of every item below the folders
//   object_guid[_ancestor]           versions of the items with the GUIDs [below them]
//   version_guid[_ancestor|_parent]  the versions [below their items | of their items' children]
//   afile                            versions stored in the archive files (ids)
//   filename                         versions whose name matches the pattern ('*' any run, '?' one
//                                    character, under the view's case rule; * alone every item)
//   hasExtent                        versions born in the image that have FS extents
//   bl_metadata_file                 block-level metadata-file versions born in the images
//   mountpoint:true|false            versions [not] flagged as mount points (VersionFlags::kMountPoint)
//   deleted:true|false               versions [not] deleted by a later job
//   failed:true|false                versions [not] flagged as failed to back up
//   mtime:<n <=n >n >=n =n !=n       versions whose modification time compares so with n (seconds)
//   size:<n <=n >n >=n =n !=n        versions whose application size compares so with n (bytes)
//   access:{sid,...}                 versions whose security text allows one of the SIDs and denies none
// Paths that a path term names and the view lacks are kept for getMissingPaths().
//
// "ancestor:X AND <name matches>" (what a find below a folder asks) is not evaluated as everything
// below X intersected with the matches: the matches are found and each kept when its parent chain
// leads to X, so the cost follows the matches, not the size of X's subtree.
//
// Ownership: borrows the view, which must stay open. Thread rules: the view's.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/KeskError.h"

namespace I2 {

class CTreeRowStore;
class FSView;
class QExpression;
class QTermExpression;
class ResultSet;
class VersionTableCursor;

class IProgressCallback {
public:
    virtual ~IProgressCallback() = default;
    // false asks the evaluation to stop.
    virtual bool Callback() = 0;
};

class FSViewSearch {
public:
    explicit FSViewSearch(FSView* view) : m_view(view) {}

    // Folders below the searched ones where another file system is mounted are left out, with
    // everything under them; a searched folder that is itself a mount point stays.
    void setSkipMountPoints(bool skip) { m_skipMountPoints = skip; }
    void setInstallationNumber(uint32_t number) { m_installationNumber = number; }
    // When given, an evaluation of one parent term (the children of folders), or of one name term
    // whose matches are few enough to be looked up item by item (alone, or below an ancestor
    // term's folders), also keeps every matching row in rows, so that a walk of the result reads
    // none of them again; any other query leaves rows empty or not the result's. The rows keep the columns of columns (a bit per
    // version-table column, with those the search itself needs); a walk that asks for another
    // reads it from the row then (see CTreeRowStore). With names, the names of the rows' nodes are
    // read beside them and kept with the view (FSView::KeepNodeNames) for a walk that asks the name
    // of every row (a sort by name); a walk that asks a few reads them from their rows.
    // REQUIRES: rows outlives the evaluations.
    void setKeptRows(CTreeRowStore* rows, uint64_t columns = ~uint64_t{0}, bool names = true) {
        m_keptRows = rows;
        m_keptColumns = columns;
        m_keepsNames = names;
    }

    // Adds the matching version ids to result. 22 for an unknown field or bad value, 1003 when the
    // progress callback asked to stop. Never throws.
    KeskError Evaluate(const QExpression* expression, ResultSet& result, IProgressCallback* progress);
    const std::set<std::string>& getMissingPaths() const { return m_missingPaths; }
    // How many evaluations the process has run, so that tests can tell a page answered from kept
    // results from one that searched again.
    static uint64_t EvaluationCount();
    // Whether a name term's node lookups keep their rows (true by default), so that tests can set
    // the walk of kept rows beside the walk that reads each version again.
    static void KeepNameMatchRows(bool keep);

private:
    // The folders an ancestor term names, below which name matches are kept, with what each folder
    // met on the way up was found to lead to.
    struct BelowFolders;

    // below, when given, restricts the name matches of expression to what lies below its folders
    // (expression must take it: see TakesBelowFolders in the .cpp).
    KeskError EvaluateNode(const QExpression* expression, ResultSet& result, BelowFolders* below = nullptr);
    KeskError EvaluateTerm(const QTermExpression& term, ResultSet& result, BelowFolders* below);
    // The folders of an ancestor term; the paths the view lacks go to the missing paths.
    void CollectFolders(const QTermExpression& term, BelowFolders& below);
    // Whether a version of node whose parent is parent lies below the folders, as a walk down from
    // them would meet it (mount points left out when asked).
    bool IsBelow(uint32_t parent, uint32_t node, BelowFolders& below);
    void AddVersionsOfNode(uint32_t node, ResultSet& result);
    // The versions of the nodes (ascending ids), on one cursor; with keep, each added row is also
    // kept in m_keptRows with the columns kept.
    void AddVersionsOfNodes(const std::vector<uint32_t>& nodes, ResultSet& result, BelowFolders* below, bool keep);
    void AddVersionsWithParent(uint32_t parent, ResultSet& result);
    // Fails (damaged index) when the folder rows below folder loop.
    KeskError AddVersionsBelow(uint32_t folder, ResultSet& result);
    bool IsMountPoint(uint32_t node);
    uint32_t NodeOfVersionGuid(const std::string& guidText);
    KeskError AddFileNameMatches(const std::string& pattern, ResultSet& result, BelowFolders* below);
    KeskError AddAccessMatches(const std::vector<std::string>& sids, ResultSet& result);
    // The versions flagged as mount points, through the version table's order of them: a cost of
    // the mount points, not of the view's size.
    void AddMountPointVersions(ResultSet& result);
    // Walks every version row and adds those that match.
    // columns: the version columns matches reads, a bit each (with the id and order-by the result
    // takes); every column by default.
    void AddScanMatches(const std::function<bool(VersionTableCursor&)>& matches, ResultSet& result,
                        uint64_t columns = ~uint64_t{0});

    FSView* m_view;
    IProgressCallback* m_progress = nullptr;
    bool m_skipMountPoints = false;
    uint32_t m_installationNumber = 0;
    CTreeRowStore* m_keptRows = nullptr;
    uint64_t m_keptColumns = ~uint64_t{0};
    bool m_keepsNames = true;
    bool m_keepingRows = false;  // this evaluation keeps the rows it matches in m_keptRows
    // This evaluation's result is one name term's: the rows its node lookups read are kept.
    bool m_keepingNameMatches = false;
    std::set<std::string> m_missingPaths;
};

}  // namespace I2
