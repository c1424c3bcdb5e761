/*
 * Exercises the status word and the location trail of KeskError. A negative code is an error while
 * zero and positive codes are successes, and the error number given at creation is read back apart
 * from the code.
 */
#include "base/KeskError.h"

#include <gtest/gtest.h>

TEST(KeskError, SuccessAndFailureAreTheSignOfTheStatusWord) {
    KeskError success;
    EXPECT_TRUE(success.IsSuccess());
    EXPECT_EQ(success.GetErrorCode(), 0);
    EXPECT_EQ(success.GetErrNo(), 0);

    KeskError failure = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to open [%s]", "db1");
    EXPECT_TRUE(failure.IsError());
    EXPECT_LT(failure.GetErrorCode(), 0);
    EXPECT_EQ(failure.GetErrNo(), 1001);
    EXPECT_EQ(failure.GetText(), "Failed to open [db1]");

    EXPECT_TRUE(KeskError(-5).IsError());
    EXPECT_TRUE(KeskError(7).IsSuccess());
}

TEST(KeskError, PushAppendsLocationsInOrderAndCopiesShareThem) {
    KeskError err = FXErrorUtil::ErrorErrNo(FXCodeLocation("a.cpp", "void A()", 10), 22, "NULL parameter passed");
    // Both objects refer to one list: the creating location is at index 0, the push through copy
    // lands at 1 and the later push through err at 2.
    KeskError copy = err;
    copy.Push(FXCodeLocation("b.cpp", "void B()", 20));
    FXErrorUtil::Push(err, FXCodeLocation("c.cpp", "void C()", 30));

    ASSERT_EQ(err.GetLocations().size(), 3u);
    EXPECT_EQ(err.GetLocations()[0].signature, "void A()");
    EXPECT_EQ(err.GetLocations()[1].signature, "void B()");
    EXPECT_EQ(err.GetLocations()[2].line, 30);
    EXPECT_EQ(FXErrorUtil::GetErrNo(copy), 22);
    EXPECT_NE(err.AsString().find("NULL parameter passed"), std::string::npos);

    KeskError success;
    // A success keeps no trail, so this push has no effect.
    success.Push(IDX_HERE);
    EXPECT_TRUE(success.GetLocations().empty());
}
