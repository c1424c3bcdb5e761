// The download-index request end to end: a cloud export over HTTP or FTP whose uploads unpack to
// the database (its index file as a consistent copy) and browse as the source; retries and the
// fallback to the management server's folder; the copy and the local move; refusals, each giving
// back what it took; volume sizes; and a job text that is no number.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <regex>
#include <thread>

#include "indexlogs/DownloadIndexSuite.h"
#include "support/LoopbackFtpServer.h"
#include "support/LoopbackHttpServer.h"

namespace I2::DownloadIndexTest {
namespace {

using BrowseRoad::Answer;
using BrowseRoad::End;
using databrowse::BrowseRequest;
using databrowse::DownloadIndexOptions;
using IdxTest::FileItem;
using IdxTest::FolderItem;
using IdxTest::PlayedJob;

// The cloud road answers with this and then the end; a request that went by copy or move gets the
// end alone, so comparing the answers tells which road was taken.
const Answer kUploadedToCloud{9, 0, ""};
// A path on the management server, whose root is the folder m_managementServer. It has to hold
// KeskIdxDB: the table of refusals shows /x/other turned down for lacking it.
constexpr const char* kDestination = "/x/KeskIdxDB/exports";

// The two jobs differ in component so that browsing has to show both: ExpectTheSourceIndex looks
// for the first job's items under "1:" and the second's under "2:".
std::vector<PlayedJob> Jobs() {
    PlayedJob first;
    first.jobId = 1;
    first.backupTime = 1700000000;
    first.items = {FolderItem("/a"), FileItem("/a/x", 100), FileItem("/a/y", 200)};
    PlayedJob second;
    second.jobId = 2;
    second.backupTime = 1700001000;
    second.component = "2";
    second.items = {FolderItem("/b"), FileItem("/b/z", 300)};
    return {first, second};
}

// The suite's jobs are played once, and every test exports that same index. A test that adds a
// file to the database folder must take it away again, or later comparisons with the source see
// it.
class DownloadIndexTest : public DownloadIndexSuite {
protected:
    static void SetUpTestSuite() { PlayEachAtItsTime("download-index", Jobs()); }

    // A cloud export of the request's database as job 345 of client id 12.
    static RequestBuilder CloudDownload(int64_t transferType, const std::string& url) {
        // The destination is set although the uploads go to the cloud: the fallback copies there
        // when the uploads fail.
        RequestBuilder builder = Download(kDestination);
        builder.Get().edit(BrowseRequest::kEntity).set(KeskEntities::GenericEntity::kClientId, 12);
        auto options = builder.Get().edit(BrowseRequest::kDownloadIndexOptions);
        options.set(DownloadIndexOptions::kTransferType, transferType);
        options.set(DownloadIndexOptions::kOrbinID, "7");
        options.set(DownloadIndexOptions::kDownloadJobId, "345");
        options.set(DownloadIndexOptions::kClientName, "client1");
        // Only the URL of the chosen road is set, while the users and passwords of both are filled
        // in. Transfer type 0 takes the HTTP URL, and the tests pass 1 for FTP.
        options.set(transferType == 0 ? DownloadIndexOptions::kHttpUrl : DownloadIndexOptions::kFtpUrl, url);
        options.set(DownloadIndexOptions::kHttpUser, "u");
        options.set(DownloadIndexOptions::kHttpPassword, "p");
        options.set(DownloadIndexOptions::kHttpHandler, "/upload");
        options.set(DownloadIndexOptions::kFtpUser, "ftpuser");
        options.set(DownloadIndexOptions::kFtpPassword, "ftppass");
        options.set(DownloadIndexOptions::kFtpPassive, 1);
        return builder;
    }

