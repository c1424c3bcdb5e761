// The cloud export's walk against servers on 127.0.0.1: every file of a tree packed and uploaded
// in visit order, the retries with their pauses (the sleep injected), a folder whose upload fails
// for good stopping while its parent goes on, the transfer type, the 407 message, and which
// protocol disconnects after a failed connect.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/EvLogSink.h"
#include "base/KeskDirectory.h"
#include "base/KeskPath.h"
#include "core/IdxAppFactory.h"
#include "core/IdxCTreeApp.h"
#include "messages/MessageClasses.h"
#include "support/ActionLogFixture.h"
#include "support/ArchiveContents.h"
#include "support/LoopbackFtpServer.h"
#include "support/LoopbackHttpServer.h"
#include "transfer/VasqSleep.h"

namespace I2 {
namespace {

using databrowse::BrowseRequest;
using databrowse::DownloadIndexOptions;

// The walk adds an underscore and the file's number to this stem, which itself ends in an
// underscore, so the first archive is named Index_7_C1_ZM2024_03_05_14_07_09_12_345__1.7z.
constexpr const char* kStem = "Index_7_C1_ZM2024_03_05_14_07_09_12_345_";
// Counted in the captured log to tell whether an upload closed its connection: 1 when it did, 0
// when it did not.
constexpr const char* kDisconnected = "disconnected";

// Each walk test lays out a database under idx/bs1/db1 of a scratch directory, lets the app pack
// it through tmp and send it to a loopback server, then compares what the server received with
// what was written.
class CloudUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_app.reset(CreateIdxCTreeApp(29));
        ASSERT_TRUE(KeskDirectory::Create(m_dir.file("tmp"), true).IsSuccess());
        // Pauses are recorded instead of waited for; the walk that fails three times would
        // otherwise take 30 seconds.
        Utils::SetSleepForTests([this](unsigned milliseconds) { m_sleeps.push_back(milliseconds); });
    }
    // The hook holds a pointer to this fixture, so it has to go before the fixture does.
    void TearDown() override { Utils::SetSleepForTests(nullptr); }

    // Writes the files (path below the database folder -> content) of a database folder.
    void WriteDatabase(const std::map<std::string, std::string>& files) {
        // An empty map creates nothing, not even the database folder itself.
        for (const auto& [path, content] : files) {
            const std::string full = m_dir.file("idx/bs1/db1/" + path);
            // The parent folder is the path up to its last slash: sub/b.dat first needs
            // idx/bs1/db1/sub.
            ASSERT_TRUE(KeskDirectory::Create(full.substr(0, full.find_last_of('/')), true).IsSuccess());
            IdxTest::WriteWholeFile(full, content);
        }
    }

    // Both servers' settings are filled in, so changing the transfer type alone is enough to
    // switch protocol.
    BrowseRequest HttpRequest(const std::string& url) {
        BrowseRequest request;
        auto options = request.edit(BrowseRequest::kDownloadIndexOptions);
        options.set(DownloadIndexOptions::kTransferType, 0);
        options.set(DownloadIndexOptions::kOrbinID, "7");
        options.set(DownloadIndexOptions::kHttpUrl, url);
        options.set(DownloadIndexOptions::kHttpUser, "u");
        options.set(DownloadIndexOptions::kHttpPassword, "p");
        options.set(DownloadIndexOptions::kHttpHandler, "/upload");
        // Read when the request is built, so a test with its own FTP server must set m_ftpUrl
        // first.
        options.set(DownloadIndexOptions::kFtpUrl, m_ftpUrl);
        options.set(DownloadIndexOptions::kFtpUser, "ftpuser");
        options.set(DownloadIndexOptions::kFtpPassword, "ftppass");
        options.set(DownloadIndexOptions::kFtpPassive, 1);
        return request;
    }

    // Returns the walk's result code and passes both counters through by reference; callers zero
    // them before a walk whose counts they check.
    int Walk(BrowseRequest& request, int& uploaded, int& files) {
        return m_app->zipAndUploadDBFiles("C1", m_dir.file("idx/bs1/db1"), m_dir.file("tmp"), m_dir.file("idx") + "/",
                                          kStem, 1048576, &request, uploaded, files);
    }

