// A table view (view type 3) of a temporary index database, with its common view on one store,
// filled row by row the way the database applications' playback fills one: names, images with
// their archive files, folder texts of nodes, object GUIDs of nodes, rows of the DB tree and DB
// version tables and stored metadata records.
#pragma once

#include <cstdint>
#include <string>

#include "indexdb/CommonView.h"
#include "indexdb/TableView.h"
#include "messages/IdxMetadataMessages.h"
#include "support/IndexDbFixture.h"

namespace IdxTest {

// One row of the DB tree or DB version table.
struct TableRow {
    std::string name;       // stored in the names table
    uint32_t parent = 0;    // parent node id
    uint32_t node = 0;      // the row's node (DB version rows)
    uint32_t afile = 0;     // archive-file id (TableViewFixture::Afile)
    uint64_t offset = 0;
    uint32_t flags = 0;
    uint16_t idxFlags = 0;
};

class TableViewFixture {
public:
    explicit TableViewFixture(bool extended = false, char delimiter = '\\');

    I2::TableView* View() { return &m_view; }
    I2::CommonView* Common() { return &m_common; }

    // The archive file numbered afileNumber (installation orbin, group) of a new image of job jobId
    // that ended at endTime; its archive-file id.
    uint32_t Afile(uint64_t jobId, int64_t endTime, uint64_t afileNumber, uint32_t orbin, uint32_t group);
    void Directory(uint32_t node, const std::string& path);
    void Node(uint32_t node, const std::string& objectGuid);
    // The version id the row was stored under.
    uint64_t TreeRow(const TableRow& row);
    uint64_t VersionRow(const TableRow& row);
    void Metadata(uint64_t versionId, const IdxMetadata::IdxMetaData& record);
    // The id of a name (made when new).
    uint32_t NameId(const std::string& name);

private:
    template <class Table>
    uint64_t AddRow(Table* table, const TableRow& row);

    TempDir m_dir;
    I2::CommonView m_common;
    I2::TableView m_view;
};

}  // namespace IdxTest