    // The files the uploads unpack to (path below the database folder -> content), checking that
    // each is named in visit order and holds one file under the client's index cache.
    std::map<std::string, std::string> UnpackUploads(const std::vector<std::pair<std::string, std::string>>& uploads,
                                                     const std::string& jobText) {
        // The archives name the index folder by its last part alone: the text after the final
        // slash of IndexDir().
        const std::string leaf = IndexDir().substr(IndexDir().find_last_of('/') + 1);
        // The name is built from the values CloudDownload sets: 7 is the orbinID, client1 the
        // client name and 12 the client id. The first group is the repeated two-digit part of the
        // time, and the second is the number of the upload.
        const std::regex name("Index_7_client1_db1_ZM[0-9]{4}(_[0-9]{2}){5}_12_" + jobText + "__([0-9]+)\\.7z");
        const std::string inside = "client1/Index Cache/" + leaf + "/bs1/db1/";
        std::map<std::string, std::string> files;
        int number = 0;
        for (const auto& [uploadName, body] : uploads) {
            std::smatch match;
            EXPECT_TRUE(std::regex_match(uploadName, match, name)) << uploadName;
            // A match holds three entries, the whole name and the two groups; a name that does not
            // match leaves none and does not advance the count. The numbers must therefore run 1,
            // 2, 3 without a gap in the order of the uploads.
            if (match.size() == 3) { EXPECT_EQ(match[2].str(), std::to_string(++number)); }
            // The archive reader takes a path, so each body is written to the same scratch file,
            // replacing the one before.
            IdxTest::WriteWholeFile(m_managementServer + "/upload.7z", body);
            std::map<std::string, IdxTest::ArchiveEntry> entries;
            std::string why;
            EXPECT_TRUE(IdxTest::ReadArchive(m_managementServer + "/upload.7z", entries, why)) << why;
            EXPECT_EQ(entries.size(), 1u) << uploadName;
            for (const auto& [path, entry] : entries) {
                // Searching backwards from position 0 can only match at the start, which makes
                // this a prefix test. What follows the prefix is the path below the database
                // folder, the same key FilesBelow gives for the source.
                EXPECT_EQ(path.rfind(inside, 0), 0u) << path;
                files[path.substr(inside.size())] = entry.content;
            }
        }
        return files;
    }

    // The files one archive of the copy road unpacks to, below its database folder.
    std::map<std::string, std::string> UnpackCopy(const std::string& archive) {
        std::map<std::string, IdxTest::ArchiveEntry> entries;
        std::string why;
        EXPECT_TRUE(IdxTest::ReadArchive(archive, entries, why)) << why;
        std::map<std::string, std::string> files;
        for (const auto& [path, entry] : entries) {
            EXPECT_EQ(path.rfind("db1/", 0), 0u) << path;
            // The copy holds the whole database in one archive, folders included; those are
            // skipped because the comparison is between files. Cutting four characters turns
            // "db1/index.db" into "index.db".
            if (!entry.folder) files[path.substr(4)] = entry.content;
        }
        return files;
    }

    // The exported files hold the source's, byte for byte, but for the index file, which is its
    // consistent copy; restored as another backup set's database, they browse as the source.
    void ExpectTheSourceIndex(const std::map<std::string, std::string>& exported, const std::string& restoredSet) {
        // The source is read after the export has ended, so the files must still be as the export
        // found them.
        std::map<std::string, std::string> source = FilesBelow(IndexDir() + "/bs1/db1");
        ASSERT_EQ(exported.count("index.db"), 1u);
        // The copy of the index file has to be complete by itself. As the remaining files are
        // compared for equality below, the source folder may hold no index.db-wal at this point
        // either.
        EXPECT_EQ(exported.count("index.db-wal"), 0u);
        std::map<std::string, std::string> others = exported;
        // The index file is left out on both sides because a consistent copy need not equal it
        // byte for byte; browsing the restored set checks its content instead.
        others.erase("index.db");
        source.erase("index.db");
        EXPECT_EQ(others, source);
        // Each caller names a backup set of its own, bs4 to bs8, so no restored database lands on
        // another one in the shared index.
        Restore(restoredSet, exported);
        const std::vector<std::string> browsed = Browsed("bs1");
        // The fixed list keeps the last check from passing on two empty or equally short results.
        EXPECT_EQ(browsed, (std::vector<std::string>{"1:/", "1:/a", "1:/a/x", "1:/a/y", "2:/", "2:/b", "2:/b/z"}));
        EXPECT_EQ(Browsed(restoredSet), browsed);
    }

