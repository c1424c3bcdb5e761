// The formatters of the database applications. DbAppResponseFormatter forms the items of table
// views (view type 3) and, for file-system views, answers version rows with the restore builder
// when the request restores, with the base's builder otherwise. ExtendedDbAppResponseFormatter
// serves the table-object views of the extended database application and keeps per-version object
// records that the application fills while it answers.
//
// The database applications build these themselves (item-type flag false, restore-items flag from
// the request's restore marker); GetResponseFormatter builds a DbAppResponseFormatter for every
// database application type. Until their table-view operations exist both answer other views as
// the restore formatter does.
//
// Ownership and threads: as the base formatter (one request, one thread; the caller owns it).
#pragma once

#include <cstdint>
#include <unordered_map>

#include "messages/IdxMetadataMessages.h"
#include "results/FSAppRestoreResponseFormatter.h"

namespace I2 {

class DbAppResponseFormatter : public FSAppRestoreResponseFormatter {
public:
    DbAppResponseFormatter(char delimiter, VersionFilters_t& filters, bool itemType,
                           databrowse::BrowseRequest* request, bool restoreItems);
    ~DbAppResponseFormatter() override = default;

    // A restore forms the restore item; any other request the base's browse item.
    KeskError FormResponseItem(FSView* view, VersionTableCursor& cursor, databrowse::BrowseData& item) override;
    using FSAppRestoreResponseFormatter::FormResponseItem;

    bool GetRestoreItems() const { return m_restoreItems; }

private:
    bool m_restoreItems;
};

class ExtendedDbAppResponseFormatter : public DbAppResponseFormatter {
public:
    using DbAppResponseFormatter::DbAppResponseFormatter;
    ~ExtendedDbAppResponseFormatter() override = default;

    // Version id -> the object record the application keeps for it.
    std::unordered_map<uint64_t, IdxMetadata::SfObjectMetadata>& GetVersionIdMap() { return m_versionIdMap; }

private:
    std::unordered_map<uint64_t, IdxMetadata::SfObjectMetadata> m_versionIdMap;
};

}  // namespace I2
