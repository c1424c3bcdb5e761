// The formatter the factory picks for a request, by application type, request operation, restore
// marker and view.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <typeinfo>

#include "core/VersionFilters.h"
#include "messages/KeskEntitiesMessages.h"
#include "results/AppResponseFormatters.h"
#include "results/DbAppResponseFormatter.h"
#include "results/ResponseFormatterFactory.h"

namespace I2 {
namespace {

using databrowse::BrowseRequest;

// The outcomes that KindOf can report. kBase stands for the plain formatter and is also the value
// returned for a class that KindOf doesn't recognise, after it has recorded a failure.
enum class Kind { kBase, kRestore, kDb, kVCenter, kExchange, kVsaVm };

struct Case {
    int64_t targetAppType;  // the index target's application type
    int64_t entityAppType;  // the request entity's, read when the target's is 0
    int64_t operation;
    bool restoreMarker;
    std::optional<std::string> view;  // the advanced browse config's view; none: no config
    Kind kind;
    bool itemType;
    bool restoreItems;  // database formatters only
};

// Both application types are written even when a row gives 0, so the fallback rows test a target
// whose type is present but zero. The marker and the view are left out of the request altogether
// when the row doesn't ask for them.
BrowseRequest RequestOf(const Case& c) {
    BrowseRequest request;
    request.set(BrowseRequest::kOpType, c.operation);
    auto target = request.edit(BrowseRequest::kTarget).edit(databrowse::IndexTargetInfo::kIndexTarget);
    target.set(databrowse::IndexTarget::kApplicationType, c.targetAppType);
    if (c.restoreMarker) target.edit(databrowse::IndexTarget::kFlags).set(databrowse::RequestMode::kRestore, 1);
    request.edit(BrowseRequest::kEntity).set(KeskEntities::GenericEntity::kAppId, c.entityAppType);
    if (c.view) request.edit(BrowseRequest::kAdvancedConfig).set(databrowse::BrowseAdvancedConfig::kView, *c.view);
    return request;
}

// typeid on a reference gives the dynamic type and matches it exactly, so a subclass isn't
// mistaken for its base as it would be with dynamic_cast. An unlisted class fails the EXPECT_EQ
// below, so a row that expects kBase can't pass by accident.
Kind KindOf(const FSAppResponseFormatter& formatter) {
    const std::type_info& type = typeid(formatter);
    if (type == typeid(FSAppRestoreResponseFormatter)) return Kind::kRestore;
    if (type == typeid(DbAppResponseFormatter)) return Kind::kDb;
    if (type == typeid(VCenterAppResponseFormatter)) return Kind::kVCenter;
    if (type == typeid(ExchangeDBAppResponseFormatter)) return Kind::kExchange;
    if (type == typeid(VsaVmAppResponseFormatter)) return Kind::kVsaVm;
    EXPECT_EQ(type, typeid(FSAppResponseFormatter));
    return Kind::kBase;
}

TEST(ResponseFormatterFactoryTest, PicksTheFormatterByTypeOperationMarkerAndView) {
    const std::string guest = "VSAFILEVIEW";
    // In these rows operations 3 and 6 turn the item type on, while 1, 2 and 4 leave it off. For
    // type 53, operation 3 without the marker gives a restore formatter with item types, and
    // operation 2 with the marker gives one without them.
    const Case cases[] = {
        // Database types get the database formatter whatever the flags.
        {22, 0, 1, false, std::nullopt, Kind::kDb, false, false},
        {22, 0, 3, false, std::nullopt, Kind::kDb, true, false},
        {22, 0, 6, true, std::nullopt, Kind::kDb, true, true},
        {22, 0, 1, true, std::nullopt, Kind::kDb, false, true},
        // Either flag makes every other type a restore request.
        {200107, 0, 1, false, std::nullopt, Kind::kVCenter, false, false},
        {200107, 0, 1, true, std::nullopt, Kind::kRestore, false, false},
        {200107, 0, 6, false, std::nullopt, Kind::kRestore, true, false},
        {53, 0, 1, false, std::nullopt, Kind::kExchange, false, false},
        {53, 0, 3, false, std::nullopt, Kind::kRestore, true, false},
        {53, 0, 2, true, std::nullopt, Kind::kRestore, false, false},
        {200108, 0, 1, false, guest, Kind::kVsaVm, false, false},
        {200108, 0, 3, true, guest, Kind::kRestore, true, false},
        {200108, 0, 1, false, std::string("default"), Kind::kBase, false, false},
        {200108, 0, 1, false, std::nullopt, Kind::kBase, false, false},
        {29, 0, 1, false, guest, Kind::kBase, false, false},
        {29, 0, 6, false, std::nullopt, Kind::kRestore, true, false},
        {29, 0, 4, true, std::nullopt, Kind::kRestore, false, false},
        // A target without a type falls back to the request entity's; a typed target wins.
        {0, 53, 1, false, std::nullopt, Kind::kExchange, false, false},
        {0, 22, 1, false, std::nullopt, Kind::kDb, false, false},
        {29, 53, 1, false, std::nullopt, Kind::kBase, false, false},
    };
    VersionFilters_t filters;
    for (const Case& c : cases) {
        // Names the row in each failure message, since the EXPECT checks let the loop go on to
        // later rows.
        SCOPED_TRACE(testing::Message() << "type " << c.targetAppType << "/" << c.entityAppType << " op "
                                        << c.operation << " marker " << c.restoreMarker << " view "
                                        << c.view.value_or("(none)"));
        BrowseRequest request = RequestOf(c);
        std::unique_ptr<FSAppResponseFormatter> formatter = GetResponseFormatter('/', request, filters);
        // Ends the whole test on null, because the next line dereferences the formatter.
        ASSERT_NE(formatter, nullptr);
        EXPECT_EQ(KindOf(*formatter), c.kind);
        // Unlike KindOf, this cast also accepts classes derived from the restore formatter. For a
        // formatter that fails the cast, such as the kVCenter row's, the itemType column isn't
        // read.
        if (auto* restore = dynamic_cast<FSAppRestoreResponseFormatter*>(formatter.get())) {
            EXPECT_EQ(restore->GetItemType(), c.itemType);
        }
        // For type 22 the marker alone decides this value: operation 3 without it expects false,
        // operation 1 with it expects true.
        if (auto* db = dynamic_cast<DbAppResponseFormatter*>(formatter.get())) {
            EXPECT_EQ(db->GetRestoreItems(), c.restoreItems);
        }
    }
}

}  // namespace
}  // namespace I2