    // No archive and no consistent copy is left in the index temporary folder.
    static void ExpectNoExportFilesLeft() {
        // Both roads put their work files in this folder, so the names looked for cover the
        // archives, their numbered volumes such as ".7z.001", and the copy of the index file.
        for (const auto& [path, content] : FilesBelow(IndexTempDir())) {
            EXPECT_EQ(path.find(".7z"), std::string::npos) << path;
            EXPECT_EQ(path.find("index.db"), std::string::npos) << path;
        }
    }
};

TEST_F(DownloadIndexTest, ACloudExportUploadsEachFileAsAnArchiveThatUnpacksToTheIndex) {
    // The FTP server serves this folder, so it has to exist before the server starts.
    ASSERT_EQ(::mkdir((m_managementServer + "/ftproot").c_str(), 0755), 0);
    IdxTest::LoopbackFtpServer ftp(m_managementServer + "/ftproot", "ftpuser", "ftppass");
    ASSERT_FALSE(ftp.Url().empty()) << ftp.Failure();
    for (const int64_t transferType : {0, 1}) {
        SCOPED_TRACE(transferType == 0 ? "HTTP" : "FTP");
        // A new server for each round starts with no uploads recorded.
        IdxTest::LoopbackHttpServer http;
        Received received = Send(CloudDownload(transferType, transferType == 0 ? http.Url() : ftp.Url()));
        EXPECT_EQ(received.answers, (std::vector<Answer>{kUploadedToCloud, End()})) << received.failure;
        std::vector<std::pair<std::string, std::string>> uploads;
        if (transferType == 0) {
            // The uploads are kept by name, so the separate order list is needed to check the
            // numbering in UnpackUploads.
            for (const std::string& name : http.UploadOrder()) uploads.emplace_back(name, http.Uploads().at(name));
        } else {
            // The FTP folder lists by name; the numbers give the order.
            std::map<int, std::pair<std::string, std::string>> byNumber;
            // The uploads land in a folder named after the orbinID, 7 in CloudDownload.
            for (const auto& entry : std::filesystem::directory_iterator(m_managementServer + "/ftproot/7")) {
                const std::string name = entry.path().filename().string();
                // The number starts two characters after the last "__", and atoi stops at the dot:
                // "..._345__10.7z" gives 10. Integer keys then put 10 after 9, where sorting by
                // name would put it before 2.
                byNumber[std::atoi(name.c_str() + name.rfind("__") + 2)] = {name, IdxTest::ReadWholeFile(entry.path())};
            }
            for (const auto& [number, upload] : byNumber) uploads.push_back(upload);
        }
        // Without an upload the checks inside UnpackUploads would have nothing to run on.
        ASSERT_FALSE(uploads.empty());
        ExpectTheSourceIndex(UnpackUploads(uploads, "345"), transferType == 0 ? "bs7" : "bs8");
        ExpectNoExportFilesLeft();
        EXPECT_TRUE(NothingHeld());
    }
}

TEST_F(DownloadIndexTest, UploadsAreRetriedAndAFailedCloudExportFallsBackToTheCopy) {
    IdxTest::LoopbackHttpServer http;
    {
        SCOPED_TRACE("two failures, then the upload goes");
        http.FailNextUploads(2);
        Received received = Send(CloudDownload(0, http.Url()));
        EXPECT_EQ(received.answers, (std::vector<Answer>{kUploadedToCloud, End()})) << received.failure;
        // One pause of 10000 follows each failed try, so two failures give two entries and the
        // third try goes through.
        EXPECT_EQ(m_sleeps, (std::vector<unsigned>{10000, 10000}));
    }
    {
        SCOPED_TRACE("every try fails: the copy under the cloud name");
        // The recorded pauses add up over requests; without clearing, the two from the first block
        // would stand before the three expected here.
        m_sleeps.clear();
        // From here on the server refuses every upload, unlike the counted failures above, so the
        // export runs out of tries.
        http.AnswerProxyRefusal(true);
        EvLogCapture log;
        Received received = Send(CloudDownload(0, http.Url()));
        // A fallback that succeeds is no failure for the requester: neither the cloud answer nor
        // an error comes before the end.
        EXPECT_EQ(received.answers, std::vector<Answer>{End()}) << received.failure;
        EXPECT_EQ(m_sleeps, (std::vector<unsigned>{10000, 10000, 10000}));
        EXPECT_TRUE(log.Contains("].Error[Proxy Authentication Required / Incorrect]"));
        EXPECT_TRUE(log.Contains("Failed to upload all files to cloud, so upload to VQ."));
        std::vector<std::string> copied;
        // The destination starts with a slash and is simply appended, since the scratch folder
        // plays the root of the management server.
        for (const auto& entry : std::filesystem::directory_iterator(m_managementServer + kDestination)) {
            copied.push_back(entry.path().filename().string());
        }
        ASSERT_EQ(copied.size(), 1u);
        // The copy takes the cloud name without the "__" and number at its end, as the whole
        // database is in one archive. A stray numbered archive would not match this pattern.
        EXPECT_TRUE(std::regex_match(copied[0], std::regex("Index_7_client1_db1_ZM[0-9_]+_12_345\\.7z"))) << copied[0];
        ExpectTheSourceIndex(UnpackCopy(m_managementServer + kDestination + "/" + copied[0]), "bs6");
        ExpectNoExportFilesLeft();
        EXPECT_TRUE(NothingHeld());
    }
}

TEST_F(DownloadIndexTest, WithoutAnOrbinIdTheArchiveIsCopiedOrMovedToTheManagementServer) {
    {
        SCOPED_TRACE("copied");
        // With no cloud options in the request the archive is named after the database alone,
        // db1.7z.
        Received received = Send(Download(kDestination));
        EXPECT_EQ(received.answers, std::vector<Answer>{End()}) << received.failure;
        ExpectTheSourceIndex(UnpackCopy(m_managementServer + kDestination + "/db1.7z"), "bs5");
    }
    {
        SCOPED_TRACE("moved: the index server runs on the management server's host");
        // The destination is a real path on this machine, as a local move needs. It still holds
        // KeskIdxDB, which the destination check asks for.
        const std::string local = m_managementServer + "/local/KeskIdxDB/exports";
        RequestBuilder builder = Download(local);
        builder.Get().edit(BrowseRequest::kClient).set(KeskEntities::ClientEntity::kClientName, "LOCALHOST");
        Received received = Send(std::move(builder));
        EXPECT_EQ(received.answers, std::vector<Answer>{End()}) << received.failure;
        // A copy would have put the management server's root before the destination and landed
        // here, so the absence of this file shows that the archive was moved locally.
        EXPECT_FALSE(KeskPath::Exists(m_managementServer + local + "/db1.7z"));
        ExpectTheSourceIndex(UnpackCopy(local + "/db1.7z"), "bs4");
    }
    ExpectNoExportFilesLeft();
    EXPECT_TRUE(NothingHeld());
}

// Sets a cloud export of client1 to an HTTP URL where nobody listens.
std::function<void(RequestBuilder&)> CloudExportToNobody(const std::string& orbinId, const std::string& jobText) {
    // The strings are captured by value because the returned function is kept in the table of
    // cases and runs after the parameters are gone.
    return [orbinId, jobText](RequestBuilder& b) {
        auto options = b.Get().edit(BrowseRequest::kDownloadIndexOptions);
        options.set(DownloadIndexOptions::kOrbinID, orbinId);
        // An empty job text leaves the option unset, so the orbinID case fails on the orbinID
        // alone.
        if (!jobText.empty()) options.set(DownloadIndexOptions::kDownloadJobId, jobText);
        options.set(DownloadIndexOptions::kClientName, "client1");
        options.set(DownloadIndexOptions::kHttpUrl, "http://127.0.0.1:1");
    };
}

TEST_F(DownloadIndexTest, RefusedRequestsGiveBackWhatTheyTook) {
    std::string longDestination = "/x/KeskIdxDB";
    // The path grows to 12 + 5 * 251 = 1267 characters, above the 1023 a copy record holds. It is
    // split into names of 250 so that only the total length is at fault, and it begins with
    // KeskIdxDB to get past that check.
    for (int i = 0; i < 5; ++i) longDestination += "/" + std::string(250, 'b');
    const struct {
        const char* name;
        std::string destination;
        std::function<void(RequestBuilder&)> change;
        bool fromManagementServer;
        std::string failure;
    } cases[] = {
        {"not from the management server", kDestination, [](RequestBuilder&) {}, false, "isn't from VQ"},
        {"no KeskIdxDB in the destination", "/x/other", [](RequestBuilder&) {}, true,
         "The destination dir [/x/other] on VQ is invalid"},
        {"a destination leading upwards", "/x/KeskIdxDB/../../etc", [](RequestBuilder&) {}, true,
         "The destination dir [/x/KeskIdxDB/../../etc] on VQ is invalid"},
        {"a failed cloud export falling back to a destination without KeskIdxDB", "/x/other",
         [](RequestBuilder& b) {
             // The request has a valid orbinID and client name, so it gets as far as the upload;
             // the destination is refused once the fallback needs it.
             auto options = b.Get().edit(BrowseRequest::kDownloadIndexOptions);
             options.set(DownloadIndexOptions::kOrbinID, "7");
             options.set(DownloadIndexOptions::kClientName, "client1");
             options.set(DownloadIndexOptions::kHttpUrl, "http://127.0.0.1:1");  // nobody listens there
         },
         true, "The destination dir [/x/other] on VQ is invalid"},
        {"a client name leading upwards", kDestination,
         [](RequestBuilder& b) {
             auto options = b.Get().edit(BrowseRequest::kDownloadIndexOptions);
             options.set(DownloadIndexOptions::kOrbinID, "7");
             options.set(DownloadIndexOptions::kClientName, "../x");
         },
         true, "Invalid client name [../x]"},
        // The orbinID and the job text name the cloud archives, and the fallback copy too.
        {"an orbinID leading upwards", kDestination, CloudExportToNobody("x/../../../../../../escaped", ""), true,
         "Invalid orbinID [x/../../../../../../escaped]"},
        {"a job text leading upwards", kDestination, CloudExportToNobody("7", "/../../../../../escaped"), true,
         "Invalid download job id [/../../../../../escaped]"},
        {"an index server client name with a slash", kDestination,
         [](RequestBuilder& b) { b.Get().edit(BrowseRequest::kClient).set(KeskEntities::ClientEntity::kClientName, "a/b"); },
         true, "Invalid index server client name [a/b]"},
        // A copy record holds 1023 characters of a folder: a longer one would name another folder.
        {"a destination longer than a copy record holds", longDestination, [](RequestBuilder&) {}, true,
         "The destination dir [" + longDestination + "] is too long"},
        {"no browse path", "", [](RequestBuilder&) {}, true, "No destination folder in the download-index request"},
        {"no database information", kDestination, [](RequestBuilder& b) { b.Database("", ""); }, true,
         "No database information in the download-index request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The connection serves all cases, so the flag is set each time; otherwise the false of
        // the first case would refuse the ones after it.
        m_connection->SetPeerVQ(c.fromManagementServer);
        RequestBuilder builder = Download(c.destination);
        // The change comes after the defaults, so it can replace or clear what Download has set.
        c.change(builder);
        Received received = Send(std::move(builder));
        // The count is asserted because the next lines index the answers. A refusal is answered by
        // type 3, carrying the failure text, and then the end.
        ASSERT_EQ(received.answers.size(), 2u);
        EXPECT_EQ(received.answers[0].type, 3);
        EXPECT_EQ(received.answers[1], End());
        EXPECT_NE(received.failure.find(c.failure), std::string::npos) << received.failure;
        EXPECT_TRUE(NothingHeld());
        // The destinations in the table start with /x or are empty, so its absence shows that a
        // refusal came before any folder was made on the management server.
        EXPECT_FALSE(KeskPath::Exists(m_managementServer + "/x"));
        ExpectNoExportFilesLeft();
        // The two values leading upwards end in "escaped", so a file written through them into the
        // index folder would show by that word.
        for (const auto& [path, content] : FilesBelow(IndexDir())) EXPECT_EQ(path.find("escaped"), std::string::npos) << path;
    }
}

TEST_F(DownloadIndexTest, ASecondExportOfTheDatabaseIsRefusedWhileOneRuns) {
    IdxTest::LoopbackHttpServer http;
    // One failed upload gives exactly one pause, the moment at which the first export is under way
    // and holds its locks.
    http.FailNextUploads(1);
    KeskError second;
    bool firstHeldAll = false;
    // The first export pauses after a failed upload: a second one runs on a thread of its own then.
    m_onSleep = [&] {
        // Once the second export has been refused or the check has passed, a later pause must not
        // start another one.
        if (!second.IsSuccess() || firstHeldAll) return;
        std::thread other([&] {
            // The second export works through an application object of its own, so what it meets
            // is the state shared through the manager and not that of the first export's object.
            std::unique_ptr<IdxCTreeApp> app(CreateIdxCTreeApp(s_index->AppType()));
            RequestBuilder copy = Download(kDestination);
            DownloadIndexProcessResult result = 0;
            second = app->ProcessDownloadIndexRequest(&copy.Get(), result);
            EXPECT_EQ(result, 1);
        });
        // The first export stays inside its pause until the other thread is done, so it cannot let
        // go of anything while the second one tries.
        other.join();
        IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
        bool created = false;
        {
            // The call must find the job info in place, leaving created false; a true value would
            // mean the refused export had taken away the first one's entry. The block lets go of
            // this hold at once.
            AccessJobInfo job = manager->HoldJobInfo(1, "bs1:db1_sendlogs", "bs1", "db1", created, 0);
        }
        // The mutex must still be refused here, which shows that the second export gave back only
        // what it had taken itself.
        firstHeldAll = !manager->AcquireDbMutex("bs1:db1") && !created;
    };
    Received received = Send(CloudDownload(0, http.Url()));
    EXPECT_EQ(second.GetErrNo(), 1001);
    EXPECT_NE(second.GetText().find("Unable to lock DB."), std::string::npos) << second.GetText();
    EXPECT_TRUE(firstHeldAll);
    EXPECT_EQ(received.answers, (std::vector<Answer>{kUploadedToCloud, End()})) << received.failure;
    // The first export went to the cloud and the second was refused, so neither may have made the
    // destination folder.
    EXPECT_FALSE(KeskPath::Exists(m_managementServer + kDestination));
    EXPECT_TRUE(NothingHeld());
}

TEST_F(DownloadIndexTest, VolumeSizesAndAJobTextThatIsNoNumber) {
    // A database of some 3 MB that does not compress: 1 MB volumes give three parts of its file.
    std::string noise(3 * 1048576 - 65536, '\0');
    uint32_t state = 5;
    for (char& byte : noise) {
        // The unsigned product wraps at 32 bits, and the fixed start value gives the same bytes in
        // every run. The top byte is taken because the low bits of such a generator repeat after
        // short periods.
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    const std::string noiseFile = IndexDir() + "/bs1/db1/noise.bin";
    IdxTest::WriteWholeFile(noiseFile, noise);
    // Unset and 0 both mean no splitting. A volume larger than the archive, as with 2048, also
    // leaves the plain ending without a number.
    const struct {
        const char* name;
        bool set;
        int64_t megabytes;
        std::vector<std::string> noiseParts;  // the endings of the noise file's uploads
    } cases[] = {
        {"unset", false, 0, {".7z"}},
        {"0", true, 0, {".7z"}},
        {"1", true, 1, {".7z.001", ".7z.002", ".7z.003"}},
        {"2048", true, 2048, {".7z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IdxTest::LoopbackHttpServer http;
        RequestBuilder builder = CloudDownload(0, http.Url());
        auto options = builder.Get().edit(BrowseRequest::kDownloadIndexOptions);
        options.set(DownloadIndexOptions::kDownloadJobId, "abc");
        if (c.set) options.set(DownloadIndexOptions::kVolumeMb, c.megabytes);
        // It starts as true so that the check below fails if the pause never comes and the locks
        // are never looked at.
        bool lockedByJobZero = true;
        http.FailNextUploads(1);
        m_onSleep = [&] {
            // A plain number conversion would turn "abc" into 0, so the locks of job 0 are looked
            // up while the export is paused and holds its own.
            lockedByJobZero = !IdxCTreeDbManager::Instance()->GetLockKinds(db_params_t("bs1", "db1"), 0).empty();
        };
        Received received = Send(std::move(builder));
        EXPECT_EQ(received.answers, (std::vector<Answer>{kUploadedToCloud, End()})) << received.failure;
        EXPECT_FALSE(lockedByJobZero) << "the job text abc gives a job number of its own";
        // The noise file's uploads are those that are no whole archive of another file.
        std::vector<std::string> parts;
        std::string joined;
        for (const std::string& name : http.UploadOrder()) {
            // The job text goes into the name as it was sent, even though it is no number.
            if (name.find("_abc__") == std::string::npos) ADD_FAILURE() << name;
            const std::string body = http.Uploads().at(name);
            IdxTest::WriteWholeFile(m_managementServer + "/part", body);
            std::map<std::string, IdxTest::ArchiveEntry> entries;
            std::string why;
            const bool whole = IdxTest::ReadArchive(m_managementServer + "/part", entries, why);
            // Only a readable archive with one other file is passed over. A volume such as
            // ".7z.001" is no whole archive and is kept, and so is an unsplit archive of
            // noise.bin.
            if (whole && entries.size() == 1 && entries.begin()->first.find("noise.bin") == std::string::npos) continue;
            // Everything from ".7z" on is kept, so "..._abc__3.7z.002" gives ".7z.002".
            parts.push_back(name.substr(name.find(".7z")));
            // Volumes are consecutive slices of one archive, so joining them in upload order gives
            // it back; with a single upload the joined file is that archive itself.
            joined += body;
        }
        EXPECT_EQ(parts, c.noiseParts);
        IdxTest::WriteWholeFile(m_managementServer + "/joined.7z", joined);
        std::map<std::string, IdxTest::ArchiveEntry> entries;
        std::string why;
        ASSERT_TRUE(IdxTest::ReadArchive(m_managementServer + "/joined.7z", entries, why)) << why;
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries.begin()->second.content, noise);
    }
    // The index is shared by the suite, so the added file has to go for the other tests to find
    // the database they expect.
    ASSERT_EQ(::unlink(noiseFile.c_str()), 0);
}

}  // namespace
}  // namespace I2::DownloadIndexTest
