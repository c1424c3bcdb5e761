// The 7-zip archiver: what it packs reads back with libarchive byte for byte, links are stored and
// never followed, volumes join into the archive, a vanished file gives the warning text, and what
// it cannot write (a name that is no UTF-8) leaves no archive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/FXString.h"
#include "base/IdxFileUtils.h"
#include "base/KeskDirectory.h"
#include "base/KeskPath.h"
#include "support/ActionLogFixture.h"
#include "support/ArchiveContents.h"
#include "transfer/C7zip.h"

namespace {

using IdxTest::ArchiveEntry;
using IdxTest::ReadArchive;
using IdxTest::ReadWholeFile;
using IdxTest::WriteWholeFile;

// Bytes that do not compress away, so that sizes of volumes are those of the data.
std::string NoisyBytes(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    // The state depends on the seed alone, so a call with the same size and seed returns the same
    // bytes and a failing run can be repeated.
    uint32_t state = seed;
    for (char& byte : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, which is well defined. From seed 7 the first
        // state is 7 * 1664525 + 1013904223 = 1025555898, whose top byte is 61.
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat quickly: its
        // lowest eight bits cycle within 256 steps, a pattern a compressor would find.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Applied before Initialize wherever an archive is to be written. The default volume size of 0
// leaves the archive in one file under its own name.
void Configure(C7zip& archiver, int64_t volumeSize = 0) {
    archiver.SetCompressionLevel(3);
    archiver.SetMultiThreading(true);
    archiver.SetCompressSharedFiles(true);
    archiver.SetVolumeSize(volumeSize, C7zip::VOLUME_BYTES);
}

// Keys are the paths inside the archive and values the paths on disk, both widened for the map
// form of AddFilesToArchive.
std::map<std::wstring, std::wstring> Map(const std::map<std::string, std::string>& entries) {
    std::map<std::wstring, std::wstring> wide;
    for (const auto& [inArchive, onDisk] : entries) wide[FXString::ToWstring(inArchive)] = FXString::ToWstring(onDisk);
    return wide;
}

class C7zipTest : public ::testing::Test {
protected:
    IdxTest::ScratchDirectory m_dir{"c7zip"};
};

TEST_F(C7zipTest, PackedFilesAndFoldersReadBackAsTheyAreOnDisk) {
    const std::string data = NoisyBytes(200000, 7);
    WriteWholeFile(m_dir.file("a.dat"), data);
    ASSERT_TRUE(KeskDirectory::Create(m_dir.file("tree/sub"), true).IsSuccess());
    WriteWholeFile(m_dir.file("tree/one.txt"), "one");
    WriteWholeFile(m_dir.file("tree/sub/two.txt"), "two");
    ASSERT_TRUE(KeskDirectory::Create(m_dir.file("outside"), true).IsSuccess());
    WriteWholeFile(m_dir.file("outside/secret.txt"), "secret");
    // The link sits inside the packed tree but points outside it, so secret.txt can reach the
    // archive only if the archiver follows the link.
    ASSERT_EQ(::symlink(m_dir.file("outside").c_str(), m_dir.file("tree/link").c_str()), 0);

    C7zip archiver("/", C7zip::FORMAT_7Z);
    Configure(archiver);
    ASSERT_TRUE(archiver.Initialize().IsSuccess());
    // The archive's folder does not exist yet: the archiver makes it.
    const std::string archive = m_dir.file("out/deeper/x.7z");
    // A file's key is its full name in the archive, while a folder's key replaces the folder's own
    // path: tree/sub/two.txt on disk becomes top/tree/sub/two.txt.
    KeskError err = archiver.AddFilesToArchive(
        archive, Map({{"C1/Index Cache/idx/a.dat", m_dir.file("a.dat")}, {"top/tree", m_dir.file("tree")}}), {});
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(archiver.GetWrittenFiles(), std::vector<std::string>{archive});

    std::map<std::string, ArchiveEntry> entries;
    std::string why;
    ASSERT_TRUE(ReadArchive(archive, entries, why)) << why;
    // Indexing a std::map creates an empty entry for an absent path, so a file that was not packed
    // shows up here as a content mismatch.
    EXPECT_EQ(entries["C1/Index Cache/idx/a.dat"].content, data);
    EXPECT_EQ(entries["top/tree/one.txt"].content, "one");
    EXPECT_EQ(entries["top/tree/sub/two.txt"].content, "two");
    // The link is kept as a link: nothing of the folder it points to is packed.
    ASSERT_EQ(entries.count("top/tree/link"), 1u);
    EXPECT_EQ(entries["top/tree/link"].linkTarget, m_dir.file("outside"));
    // Checks every path rather than one expected name, since a followed link could place the file
    // under a path this test does not foresee.
    for (const auto& [path, entry] : entries) EXPECT_EQ(path.find("secret"), std::string::npos) << path;

    // The list form packs each folder under its own name.
    C7zip listed("/", C7zip::FORMAT_7Z);
    Configure(listed);
    ASSERT_TRUE(listed.Initialize().IsSuccess());
    ASSERT_TRUE(listed.AddFilesToArchive(m_dir.file("list.7z"), std::vector<std::string>{m_dir.file("tree")}, {}).IsSuccess());
    ASSERT_TRUE(ReadArchive(m_dir.file("list.7z"), entries, why)) << why;
    // The path starts at tree, the last part of the folder's path on disk. It differs from the
    // top/tree paths of the first archive, so an entry left in the map by the earlier read could
    // not satisfy the check.
    EXPECT_EQ(entries["tree/sub/two.txt"].content, "two");
}

TEST_F(C7zipTest, VolumesJoinIntoTheArchive) {
    // Three volumes: what the archive adds to the data is far less than this margin.
    const std::string data = NoisyBytes(3 * 1048576 - 65536, 11);
    WriteWholeFile(m_dir.file("big.dat"), data);
    C7zip archiver("/", C7zip::FORMAT_7Z);
    Configure(archiver, 1048576);
    ASSERT_TRUE(archiver.Initialize().IsSuccess());
    const std::string archive = m_dir.file("big.7z");
    ASSERT_TRUE(archiver.AddFilesToArchive(archive, Map({{"big.dat", m_dir.file("big.dat")}}), {}).IsSuccess());

    // The data is 3 * 1048576 - 65536 = 3080192 bytes. Two full volumes take 2097152, and the
    // remaining 983040 plus the archive's own overhead fit into the third. The names must come in
    // volume order.
    EXPECT_EQ(archiver.GetWrittenFiles(), (std::vector<std::string>{archive + ".001", archive + ".002", archive + ".003"}));
    EXPECT_FALSE(::access(archive.c_str(), F_OK) == 0) << "only the volumes stay";
    EXPECT_FALSE(::access((archive + ".004").c_str(), F_OK) == 0);
    std::string joined;
    for (const char* part : {".001", ".002", ".003"}) {
        const std::string volume = ReadWholeFile(archive + part);
        // Volumes before the last must be exactly full; the last holds the remainder, so its size
        // is not fixed here.
        if (std::string(part) != ".003") { EXPECT_EQ(volume.size(), 1048576u) << part; }
        // Volumes carry no header of their own: appending their bytes in number order must give a
        // readable archive.
        joined += volume;
    }
    WriteWholeFile(m_dir.file("joined.7z"), joined);
    std::map<std::string, ArchiveEntry> entries;
    std::string why;
    ASSERT_TRUE(ReadArchive(m_dir.file("joined.7z"), entries, why)) << why;
    EXPECT_EQ(entries["big.dat"].content, data);

    // An archive within one volume is not split.
    C7zip small("/", C7zip::FORMAT_7Z);
    Configure(small, 1048576);
    ASSERT_TRUE(small.Initialize().IsSuccess());
    WriteWholeFile(m_dir.file("small.dat"), "small");
    ASSERT_TRUE(small.AddFilesToArchive(m_dir.file("small.7z"), Map({{"small.dat", m_dir.file("small.dat")}}), {}).IsSuccess());
    // Although a volume size is set, the result keeps the plain name without .001, so callers must
    // take the names from GetWrittenFiles and not derive them from the setting.
    EXPECT_EQ(small.GetWrittenFiles(), std::vector<std::string>{m_dir.file("small.7z")});
}

TEST_F(C7zipTest, AVanishedFileGivesTheWarningAndTheRestIsPacked) {
    WriteWholeFile(m_dir.file("kept.txt"), "kept");
    C7zip archiver("/", C7zip::FORMAT_7Z);
    Configure(archiver);
    ASSERT_TRUE(archiver.Initialize().IsSuccess());
    const std::string archive = m_dir.file("w.7z");
    KeskError err = archiver.AddFilesToArchive(
        archive, Map({{"kept.txt", m_dir.file("kept.txt")}, {"gone.txt", m_dir.file("gone.txt")}}), {});
    // An error here does not mean that there is no archive: the call fails, yet the archive is
    // written and readable. A caller has to tell the two apart by the warning text.
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(err.GetText().find("Warning (Non fatal error(s))"), std::string::npos) << err.GetText();
    std::map<std::string, ArchiveEntry> entries;
    std::string why;
    ASSERT_TRUE(ReadArchive(archive, entries, why)) << why;
    // The size is checked before the map is indexed, because indexing could itself add an entry.
    // One entry means that gone.txt left not even an empty one.
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries["kept.txt"].content, "kept");
}

TEST_F(C7zipTest, RefusesWhatItCannotWrite) {
    C7zip zip("/", C7zip::FORMAT_ZIP);
    // The format is turned down at Initialize, before any file is named.
    EXPECT_EQ(zip.Initialize().GetErrNo(), 150);
    C7zip uninitialized("/", C7zip::FORMAT_7Z);
    Configure(uninitialized);
    WriteWholeFile(m_dir.file("a.txt"), "a");
    // Configured but not initialized: the add itself reports the missing step, even though its
    // input file exists.
    EXPECT_EQ(uninitialized.AddFilesToArchive(m_dir.file("a.7z"), Map({{"a.txt", m_dir.file("a.txt")}}), {}).GetErrNo(), 22);

    // A 7-zip archive names its entries in UTF-16: a name that is no UTF-8 would be stored as
    // another name, so the archive is not written.
    const struct {
        const char* name;
        std::string fileName;
        // The expected outcome, which decides the result, the archive's existence, the written
        // list and whether the error text is examined.
        bool packs;
    } names[] = {
        {"bytes that start nothing", "bad\xff\xfe.txt", false},
        {"a sequence cut short", "cut\xe2\x82.txt", false},
        {"an overlong slash", "long\xc0\xaf.txt", false},
        {"a surrogate", "half\xed\xa0\x80.txt", false},
        {"two, three and four bytes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.txt", true},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.name);
        const std::string folder = m_dir.file("odd");
        ASSERT_TRUE(KeskDirectory::Create(folder, true).IsSuccess());
        // A well-named neighbour in the same folder shows that one bad name stops the whole
        // archive, instead of being skipped while the rest is packed.
        WriteWholeFile(folder + "/fine.txt", "fine");
        WriteWholeFile(folder + "/" + c.fileName, "odd");
        C7zip archiver("/", C7zip::FORMAT_7Z);
        Configure(archiver);
        ASSERT_TRUE(archiver.Initialize().IsSuccess());
        const KeskError err = archiver.AddFilesToArchive(m_dir.file("odd.7z"), std::vector<std::string>{folder}, {});
        EXPECT_EQ(err.IsSuccess(), c.packs) << err.AsString();
        EXPECT_EQ(KeskPath::Exists(m_dir.file("odd.7z")), c.packs);
        EXPECT_EQ(archiver.GetWrittenFiles().empty(), !c.packs);
        if (!c.packs) {
            // The error must name the offending entry with its raw bytes unchanged, below the
            // packed folder's own name.
            EXPECT_NE(err.GetText().find("odd/" + c.fileName), std::string::npos) << err.GetText();
            // The text must not contain the non-fatal warning, or a caller would take the refusal
            // for a vanished file and expect an archive.
            EXPECT_EQ(err.GetText().find(C7zip::kNonFatalWarning), std::string::npos) << err.GetText();
        }
        // Both the folder and the archive go before the next round. A bad name left behind would
        // make the last case, which must pack, fail as well.
        ASSERT_TRUE(I2::Utils::safeRmDir(folder, true, false).IsSuccess());
        (void)::unlink(m_dir.file("odd.7z").c_str());
    }
}

}  // namespace
