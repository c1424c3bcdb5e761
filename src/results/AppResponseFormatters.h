// The formatters of three application families that change what the base formatter puts into a
// browse item: VsaVmAppResponseFormatter (guest files of a virtual machine's "VSAFILEVIEW", whose
// paths get the machine's name put back in front), VCenterAppResponseFormatter (entries of a
// vCenter index, whose view-link items take their properties from the linked machine's index) and
// ExchangeDBAppResponseFormatter (items of the mail-server application, type 53, sized by their
// version chains). GetResponseFormatter builds them for requests that are neither restores nor
// item-type requests.
//
// Ownership and threads: as the base formatter (one request, one thread; the caller owns it).
#pragma once

#include <string>

#include "results/FSAppResponseFormatter.h"

namespace I2 {

class VsaVmAppResponseFormatter : public FSAppResponseFormatter {
public:
    // Reads the machine's name (additional flag 18) and display name (17) of a request on the
    // guest-file view; other requests leave both empty, and their items unchanged.
    VsaVmAppResponseFormatter(char delimiter, VersionFilters_t& filters, databrowse::BrowseRequest* request);
    ~VsaVmAppResponseFormatter() override = default;

    // The base's item, then its paths put under the machine (updatePathIfNeeded). A failure of the
    // base leaves the paths as the base left them.
    KeskError FormResponseItem(FSView* view, VERSIONTYPE id, databrowse::BrowseData& item) override;
    KeskError FormResponseItem(FSView* view, VersionTableCursor& cursor, databrowse::BrowseData& item) override;
    using FSAppResponseFormatter::FormResponseItem;

    // Puts "\<machine name>" in front of the item's path and "\<display name>" in front of its
    // display path (the path when the display path is empty), each unless the text already
    // begins with it. Nothing without a machine name. The separator is always '\'.
    void updatePathIfNeeded(databrowse::BrowseData& item) const;

    const std::string& GetMachineName() const { return m_machineName; }
    const std::string& GetMachineDisplayName() const { return m_machineDisplayName; }

private:
    std::string m_machineName;         // put in front of item paths
    std::string m_machineDisplayName;  // put in front of display paths
};

class VCenterAppResponseFormatter : public FSAppResponseFormatter {
public:
    using FSAppResponseFormatter::FSAppResponseFormatter;
    ~VCenterAppResponseFormatter() override = default;

    // A vCenter entry links to the index of its machine (application type 106) named by the
    // backup set of its link-target record: the first index server known for that database is
    // asked, through an index-server client of this call, for a find of the linked path in the
    // machine index's view "default"; the first item of the answer gives the entry its
    // modification time, size and link properties. An entry that has link properties already
    // asks nothing. Always succeeds: a lookup, client or find that fails is logged (the client's
    // initialisation silently) and the item stays as the base formed it.
    KeskError FetchPropertiesFromBrowseViewLinkTarget(databrowse::BrowseData& item) override;
};

class ExchangeDBAppResponseFormatter : public FSAppResponseFormatter {
public:
    using FSAppResponseFormatter::FSAppResponseFormatter;
    ~ExchangeDBAppResponseFormatter() override = default;

    // The base's item; in the view "default" its size then becomes that of its version chain
    // (ComputeAndSetSize).
    KeskError FormResponseItem(FSView* view, VersionTableCursor& cursor, databrowse::BrowseData& item) override;
    using FSAppResponseFormatter::FormResponseItem;

    // Unless the version under the cursor ends a chain itself (index flag kIdxSizeWalkStop), the
    // item's size becomes the sum of the application sizes of the versions met walking from it to
    // older ones, up to and including the first with a usable location (under the browse's valid
    // archive files) and the stop flag; versions without a usable location add nothing. The
    // cursor is back on its version afterwards; 22 when its context cannot be saved or restored
    // (the size is then left alone).
    KeskError ComputeAndSetSize(FSView* view, VersionTableCursor& cursor, databrowse::BrowseData& item);
};

}  // namespace I2