    // The content of the one file each upload unpacks to, by upload name.
    std::map<std::string, std::string> Unpacked(const std::map<std::string, std::string>& uploads) {
        std::map<std::string, std::string> contents;
        for (const auto& [name, body] : uploads) {
            // The same scratch file is overwritten for each upload, so one archive has to be read
            // before the next is written.
            IdxTest::WriteWholeFile(m_dir.file("received.7z"), body);
            std::map<std::string, IdxTest::ArchiveEntry> entries;
            std::string why;
            // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
            // this helper returns a map.
            EXPECT_TRUE(IdxTest::ReadArchive(m_dir.file("received.7z"), entries, why)) << why;
            // The result has room for one entry per upload; a second entry in an archive would
            // silently replace the first, so the count is checked here.
            EXPECT_EQ(entries.size(), 1u) << name;
            for (const auto& [path, entry] : entries) contents[name] = path + "=" + entry.content;
        }
        return contents;
    }

    // A tmp folder that is gone altogether counts as nothing left behind.
    bool ArchiveFoldersLeft() { return KeskPath::Exists(m_dir.file("tmp")) && !IsEmptyFolder(m_dir.file("tmp")); }
    static bool IsEmptyFolder(const std::string& path) {
        std::error_code error;
        // With an error code, is_empty returns false on failure instead of throwing, so a folder
        // that can't be read is reported as still holding something.
        return std::filesystem::is_empty(path, error);
    }

    // Declared first and so destroyed last, after the app that works in it.
    IdxTest::ScratchDirectory m_dir{"cloudupload"};
    std::unique_ptr<IdxCTreeApp> m_app;
    std::vector<unsigned> m_sleeps;
    // No test starts a server on this port, so a walk that turned to FTP unasked would fail
    // instead of passing unnoticed.
    std::string m_ftpUrl = "ftp://127.0.0.1:1";
};

TEST_F(CloudUploadTest, EveryFileGoesAsAnArchiveOfItsOwnNumberedInVisitOrder) {
    WriteDatabase({{"a.dat", "A"}, {"sub/b.dat", "B"}, {"sub/c.dat", "C"}, {"z.dat", "Z"}});
    IdxTest::LoopbackHttpServer server;
    BrowseRequest request = HttpRequest(server.Url());
    int uploaded = 0;
    int files = 0;
    ASSERT_EQ(Walk(request, uploaded, files), 0);
    EXPECT_EQ(uploaded, 4);
    EXPECT_EQ(files, 4);
    const std::string stem = kStem;
    // Numbering runs on across folders: sub is entered between a.dat and z.dat, so its files take
    // 2 and 3, and z.dat gets 4.
    EXPECT_EQ(server.UploadOrder(), (std::vector<std::string>{stem + "_1.7z", stem + "_2.7z", stem + "_3.7z", stem + "_4.7z"}));
    const std::map<std::string, std::string> expected{
        {stem + "_1.7z", "C1/Index Cache/idx/bs1/db1/a.dat=A"},
        {stem + "_2.7z", "C1/Index Cache/idx/bs1/db1/sub/b.dat=B"},
        {stem + "_3.7z", "C1/Index Cache/idx/bs1/db1/sub/c.dat=C"},
        {stem + "_4.7z", "C1/Index Cache/idx/bs1/db1/z.dat=Z"},
    };
    EXPECT_EQ(Unpacked(server.Uploads()), expected);
    EXPECT_FALSE(ArchiveFoldersLeft());
    EXPECT_TRUE(m_sleeps.empty());
}

