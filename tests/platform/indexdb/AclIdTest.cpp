// A SID's ACL id, made inside a write transaction, is the id of a names row that is there: after a
// unit or the whole transaction rolls back, the SID gets an id again, and never one handed to
// another name since.
#include <gtest/gtest.h>

#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::OpenDatabase;
using IdxTest::TempDir;

// The id the SID's ACL key has in the names table, as a browse would look it up.
uint32_t StoredAclId(CommonView& common, const std::string& sid) {
    uint32_t id = 0;
    EXPECT_TRUE(common.LookUpAclId(sid, id).IsSuccess()) << sid;
    return id;
}

TEST(AclIdTest, AnIdMadeInARolledBackUnitIsMadeAgainAndNamesItsSid) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    const std::string alice = "S-1-22-1-1000";
    const std::string staff = "S-1-22-2-100";

    IndexTransaction job(db.common.GetStoreShared());
    ASSERT_TRUE(job.Begin().IsSuccess());
    uint32_t aliceId = 0;
    ASSERT_TRUE(db.common.GenerateAclId(alice, aliceId).IsSuccess());
    {
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        uint32_t staffId = 0;
        ASSERT_TRUE(db.common.GenerateAclId(staff, staffId).IsSuccess());
        uint32_t again = 0;
        ASSERT_TRUE(db.common.GenerateAclId(staff, again).IsSuccess());
        EXPECT_EQ(again, staffId);
    }  // rolled back: the staff row is gone, its id free for another name
    uint32_t other = 0;
    ASSERT_TRUE(db.common.GenerateUniqueId("report.txt", other).IsSuccess());
    uint32_t staffId = 0;
    ASSERT_TRUE(db.common.GenerateAclId(staff, staffId).IsSuccess());
    EXPECT_NE(staffId, other);
    EXPECT_EQ(StoredAclId(db.common, staff), staffId);
    uint32_t aliceAgain = 0;
    ASSERT_TRUE(db.common.GenerateAclId(alice, aliceAgain).IsSuccess());
    EXPECT_EQ(aliceAgain, aliceId);
    job.Rollback();

    // The next transaction meets neither SID in the file and makes both again.
    IndexTransaction next(db.common.GetStoreShared());
    ASSERT_TRUE(next.Begin().IsSuccess());
    uint32_t name = 0;
    ASSERT_TRUE(db.common.GenerateUniqueId("notes.txt", name).IsSuccess());
    for (const std::string& sid : {alice, staff}) {
        uint32_t id = 0;
        ASSERT_TRUE(db.common.GenerateAclId(sid, id).IsSuccess());
        EXPECT_NE(id, name) << sid;
        EXPECT_EQ(StoredAclId(db.common, sid), id) << sid;
    }
    ASSERT_TRUE(next.Commit().IsSuccess());
}

}  // namespace
