// The internet gateway against servers on 127.0.0.1: HTTP PUT to the URL with the handler, the
// 407 answer's text, answers other than success (redirects too) as failures, file names with the
// URL's own characters, FTP uploads into the target folder with the user's password, and failures
// that name themselves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/EvDebug.h"
#include "support/ActionLogFixture.h"
#include "support/ArchiveContents.h"
#include "support/LoopbackFtpServer.h"
#include "support/LoopbackHttpServer.h"
#include "transfer/KeskInternetGateway.h"

namespace {

using LIBCURL::KeskInternetGateway;

class KeskInternetGatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The distinct ending makes a truncated upload visible: the content is 5003 bytes and its
        // last three differ from the rest.
        IdxTest::WriteWholeFile(m_dir.file("Index_1.7z"), std::string(5000, 'x') + "end");
    }

    // A gateway set up for the protocol and URL, not yet connected.
    std::unique_ptr<KeskInternetGateway> Gateway(LIBCURL::ProtocolType protocol, const std::string& url,
                                                 const std::string& user, const std::string& password) {
        // The gateway is given the address of the fixture's log, which outlives the gateways held
        // as locals in the test bodies.
        auto gateway = std::make_unique<KeskInternetGateway>(&m_log);
        // EXPECT is used because an ASSERT returns without a value and so does not compile in a
        // function that returns one.
        EXPECT_EQ(gateway->initialize(protocol, LIBCURL::JOB_UPLOAD), 0);
        gateway->setURL(url);
        gateway->setURLUserName(user);
        gateway->setURLPassword(password);
        // Set for both protocols, but it shows only in the HTTP path: FTP uploads are found in
        // ftproot/17, with no upload folder between.
        gateway->setServerHandler("/upload");
        gateway->setOBID("17");
        return gateway;
    }

    EvDebug m_log;
    IdxTest::ScratchDirectory m_dir{"gateway"};
};

TEST_F(KeskInternetGatewayTest, HttpPutsTheFileToTheUrlWithTheHandler) {
    IdxTest::LoopbackHttpServer server;
    ASSERT_FALSE(server.Url().empty());
    auto gateway = Gateway(LIBCURL::PROTOCOL_HTTP, server.Url(), "u", "p");
    gateway->setSecured(false);
    ASSERT_EQ(gateway->connect(), 0);
    // The second argument depends on the protocol: the URL for HTTP, the target folder for FTP.
    ASSERT_EQ(gateway->uploadFile(m_dir.file("Index_1.7z"), server.Url(), {}), 0) << gateway->getErrorMsg();
    EXPECT_EQ(gateway->disConnet(), 0);
    // The path is the handler followed by the last part of the local path. Comparing the whole
    // list also proves that the upload took a single request.
    EXPECT_EQ(server.RequestPaths(), std::vector<std::string>{"/upload/Index_1.7z"});
    EXPECT_EQ(server.Uploads()["Index_1.7z"], std::string(5000, 'x') + "end");
}

