/*
 * Open reads one folder into a snapshot of items, leaving out what the filter refuses, and
 * GetNextItem then hands them out by position, so later changes to the folder do not disturb a
 * walk.
 */
#include "transfer/CSimpleFolderTreeIterator.h"

#include <sys/stat.h>

#include "base/KeskDirectory.h"
#include "base/KeskPath.h"

KeskError CSimpleFolderTreeIterator::Open(const std::string& folder,
                                          const boost::shared_ptr<CSimpleFolderItemFilter>& filter) {
    // Cleared before the listing, so a failed Open leaves no entries of an earlier folder behind.
    m_items.clear();
    m_next = 0;
    std::vector<std::string> names;
    KeskError err = KeskDirectory::SortedNames(folder, names);
    if (err.IsError()) return err.Push(IDX_HERE);
    for (const std::string& name : names) {
        const std::string path = KeskPath::Append(folder, name);
        struct stat status {};
        // lstat describes a link itself, where stat would report the folder behind it.
        if (::lstat(path.c_str(), &status) != 0) continue;  // gone since it was listed
        auto item = boost::shared_ptr<CSimpleFolderItem>(
            new CSimpleFolderItem(name, path, S_ISDIR(status.st_mode), S_ISLNK(status.st_mode)));
        if (filter && !filter->Admits(*item)) continue;
        m_items.push_back(item);
    }
    return KeskError();
}

KeskError CSimpleFolderTreeIterator::GetNextItem(boost::shared_ptr<CSimpleFolderItem>& item) {
    if (m_next >= m_items.size()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No more entries");
    item = m_items[m_next++];
    return KeskError();
}
