// The one temporary index home of a test: a fresh, empty directory made the index home, with a
// fresh database manager; on destruction the manager's work is waited for and dropped, the
// configuration overrides are cleared and the directory is removed.
#pragma once

#include <string>

#include "support/ActionLogFixture.h"

namespace IdxTest {

class IndexHome {
public:
    // inMemory: see ScratchDirectory.
    explicit IndexHome(const std::string& tag, bool inMemory = false);
    ~IndexHome();
    IndexHome(const IndexHome&) = delete;
    IndexHome& operator=(const IndexHome&) = delete;

    // The index home; file(name) is a path beside it in the same scratch directory.
    const std::string& Path() const { return m_path; }
    std::string file(const std::string& name) const { return m_scratch.file(name); }

    // Creates the database (backup set, name) through a file-system application of appType.
    KeskError CreateDatabase(const std::string& backupSet, const std::string& name, unsigned long appType = 29) const;

private:
    ScratchDirectory m_scratch;
    std::string m_path;
};

}  // namespace IdxTest
