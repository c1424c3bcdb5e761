/*
 * Checks how an index server's name is turned into that server's index home. The fixture points
 * the process's own home at one path and registers a peer with another; the tests then look names
 * up, either by initializing clients in both available ways or by asking FindServer directly. The
 * own home and the list of servers are shared by the whole process, so the fixture undoes both
 * afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "idxclient/IdxSrvClient.h"

namespace I2 {
namespace {

class IdxSrvClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Read before it is overwritten, so that TearDown can put it back.
        m_home = IndexDirManager::Instance()->GetIndexHome();
        IndexDirManager::Instance()->SetIndexHome("/tmp/own-home");
        IdxSrvClient::RegisterServer("peer", "/tmp/peer-home");
    }
    void TearDown() override {
        IdxSrvClient::UnregisterServer("peer");
        IndexDirManager::Instance()->SetIndexHome(m_home);
    }
    std::string m_home;
};

struct ServerCase {
    const char* name;
    std::string server;  // "<own>" stands for the database manager's client name
    bool known;
    // Left empty for unknown servers, where the test returns before comparing it.
    const char* home;
};

class IdxSrvClientServerTest : public IdxSrvClientTest, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(IdxSrvClientServerTest, BothInitialisationsReachOnlyKnownServers) {
    const ServerCase& c = GetParam();
    // The placeholder is replaced here, when the test runs, so the parameter list need not ask the
    // database manager for its name.
    const std::string server =
        c.server == "<own>" ? IdxCTreeDbManager::Instance()->GetClientName() : c.server;

    IdxSrvClient live;
    // A marker value: a refused Initialize must leave the output string as it was.
    std::string out = "untouched";
    KeskError err = live.Initialize(server, "REMOTELIVEBROWSE", out);
    IdxSrvClient resolver;
    KeskError resolverErr = resolver.Initialize(server, "bs:db", 1);
    if (!c.known) {
        EXPECT_EQ(err.GetErrNo(), 1001);
        EXPECT_EQ(resolverErr.GetErrNo(), 1001);
        EXPECT_FALSE(live.IsInitialized());
        EXPECT_FALSE(resolver.IsInitialized());
        EXPECT_EQ(out, "untouched");
        return;
    }
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    ASSERT_TRUE(resolverErr.IsSuccess()) << resolverErr.AsString();
    EXPECT_EQ(out, c.home);
    EXPECT_EQ(live.GetIndexHome(), c.home);
    EXPECT_EQ(live.GetEngineName(), "REMOTELIVEBROWSE");
    EXPECT_EQ(resolver.GetIndexHome(), c.home);
    EXPECT_EQ(resolver.GetDbJoinedName(), "bs:db");
    EXPECT_EQ(resolver.GetEngineType(), 1);
}

INSTANTIATE_TEST_SUITE_P(Servers, IdxSrvClientServerTest,
                         ::testing::Values(ServerCase{"OwnName", "<own>", true, "/tmp/own-home"},
                                           ServerCase{"EmptyNameIsOwn", "", true, "/tmp/own-home"},
                                           ServerCase{"RegisteredPeer", "peer", true, "/tmp/peer-home"},
                                           ServerCase{"Unknown", "stranger", false, ""},
                                           ServerCase{"CaseMatters", "PEER", false, ""}),
                         [](const ::testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.name); });

TEST_F(IdxSrvClientTest, OwnServerCannotBeRedirectedAndUnregisteredPeersAreGone) {
    // The empty name means the own server, so this registration must have no effect on the lookup
    // below, which still gives the own home.
    IdxSrvClient::RegisterServer("", "/elsewhere");
    std::string home;
    ASSERT_TRUE(IdxSrvClient::FindServer("", home));
    EXPECT_EQ(home, "/tmp/own-home");
    IdxSrvClient::UnregisterServer("peer");
    EXPECT_FALSE(IdxSrvClient::FindServer("peer", home));
}

}  // namespace
}  // namespace I2