TEST_F(CloudUploadTest, AFailedUploadIsTriedThreeTimesTenSecondsApart) {
    // The folder's name starts with a digit so that it is visited before z.dat; the parent then
    // still has a file to go on with after the folder fails.
    WriteDatabase({{"1sub/b.dat", "B"}, {"1sub/c.dat", "C"}, {"z.dat", "Z"}});
    IdxTest::LoopbackHttpServer server;
    BrowseRequest request = HttpRequest(server.Url());
    const std::string stem = kStem;

    // Two failures, then the upload goes.
    server.FailNextUploads(2);
    int uploaded = 0;
    int files = 0;
    ASSERT_EQ(Walk(request, uploaded, files), 0);
    EXPECT_EQ(uploaded, 3);
    EXPECT_EQ(m_sleeps, (std::vector<unsigned>{10000, 10000}));
    // Three files that arrive plus the two refused attempts make five requests.
    EXPECT_EQ(server.RequestCount(), 5);

    // Three failures: the folder stops at its first file, the parent goes on with the next.
    IdxTest::LoopbackHttpServer failing;
    request = HttpRequest(failing.Url());
    failing.FailNextUploads(3);
    m_sleeps.clear();
    uploaded = 0;
    files = 0;
    EvLogCapture log;
    // One failed folder makes the whole walk return -1, even though z.dat still arrives.
    EXPECT_EQ(Walk(request, uploaded, files), -1);
    // The pause follows each failed attempt, the last one included, hence three pauses and not
    // two.
    EXPECT_EQ(m_sleeps, (std::vector<unsigned>{10000, 10000, 10000}));
    // Counts b.dat, which was tried and failed, and z.dat; c.dat is never reached because its
    // folder stopped.
    EXPECT_EQ(files, 2);
    EXPECT_EQ(uploaded, 1);
    // The failed b.dat has used up number 1, so z.dat goes out as number 2.
    EXPECT_EQ(failing.UploadOrder(), std::vector<std::string>{stem + "_2.7z"});
    EXPECT_TRUE(log.Contains("Failed to upload file " + m_dir.file("idx/bs1/db1/1sub/b.dat")));
    EXPECT_FALSE(ArchiveFoldersLeft());
}

TEST_F(CloudUploadTest, TheTransferTypeChoosesTheProtocolBeforeEveryAttempt) {
    WriteDatabase({{"a.dat", "A"}});
    ASSERT_EQ(::mkdir(m_dir.file("ftproot").c_str(), 0755), 0);
    IdxTest::LoopbackFtpServer ftp(m_dir.file("ftproot"), "ftpuser", "ftppass");
    ASSERT_FALSE(ftp.Url().empty()) << ftp.Failure();
    m_ftpUrl = ftp.Url();
    const std::string archive = std::string(kStem) + "_1.7z";
    // Type 0 goes to HTTP, while 1, 2 and the negative value all end up on FTP.
    for (const int64_t type : {0, 1, 2, -1}) {
        SCOPED_TRACE(type);
        IdxTest::LoopbackHttpServer http;
        BrowseRequest request = HttpRequest(http.Url());
        request.edit(BrowseRequest::kDownloadIndexOptions).set(DownloadIndexOptions::kTransferType, type);
        int uploaded = 0;
        int files = 0;
        ASSERT_EQ(Walk(request, uploaded, files), 0);
        // On the FTP side the archive lands in a folder named after the request's orbin ID, here
        // 7.
        const std::string onFtp = m_dir.file("ftproot/7/" + archive);
        if (type == 0) {
            EXPECT_EQ(http.UploadOrder(), std::vector<std::string>{archive});
            EXPECT_FALSE(KeskPath::Exists(onFtp));
        } else {
            EXPECT_EQ(http.RequestCount(), 0);
            ASSERT_TRUE(KeskPath::Exists(onFtp));
            EXPECT_EQ(Unpacked({{archive, IdxTest::ReadWholeFile(onFtp)}}).at(archive), "C1/Index Cache/idx/bs1/db1/a.dat=A");
            // Removed so that the next round's existence check can be met only by that round's own
            // upload.
            ASSERT_EQ(::unlink(onFtp.c_str()), 0);
        }
    }
}

