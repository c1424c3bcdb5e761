// Writes the seeds of the fuzz targets whose input is a file the system or its agent writes, through
// the writers that make those files, so that each seed is a file as they write it. After a format
// changes, run it again with the seeds' directory as its argument (the dev preset builds it as
// build/dev/seedmaker/MakeFuzzSeeds; `MakeFuzzSeeds tests/fuzz/seeds`). The targets that read
// text have hand-written seeds beside these.
//
// A seed of a target that takes a mode byte first has mode 0 (the bytes as they are) unless its
// name says otherwise.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/RestoreRecord.h"
#include "core/RestoreVector.h"
#include "framework/ActionLogCommands.h"
#include "framework/ActionLogWriter.h"
#include "framework/JobCommitFile.h"
#include "messages/KeskMessageBaseFileHandler.h"
#include "messages/MessageClasses.h"

namespace {

namespace fs = std::filesystem;
namespace Cmd = I2::ActionLogCommands;

bool g_failed = false;

void Expect(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "MakeFuzzSeeds: %s failed\n", what);
    g_failed = true;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteSeed(const fs::path& seeds, const std::string& target, const std::string& name, const std::string& bytes) {
    fs::create_directories(seeds / target);
    std::ofstream out(seeds / target / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    Expect(static_cast<bool>(out), "writing a seed");
}

KeskMessageBase AddItem(const std::string& path, int64_t size) {
    Cmd::FSItemSpec item;
    item.path = path;
    item.appSize = size;
    item.inode = 12;
    item.modTime = 1700000000;
    item.backupTime = 1700000100;
    item.archiveFileNumber = 1;
    return Cmd::MakeAddItem(item);
}

Indexing::StreamInfo Stream() {
    Indexing::StreamInfo stream;
    stream.set(Indexing::StreamInfo::kJob, 7);
    stream.set(Indexing::StreamInfo::kBackupType, 2);
    stream.set(Indexing::StreamInfo::kAppType, 29);
    stream.set(Indexing::StreamInfo::kClientName, "client");
    return stream;
}

// An action log of two batches; and its objects without the file header, for mode 3 (header and
// checksums put back by the target).
void ActionLogSeeds(const fs::path& seeds, const fs::path& scratch) {
    const std::string path = (scratch / "log").string();
    I2::ActionLogWriter writer;
    Expect(writer.Open(path).IsSuccess(), "opening the log");
    Expect(writer.WriteHeader(Stream()).IsSuccess(), "the log's header");
    Expect(writer.WriteBatch({AddItem("/data", 0), AddItem("/data/a.txt", 13)}).IsSuccess(), "a batch");
    Expect(writer.WriteBatch({Cmd::MakeDeleteByPath("/data/a.txt", 1700000200)}).IsSuccess(), "a batch");
    Expect(writer.WriteEnd().IsSuccess(), "the log's end");
    bool closed = false;
    Expect(writer.CloseLog(closed).IsSuccess() && closed, "closing the log");
    const std::string log = ReadFile(path);
    WriteSeed(seeds, "ActionLogReaderFuzz", "log", std::string(1, '\0') + log);
    WriteSeed(seeds, "ActionLogReaderFuzz", "log-objects-mode-3",
              std::string(1, '\3') + log.substr(KeskMessageBaseFileHandler::kFileHeaderSize));
}

// A command in the binary form action logs carry, and a stream's XML form.
void MessageSeeds(const fs::path& seeds) {
    std::string binary;
    Expect(AddItem("/data/a.txt", 13).SerializeBinary(binary) == 0, "a command's binary form");
    WriteSeed(seeds, "MessageBinaryFuzz", "add-item-binary", binary);
    std::string text;
    Expect(Stream().serialize(text, false) == 0, "a stream's XML form");
    WriteSeed(seeds, "MessageBinaryFuzz", "stream-info-xml", text);
}

// A vector of two records (one with a hard-link list), its header, and a hard-link path cache.
void RestoreVectorSeeds(const fs::path& seeds, const fs::path& scratch) {
    const std::string dir = scratch.string();
    const std::string name = std::string(I2::REST_VEC_FILE_NAME) + "_1";
    {
        I2::RestoreVectorFile vector(dir, name);
        Expect(vector.InitializeRestoreVectorFile(true, nullptr).IsSuccess(), "opening the vector");
        I2::RestoreRecord first;
        first.SetAfileId(10);
        first.SetAfileOffset(0);
        first.SetAppSize(13);
        first.SetVersionGuid("0123456789abcdef0123456789abcdef");
        databrowse::BrowseDataList links;
        auto link = links.edit(databrowse::BrowseDataList::kItems).add();
        link.set(databrowse::BrowseData::kPath, "/d/link-a");
        Expect(vector.AddRecord(first, &links).IsSuccess(), "a record with links");
        I2::RestoreRecord second = first;
        second.SetAfileOffset(13);
        second.SetFlags(I2::RestoreRecordFlags::kHardLink);
        Expect(vector.AddRecord(second, nullptr).IsSuccess(), "a record");
        Expect(vector.Close().IsSuccess(), "closing the vector");
    }
    const std::string file = ReadFile((scratch / name).string());
    WriteSeed(seeds, "RestoreVectorFuzz", "vector-file", std::string(1, '\0') + file);
    WriteSeed(seeds, "RestoreVectorFuzz", "vector-records-mode-3",
              std::string(1, '\3') + file.substr(I2::RestoreVectorFile::kFileHeaderSize));

    Indexing::RestoreVectorInfo info;
    info.set(Indexing::RestoreVectorInfo::kJob, "77");
    info.set(Indexing::RestoreVectorInfo::kVectorFileCount, 1);
    info.set(Indexing::RestoreVectorInfo::kRecordCount, 2);
    auto size = info.edit(Indexing::RestoreVectorInfo::kVectorSizes).add();
    size.set(Indexing::RestoreVectorSize::kVectorFileName, name);
    size.set(Indexing::RestoreVectorSize::kVectorFileSize, static_cast<int64_t>(file.size()));
    Expect(I2::RestoreVector(dir).WriteHeaderFile(info).IsSuccess(), "the vector's header");
    WriteSeed(seeds, "RestoreVectorFuzz", "header",
              std::string(1, '\0') + ReadFile((scratch / I2::REST_VEC_HEADER_NAME).string()));

    const std::string cache = (scratch / "hardlinks").string();
    {
        KeskMessageBaseFileHandler writer;
        Expect(writer.Open(cache, "wb").IsSuccess(), "opening the hard-link cache");
        for (const char* path : {"/d/link-a", "/d/link-b"}) {
            databrowse::BrowseData item;
            item.set(databrowse::BrowseData::kPath, path);
            uint32_t bytes = 0;
            Expect(writer.AddObjectToFile(item, bytes) == KeskMessageBaseFileHandler::kObjectRead, "a cached link");
        }
    }
    WriteSeed(seeds, "RestoreVectorFuzz", "hardlink-cache", std::string(1, '\0') + ReadFile(cache));
}

// A job-commit file of two streams, as the agent writes it.
void JobCommitSeeds(const fs::path& seeds, const fs::path& scratch) {
    I2::JobCommitSpec spec;
    spec.jobId = 7;
    spec.largeFileBackup = 1;
    spec.streams = {{"1", "default", "1", 4}, {"2", "default", "1", 9}};
    const std::string path = (scratch / "JobCommit_7.xml").string();
    Expect(I2::JobCommitFile::Write(path, I2::JobCommitFile::Make(spec)).IsSuccess(), "the job-commit file");
    WriteSeed(seeds, "JobCommitFileFuzz", "two-streams.xml", ReadFile(path));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: MakeFuzzSeeds SEEDS_DIRECTORY\n");
        return 2;
    }
    const fs::path seeds(argv[1]);
    const fs::path scratch = fs::temp_directory_path() / ("fuzz-seeds-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    ActionLogSeeds(seeds, scratch);
    MessageSeeds(seeds);
    RestoreVectorSeeds(seeds, scratch);
    JobCommitSeeds(seeds, scratch);
    fs::remove_all(scratch);
    return g_failed ? 1 : 0;
}