TEST_F(KeskInternetGatewayTest, HttpFailuresNameTheServersAnswer) {
    IdxTest::LoopbackHttpServer server;
    // A redirect or any other answer that is no success stored nothing where the file was sent.
    const struct {
        const char* name;
        bool refuseProxy;
        // How many of the next uploads the server is to fail; one is enough, since each case sends
        // one.
        int failures;
        const char* status;
        const char* expected;
    } cases[] = {
        {"proxy refusal", true, 0, "", "Response code from server: [407]"},
        {"server error", false, 1, "", "Response code from server: [500]"},
        {"moved permanently", false, 0, "301 Moved Permanently", "Response code from server: [301]"},
        {"found elsewhere", false, 0, "302 Found", "Response code from server: [302]"},
        {"temporary redirect", false, 0, "307 Temporary Redirect", "Response code from server: [307]"},
        {"not found", false, 0, "404 Not Found", "Response code from server: [404]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three server settings are written in each round, so that no case inherits the answer
        // of the one before it.
        server.AnswerProxyRefusal(c.refuseProxy);
        server.FailNextUploads(c.failures);
        server.AnswerUploadsWith(c.status);
        auto gateway = Gateway(LIBCURL::PROTOCOL_HTTP, server.Url(), "u", "p");
        // Connecting succeeds even in the cases where the server will refuse; over HTTP the
        // refusal comes out at the upload.
        ASSERT_EQ(gateway->connect(), 0);
        // The return value is -1 whatever the server answered, so the status can be learned only
        // from the error text.
        EXPECT_EQ(gateway->uploadFile(m_dir.file("Index_1.7z"), server.Url(), {}), -1);
        int code = 0;
        std::string text;
        gateway->getLastCurlErrorCodeAndErrorMsg(code, text);
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        EXPECT_EQ(gateway->getErrorMsg(), text);
    }
    // Checked after the last case, so it covers them all: no refused upload left a file on the
    // server.
    EXPECT_TRUE(server.Uploads().empty());
}

TEST_F(KeskInternetGatewayTest, FtpStoresTheFileInTheTargetFolder) {
    // The test makes only the root. Folder 17 does not exist yet and has to come into being in the
    // course of the first upload.
    ASSERT_EQ(::mkdir(m_dir.file("ftproot").c_str(), 0755), 0);
    IdxTest::LoopbackFtpServer server(m_dir.file("ftproot"), "ftpuser", "ftppass");
    ASSERT_FALSE(server.Url().empty()) << server.Failure();
    for (const bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        auto gateway = Gateway(LIBCURL::PROTOCOL_FTP, server.Url(), "ftpuser", "ftppass");
        // The transfer mode is chosen before connect, and both modes must give the same stored
        // file.
        ASSERT_EQ(passive ? gateway->disableActiveMode() : gateway->setActiveMode("", ""), 0);
        ASSERT_EQ(gateway->connect(), 0) << gateway->getErrorMsg();
        ASSERT_EQ(gateway->uploadFile(m_dir.file("Index_1.7z"), "17", {}), 0) << gateway->getErrorMsg();
        EXPECT_EQ(IdxTest::ReadWholeFile(m_dir.file("ftproot/17/Index_1.7z")), std::string(5000, 'x') + "end");
        // Removing the file keeps the second round honest: otherwise the active upload could pass
        // on what the passive one had stored.
        ASSERT_EQ(::unlink(m_dir.file("ftproot/17/Index_1.7z").c_str()), 0);
    }
    auto refused = Gateway(LIBCURL::PROTOCOL_FTP, server.Url(), "ftpuser", "wrong");
    // With FTP a wrong password already fails at connect, not at the upload, and the error details
    // are available from then on.
    EXPECT_EQ(refused->connect(), -1);
    int code = 0;
    std::string text;
    refused->getLastCurlErrorCodeAndErrorMsg(code, text);
    EXPECT_NE(code, 0);
    EXPECT_FALSE(text.empty());
}

// A file name is a name on the server whatever its characters: none starts a query or a fragment
// of the URL, or makes it malformed.
TEST_F(KeskInternetGatewayTest, FileNamesArriveWhole) {
    // Each name would change if put into a URL as it is: "Index #1.7z" would end at the #,
    // "Index?a=1.7z" at the question mark, and "Index%41.7z" would be decoded to IndexA.7z.
    const std::vector<std::string> names = {"Index #1.7z", "Index?a=1.7z", "Index%41.7z", "Index&+;=,@.7z",
                                            "Index_caf\xc3\xa9.7z"};
    // Each file holds its own name as content, so two files swapped or stored under a wrong name
    // are noticed.
    for (const std::string& name : names) IdxTest::WriteWholeFile(m_dir.file(name), name);
    ASSERT_EQ(::mkdir(m_dir.file("ftproot").c_str(), 0755), 0);
    IdxTest::LoopbackFtpServer ftp(m_dir.file("ftproot"), "ftpuser", "ftppass");
    ASSERT_FALSE(ftp.Url().empty()) << ftp.Failure();
    IdxTest::LoopbackHttpServer http;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        auto overHttp = Gateway(LIBCURL::PROTOCOL_HTTP, http.Url(), "u", "p");
        ASSERT_EQ(overHttp->connect(), 0);
        EXPECT_EQ(overHttp->uploadFile(m_dir.file(name), http.Url(), {}), 0) << overHttp->getErrorMsg();
        auto overFtp = Gateway(LIBCURL::PROTOCOL_FTP, ftp.Url(), "ftpuser", "ftppass");
        ASSERT_EQ(overFtp->disableActiveMode(), 0);
        ASSERT_EQ(overFtp->connect(), 0) << overFtp->getErrorMsg();
        EXPECT_EQ(overFtp->uploadFile(m_dir.file(name), "17", {}), 0) << overFtp->getErrorMsg();
        // Read straight from the server's folder on disk, so the name is checked as stored and not
        // as the gateway reports it.
        EXPECT_EQ(IdxTest::ReadWholeFile(m_dir.file("ftproot/17/" + name)), name);
    }
    std::map<std::string, std::string> expected;
    for (const std::string& name : names) expected[name] = name;
    // Comparing whole maps also rules out extra uploads, such as a shortened name stored beside
    // the right one.
    EXPECT_EQ(http.Uploads(), expected);
}

TEST_F(KeskInternetGatewayTest, ConnectRefusesAUrlOfAnotherProtocol) {
    // The protocol given to initialize and the scheme of the URL contradict each other, once in
    // each direction; connect must return -1 for both.
    auto http = Gateway(LIBCURL::PROTOCOL_HTTP, "ftp://127.0.0.1:1", "u", "p");
    EXPECT_EQ(http->connect(), -1);
    auto ftp = Gateway(LIBCURL::PROTOCOL_FTP, "http://127.0.0.1:1", "u", "p");
    EXPECT_EQ(ftp->connect(), -1);
    // Nothing was connected: an upload is refused, not attempted.
    EXPECT_EQ(ftp->uploadFile(m_dir.file("Index_1.7z"), "17", {}), -1);
}

}  // namespace
