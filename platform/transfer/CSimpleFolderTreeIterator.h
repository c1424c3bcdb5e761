// CSimpleFolderTreeIterator lists the direct entries of one folder, files and folders alike, in
// name order, without "." and "..". A symbolic link is listed as what it is, never as the folder
// it may point to, so a walk that recurses into folders never leaves the tree it started in.
// The listing is taken when the folder is opened; GetNextItem ends with an error (2) after the
// last entry, and at once for a folder that could not be opened.
//
// Ownership: items are shared with the caller. Threads: one thread at a time per object.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "base/KeskError.h"

class CSimpleFolderItem {
public:
    CSimpleFolderItem(std::string name, std::string fullPath, bool isFolder, bool isLink)
        : m_name(std::move(name)), m_fullPath(std::move(fullPath)), m_isFolder(isFolder), m_isLink(isLink) {}

    const std::string& GetName() const { return m_name; }
    const std::string& GetFullPath() const { return m_fullPath; }
    // A real folder; a link to a folder is no folder here.
    bool IsFolder() const { return m_isFolder; }
    bool IsSymbolicLink() const { return m_isLink; }

private:
    std::string m_name;
    std::string m_fullPath;
    bool m_isFolder;
    bool m_isLink;
};

// Which entries a listing admits; the empty filter admits all.
class CSimpleFolderItemFilter {
public:
    virtual ~CSimpleFolderItemFilter() = default;
    virtual bool Admits(const CSimpleFolderItem&) const { return true; }
};

class CSimpleFolderTreeIterator {
public:
    CSimpleFolderTreeIterator() = default;
    CSimpleFolderTreeIterator(const CSimpleFolderTreeIterator&) = delete;
    CSimpleFolderTreeIterator& operator=(const CSimpleFolderTreeIterator&) = delete;

    // Lists folder. 2 when it does not exist, 20 when it is no folder, the system's number otherwise.
    KeskError Open(const std::string& folder, const boost::shared_ptr<CSimpleFolderItemFilter>& filter);
    // Only option 0 (direct entries) is known; others are kept and ignored.
    void SetOption(int option) { m_option = option; }
    KeskError GetNextItem(boost::shared_ptr<CSimpleFolderItem>& item);

private:
    std::vector<boost::shared_ptr<CSimpleFolderItem>> m_items;
    size_t m_next = 0;
    int m_option = 0;
};
