/*
 * Checks which concrete class CreateIdxCTreeApp returns for a type number, and how that class
 * answers questions about paths and playback. AllCases pairs type numbers with shared ClassTraits
 * records, and the parameterised test creates one application per pair and compares it with the
 * record. A pair without a record expects no application at all. A separate test covers base
 * classes, which the exact type comparison cannot show.
 */
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "apps/IdxExchangeDBApp.h"
#include "apps/IdxExtendedDBApp.h"
#include "apps/IdxNASApp.h"
#include "apps/IdxUnixOraApp.h"
#include "apps/IdxWinOraApp.h"
#include "core/IdxAppFactory.h"
#include "core/IdxMSSQLServerApp.h"
#include "core/IdxUnixFSApp.h"
#include "core/IdxWinFSApp.h"
#include "vm/IdxVCenterApp.h"
#include "vm/IdxVSAApp.h"

namespace I2 {
namespace {

// What an application of a class answers, whatever its type number.
struct ClassTraits {
    const char* name;
    // A type_index can be stored and compared by value, which a type_info cannot be copied for.
    std::type_index type;
    char delimiter;
    // Holds for the class in general; the test overrides it for type 63.
    bool caseSensitive;
    bool systemStateAnomaly;
};

const ClassTraits kExtendedDb{"IdxExtendedDBApp", typeid(IdxExtendedDBApp), '/', true, false};
const ClassTraits kUnixFs{"IdxUnixFSApp", typeid(IdxUnixFSApp), '/', true, false};
const ClassTraits kUnixOra{"IdxUnixOraApp", typeid(IdxUnixOraApp), '/', true, false};
const ClassTraits kWinOra{"IdxWinOraApp", typeid(IdxWinOraApp), '\\', false, false};
const ClassTraits kNas{"IdxNASApp", typeid(IdxNASApp), '/', true, false};
const ClassTraits kWinFs{"IdxWinFSApp", typeid(IdxWinFSApp), '\\', false, true};
const ClassTraits kVsa{"IdxVSAApp", typeid(IdxVSAApp), '\\', false, true};
const ClassTraits kSqlServer{"IdxMSSQLServerApp", typeid(IdxMSSQLServerApp), '\\', false, true};
const ClassTraits kVCenter{"IdxVCenterApp", typeid(IdxVCenterApp), '\\', false, true};
// Like kWinOra, this pairs the backslash with no system state anomaly, so the delimiter alone does
// not predict that flag.
const ClassTraits kExchange{"IdxExchangeDBApp", typeid(IdxExchangeDBApp), '\\', false, false};

// Holds only a pointer, so the record it names must outlive the case; the namespace-level
// constants above do.
struct FactoryCase {
    unsigned long appType;
    const ClassTraits* traits;  // null: the factory does not know the number
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FactoryCase.
void PrintTo(const FactoryCase& c, std::ostream* out) {
    *out << c.appType << " -> " << (c.traits ? c.traits->name : "null");
}

std::vector<FactoryCase> AllCases() {
    std::vector<FactoryCase> cases;
    auto add = [&](const ClassTraits* traits, std::initializer_list<unsigned long> types) {
        for (unsigned long type : types) cases.push_back({type, traits});
    };
    add(&kExtendedDb, {200101});
    add(&kUnixFs, {17, 18, 19, 20, 21, 29, 36, 38, 63, 64, 74, 200104, 200105, 200109, 200110, 200116, 200117,
                   200119, 200120, 200121, 200124, 200125, 200126, 200129, 200130, 200131});
    add(&kUnixOra, {3, 5, 22, 61, 62, 80, 103, 104, 125, 128, 135});
    add(&kWinOra, {37, 200103, 200111, 200112, 200113, 200114, 200122, 200123});
    add(&kNas, {13});
    add(&kWinFs, {1, 11, 33, 34, 42, 43, 200102, 200106});
    add(&kVsa, {106, 200108});
    add(&kSqlServer, {81});
    add(&kVCenter, {200107});
    add(&kExchange, {53});
    // 200100 and 200132 sit just below and just above the 200101 to 200131 span used above, and 2,
    // 4 and 12 fall in gaps between small known numbers.
    add(nullptr, {0, 2, 4, 12, 999999, 200100, 200132, 0xFFFFFFFFFFFFFFFFul});
    return cases;
}

class AppFactoryTest : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(AppFactoryTest, MakesTheClassOfTheTypeWithItsPathRules) {
    const FactoryCase& c = GetParam();
    std::unique_ptr<IdxCTreeApp> app(CreateIdxCTreeApp(c.appType));
    if (c.traits == nullptr) {
        EXPECT_EQ(app, nullptr);
        // Everything below dereferences both the application and the record, so the unknown
        // numbers must leave here.
        return;
    }
    ASSERT_NE(app, nullptr);
    const auto& made = *app;
    // typeid on a reference to a polymorphic object gives its dynamic type, so the match is exact:
    // a plain IdxWinFSApp for type 81 would fail here.
    EXPECT_EQ(std::type_index(typeid(made)), c.traits->type);
    EXPECT_EQ(app->getAppType(), c.appType);

    auto* fsApp = dynamic_cast<IdxFSApp*>(app.get());
    ASSERT_NE(fsApp, nullptr);
    // Type 63 is the one Unix file system that is case-insensitive and computes GUIDs at playback.
    const bool isType63 = c.appType == 63;
    EXPECT_EQ(fsApp->getDelimiter(), c.traits->delimiter);
    // Type 17 expects true && true, type 63 expects true && false, and the Windows classes expect
    // false either way.
    EXPECT_EQ(fsApp->getIsCaseSensitive(), c.traits->caseSensitive && !isType63);
    EXPECT_EQ(fsApp->ShouldComputeGuidsAtPlayback(), isType63);
    EXPECT_EQ(fsApp->CheckForSystemStateAnomaly(), c.traits->systemStateAnomaly);
    EXPECT_EQ(fsApp->GetDBLoad(), 10);
    EXPECT_TRUE(fsApp->getDBParams().IsEmpty());
    EXPECT_EQ(fsApp->GetJobInfoObject(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(EveryTypeNumber, AppFactoryTest, ::testing::ValuesIn(AllCases()));

// A dynamic_cast of a null pointer is null too, so these checks also fail if the factory returns
// nothing.
TEST(AppFactoryTableTest, DerivedClassesKeepTheirBases) {
    std::unique_ptr<IdxCTreeApp> sqlServer(CreateIdxCTreeApp(81));
    EXPECT_NE(dynamic_cast<IdxWinFSApp*>(sqlServer.get()), nullptr);
    std::unique_ptr<IdxCTreeApp> vCenter(CreateIdxCTreeApp(200107));
    EXPECT_NE(dynamic_cast<IdxWinFSApp*>(vCenter.get()), nullptr);
    std::unique_ptr<IdxCTreeApp> oracle(CreateIdxCTreeApp(37));
    EXPECT_NE(dynamic_cast<IdxDBApp*>(oracle.get()), nullptr);
    std::unique_ptr<IdxCTreeApp> extended(CreateIdxCTreeApp(200101));
    EXPECT_NE(dynamic_cast<IdxDBApp*>(extended.get()), nullptr);
    // The host holds every application through its own base class.
    IdxApp* host = CreateIdxCTreeApp(1);
    // Deleting through the base pointer relies on IdxApp having a virtual destructor.
    delete host;
}

}  // namespace
}  // namespace I2