TEST_F(CloudUploadTest, FailuresOfOneUploadAndWhatTheyLog) {
    // The upload methods are called directly here, without packing or the walk's retries, so any
    // content will do.
    IdxTest::WriteWholeFile(m_dir.file("Index_1.7z"), "archive");
    IdxTest::LoopbackHttpServer server;
    {
        SCOPED_TRACE("HTTP answered 407");
        server.AnswerProxyRefusal(true);
        EvLogCapture log;
        EXPECT_EQ(m_app->uploadWithHttp(server.Url().c_str(), "u", "p", "/upload", "7", 0, m_dir.file("Index_1.7z").c_str()), -1);
        EXPECT_TRUE(log.Contains("Failed to upload file[" + m_dir.file("Index_1.7z") + "] to[" + server.Url() +
                                 "].Error[Proxy Authentication Required / Incorrect]"));
        // The server was reached before it refused, so there is a connection to close.
        EXPECT_EQ(log.Count(kDisconnected), 1u);
    }
    {
        SCOPED_TRACE("HTTP connect failed: no disconnect");
        EvLogCapture log;
        // An ftp address given to the HTTP upload makes the connect step itself fail.
        EXPECT_EQ(m_app->uploadWithHttp("ftp://127.0.0.1:1", "u", "p", "/upload", "7", 0, m_dir.file("Index_1.7z").c_str()), -1);
        EXPECT_TRUE(log.Contains("Failed to establish http connection."));
        EXPECT_EQ(log.Count(kDisconnected), 0u);
    }
    ASSERT_EQ(::mkdir(m_dir.file("ftproot").c_str(), 0755), 0);
    IdxTest::LoopbackFtpServer ftp(m_dir.file("ftproot"), "ftpuser", "ftppass");
    ASSERT_FALSE(ftp.Url().empty()) << ftp.Failure();
    {
        SCOPED_TRACE("FTP connect failed: disconnected all the same");
        EvLogCapture log;
        // The server is running and just the password is wrong; unlike HTTP, the failed connect is
        // still followed by one disconnect.
        EXPECT_EQ(m_app->uploadWithFtp(ftp.Url().c_str(), "ftpuser", "wrong", 1, "7", m_dir.file("Index_1.7z").c_str()), -1);
        EXPECT_TRUE(log.Contains("Failed to establish ftp connection."));
        EXPECT_EQ(log.Count(kDisconnected), 1u);
    }
    {
        SCOPED_TRACE("absent arguments");
        EvLogCapture log;
        // The test never creates x, so -1 alone would prove little; the log texts below show that
        // the null argument was what got noticed.
        EXPECT_EQ(m_app->uploadWithFtp(ftp.Url().c_str(), nullptr, "p", 1, "7", "x"), -1);
        EXPECT_EQ(m_app->uploadWithHttp("u", "u", "p", "/h", nullptr, 0, "x"), -1);
        EXPECT_TRUE(log.Contains("ftpUploadUrlUser isn't set"));
        EXPECT_TRUE(log.Contains("orbinID isn't set"));
    }
}

TEST_F(CloudUploadTest, ALinkToAFolderIsNotWalked) {
    WriteDatabase({{"a.dat", "A"}});
    ASSERT_TRUE(KeskDirectory::Create(m_dir.file("outside"), true).IsSuccess());
    IdxTest::WriteWholeFile(m_dir.file("outside/secret.dat"), "secret");
    // Were the link followed, secret.dat from outside the database would be packed too and the
    // file count would be 2.
    ASSERT_EQ(::symlink(m_dir.file("outside").c_str(), m_dir.file("idx/bs1/db1/link").c_str()), 0);
    IdxTest::LoopbackHttpServer server;
    BrowseRequest request = HttpRequest(server.Url());
    int uploaded = 0;
    int files = 0;
    ASSERT_EQ(Walk(request, uploaded, files), 0);
    EXPECT_EQ(files, 1);
    EXPECT_EQ(server.UploadOrder(), std::vector<std::string>{std::string(kStem) + "_1.7z"});
}

TEST_F(CloudUploadTest, NothingToUploadAndNoRequest) {
    WriteDatabase({});
    // WriteDatabase made no folder from the empty map, so it is created here to give the walk an
    // empty folder, not a missing one.
    ASSERT_TRUE(KeskDirectory::Create(m_dir.file("idx/bs1/db1"), true).IsSuccess());
    // Nothing is started on this port, so the result 0 also shows that no upload was attempted.
    BrowseRequest request = HttpRequest("http://127.0.0.1:1");
    int uploaded = 0;
    int files = 0;
    EXPECT_EQ(Walk(request, uploaded, files), 0);
    EXPECT_EQ(files, 0);
    // A null request is refused with -1 even though the folder holds no file to upload.
    EXPECT_EQ(m_app->zipAndUploadDBFiles("C1", m_dir.file("idx/bs1/db1"), m_dir.file("tmp"), m_dir.file("idx") + "/",
                                         kStem, 1048576, nullptr, uploaded, files),
              -1);
    EvLogCapture log;
    // Called directly with a name that was never written to tmp; the log check tells this case
    // from a failed transfer.
    EXPECT_EQ(m_app->uploadToCloud(request, m_dir.file("tmp"), "absent.7z"), -1);
    EXPECT_TRUE(log.Contains("Nothing found so upload nothing"));
}

}  // namespace
}  // namespace I2
