/*
 * Packs files, links and folder trees into a 7-zip archive through libarchive, whose functions are
 * looked up at run time. Both AddFilesToArchive forms build pairs of archive name and disk path
 * and hand them to Write, which calls AddEntry for each pair and cuts the finished archive into
 * volumes when it exceeds the volume size. Initialize must succeed before that. Archive failures
 * stop the work and remove the output, while unreadable paths are gathered and reported once the
 * rest is packed. m_written lists the files the last run left behind.
 */
#include "transfer/C7zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/EvDebug.h"
#include "base/FXString.h"
#include "base/KeskDirectory.h"
#include "base/LoadedLibrary.h"
#include "base/KeskPath.h"

namespace {

// The calls of libarchive, resolved when the first archive is written (see LoadedLibrary).
struct ArchiveCalls {
    // Each pointer takes its type from the libarchive header, so calls through it are type-checked
    // as direct calls would be. A pointer is null until it is resolved.
    decltype(&::archive_entry_copy_stat) entry_copy_stat = nullptr;
    decltype(&::archive_entry_free) entry_free = nullptr;
    decltype(&::archive_entry_new) entry_new = nullptr;
    decltype(&::archive_entry_set_pathname) entry_set_pathname = nullptr;
    decltype(&::archive_entry_set_size) entry_set_size = nullptr;
    decltype(&::archive_entry_set_symlink) entry_set_symlink = nullptr;
    decltype(&::archive_errno) error_number = nullptr;
    decltype(&::archive_error_string) error_string = nullptr;
    decltype(&::archive_write_close) write_close = nullptr;
    decltype(&::archive_write_data) write_data = nullptr;
    decltype(&::archive_write_free) write_free = nullptr;
    decltype(&::archive_write_header) write_header = nullptr;
    decltype(&::archive_write_new) write_new = nullptr;
    decltype(&::archive_write_open_filename) write_open_filename = nullptr;
    decltype(&::archive_write_set_format_7zip) write_set_format_7zip = nullptr;
    decltype(&::archive_write_set_format_option) write_set_format_option = nullptr;
    bool complete = false;
    std::string error;  // why complete is false
};

// REQUIRES before calling through it: complete (Write checks it first).
const ArchiveCalls& Archive() {
    // A function-local static is initialized once, even when several threads arrive together. The
    // outcome is kept for the life of the process, so a failed load is not tried again.
    static const ArchiveCalls calls = [] {
        ArchiveCalls found;
        I2::Utils::LoadedLibrary library(IDX_LIBARCHIVE_SONAME);
        // The chain stops at the first name that cannot be resolved, leaving the later pointers
        // null; that is why one missing function makes the whole table unusable.
        found.complete = library.Resolve("archive_entry_copy_stat", found.entry_copy_stat) &&
                         library.Resolve("archive_entry_free", found.entry_free) &&
                         library.Resolve("archive_entry_new", found.entry_new) &&
                         library.Resolve("archive_entry_set_pathname", found.entry_set_pathname) &&
                         library.Resolve("archive_entry_set_size", found.entry_set_size) &&
                         library.Resolve("archive_entry_set_symlink", found.entry_set_symlink) &&
                         library.Resolve("archive_errno", found.error_number) &&
                         library.Resolve("archive_error_string", found.error_string) &&
                         library.Resolve("archive_write_close", found.write_close) &&
                         library.Resolve("archive_write_data", found.write_data) &&
                         library.Resolve("archive_write_free", found.write_free) &&
                         library.Resolve("archive_write_header", found.write_header) &&
                         library.Resolve("archive_write_new", found.write_new) &&
                         library.Resolve("archive_write_open_filename", found.write_open_filename) &&
                         library.Resolve("archive_write_set_format_7zip", found.write_set_format_7zip) &&
                         library.Resolve("archive_write_set_format_option", found.write_set_format_option);
        if (!found.complete) found.error = library.Error();
        return found;
    }();
    return calls;
}

// What went wrong while one archive was written: a fatal error ends the writing, unreadable
// entries are only collected.
struct WriteProblems {
    // Disk paths, not archive names, so that the final message tells the user which file to look
    // at.
    std::vector<std::string> unreadable;
};

// Gives the part before the last slash: out/a.7z gives out. Both a.7z and /a.7z give an empty
// string, for which Write creates no folder.
std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash);
}

// Trailing slashes are dropped first, so /data/docs/ gives docs and not an empty name.
std::string LeafOf(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Builds an error from the state libarchive keeps in the writer, so it has to be called before the
// writer is freed. When the writer holds no positive error number, 5 is used, so the result is
// still an error.
KeskError ArchiveError(const FXCodeLocation& location, struct archive* writer, const char* what,
                       const std::string& path) {
    const int number = Archive().error_number(writer) > 0 ? Archive().error_number(writer) : 5;
    const char* text = Archive().error_string(writer);
    return FXErrorUtil::ErrorErrNo(location, number, "Failed to %s [%s]: %s", what, path.c_str(),
                                   text != nullptr ? text : "unknown archive error");
}

// Whether text is well-formed UTF-8: no stray or missing continuation byte, no overlong form, no
// surrogate, nothing above U+10FFFF.
bool IsUtf8(const std::string& text) {
    // Each round reads one character: the lead byte gives its length, the continuation bytes add
    // six bits each, and the finished code is checked for range. Empty text passes.
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
        }
        // A length of 0 means the byte cannot start a character, such as a stray continuation
        // byte. The size test keeps the loop below from reading past the end of text cut off in
        // mid-character.
        if (length == 0 || i + length > text.size()) return false;
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For the bytes C3 A9 the lead gives 3, and (3 << 6) | 0x29 gives 0xE9.
        uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // The smallest code that needs each length, indexed by length. E0 80 80 decodes to 0,
        // which is below 0x800, so this overlong form is refused.
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

KeskError WriteHeader(struct archive* writer, const std::string& inArchive, const struct stat& status,
                      const std::string& linkTarget) {
    // The archive names its entries in UTF-16; the writer would store a name that is no UTF-8 as
    // another name, sometimes without a word.
    if (!IsUtf8(inArchive)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, EILSEQ, "Failed to add [%s]: the name is no UTF-8 text", inArchive.c_str());
    }
    struct archive_entry* entry = Archive().entry_new();
    Archive().entry_set_pathname(entry, inArchive.c_str());
    Archive().entry_copy_stat(entry, &status);
    if (S_ISLNK(status.st_mode)) Archive().entry_set_symlink(entry, linkTarget.c_str());
    // lstat reports a size for folders and links too, but no data is written for them, so the
    // entry must not announce any.
    if (!S_ISREG(status.st_mode)) Archive().entry_set_size(entry, 0);
    // A warning still leaves the entry written, so only worse results count as failure. The entry
    // can be freed before the error is read, because the error text belongs to the writer.
    const int rc = Archive().write_header(writer, entry);
    Archive().entry_free(entry);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return ArchiveError(IDX_HERE, writer, "add", inArchive);
    return KeskError();
}

// Adds the file, link or folder at diskPath under inArchive; a folder with everything below it.
// Links are stored, never followed.
KeskError AddEntry(struct archive* writer, const std::string& inArchive, const std::string& diskPath,
                   WriteProblems& problems) {
    // The return value speaks only for the archive. A path that cannot be read goes into problems
    // and the call still succeeds, so the caller carries on with the next entry; an error means
    // the writer itself failed or the name was refused.
    struct stat status {};
    if (::lstat(diskPath.c_str(), &status) != 0) {
        problems.unreadable.push_back(diskPath);
        return KeskError();
    }
    if (S_ISLNK(status.st_mode)) {
        // Some file systems report a link size of 0, and a link may be replaced by a longer one
        // after lstat, so the buffer has 256 bytes to spare.
        std::string target(static_cast<size_t>(status.st_size > 0 ? status.st_size : 0) + 256, '\0');
        const ssize_t length = ::readlink(diskPath.c_str(), target.data(), target.size());
        if (length < 0) {
            problems.unreadable.push_back(diskPath);
            return KeskError();
        }
        // readlink returns the length and adds no terminator, so the string is cut to what was
        // actually read.
        target.resize(static_cast<size_t>(length));
        return WriteHeader(writer, inArchive, status, target);
    }
    if (S_ISDIR(status.st_mode)) {
        std::vector<std::string> names;
        // The names are read before the folder's header is written, so a folder that cannot be
        // listed leaves no entry in the archive.
        if (KeskDirectory::SortedNames(diskPath, names).IsError()) {
            problems.unreadable.push_back(diskPath);
            return KeskError();
        }
        KeskError err = WriteHeader(writer, inArchive, status, std::string());
        if (err.IsError()) return err;
        for (const std::string& name : names) {
            // Archive name and disk path grow side by side: docs from /data/docs with a child
            // a.txt becomes docs/a.txt from /data/docs/a.txt. The folder's own header goes in
            // ahead of its children.
            err = AddEntry(writer, inArchive + "/" + name, KeskPath::Append(diskPath, name), problems);
            if (err.IsError()) return err;
        }
        return KeskError();
    }
    if (!S_ISREG(status.st_mode)) return KeskError();  // sockets, pipes, devices: no content to keep
    // O_NOFOLLOW makes the open fail if the file was swapped for a link after lstat; the path then
    // counts as unreadable and the link is not followed.
    const int fd = ::open(diskPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        problems.unreadable.push_back(diskPath);
        return KeskError();
    }
    // The size written is the size read: a file that changes while it is packed still gives a
    // well-formed entry.
    std::string content;
    char buffer[1 << 16];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        // A read interrupted by a signal has not failed and is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        content.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    // The header carries the size and goes out before the data, so the whole file is held in
    // memory until its real length is known. Memory use therefore grows with the largest single
    // file.
    status.st_size = static_cast<off_t>(content.size());
    KeskError err = WriteHeader(writer, inArchive, status, std::string());
    if (err.IsError()) return err;
    // An empty file consists of its header alone.
    if (!content.empty() && Archive().write_data(writer, content.data(), content.size()) < 0) {
        return ArchiveError(IDX_HERE, writer, "write the data of", inArchive);
    }
    return KeskError();
}

}  // namespace

C7zip::C7zip(const char* homeDirectory, CompressionFormat format)
    : m_homeDirectory(homeDirectory != nullptr ? homeDirectory : ""), m_format(format) {}

// Levels outside 0 to 9 are pulled to the nearer end, so 12 becomes 9 and -1 becomes 0.
void C7zip::SetCompressionLevel(int level) { m_level = std::clamp(level, 0, 9); }
void C7zip::SetMultiThreading(bool enabled) { m_multiThreading = enabled; }
void C7zip::SetCompressSharedFiles(bool enabled) { m_compressSharedFiles = enabled; }
// A stored 0, which negative sizes also become, means the archive is not split.
void C7zip::SetVolumeSize(int64_t size, VolumeSize /*unit*/) { m_volumeSize = size > 0 ? size : 0; }

// Accepts only the 7z format and opens the way for Write. It copies no settings: level and volume
// size are read when an archive is written, so setters called after it still count.
KeskError C7zip::Initialize() {
    if (m_format != FORMAT_7Z) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 150, "Archive format [%d] is not supported", static_cast<int>(m_format));
    }
    EvDebug log;
    log.DebugLvl(3, "", "7-zip archiver: level [%d], multithreading [%d], shared files [%d], volume size [%lld]", m_level,
                 m_multiThreading ? 1 : 0, m_compressSharedFiles ? 1 : 0, static_cast<long long>(m_volumeSize));
    m_initialized = true;
    return KeskError();
}

KeskError C7zip::AddFilesToArchive(const std::string& archivePath, const std::map<std::wstring, std::wstring>& files,
                                   const std::map<std::wstring, std::wstring>& /*unused*/) {
    std::vector<std::pair<std::string, std::string>> entries;
    // The map's key is the name inside the archive and its value the path on disk. Entries follow
    // the map's key order.
    for (const auto& [inArchive, onDisk] : files) {
        entries.emplace_back(FXString::FromWstring(inArchive), FXString::FromWstring(onDisk));
    }
    return Write(archivePath, entries);
}

KeskError C7zip::AddFilesToArchive(const std::string& archivePath, const std::vector<std::string>& paths,
                                   const std::map<std::wstring, std::wstring>& /*unused*/) {
    std::vector<std::pair<std::string, std::string>> entries;
    // Only the last path component is kept as the archive name, so /data/docs is stored as docs
    // with its contents below it.
    for (const std::string& path : paths) entries.emplace_back(LeafOf(path), path);
    return Write(archivePath, entries);
}

KeskError C7zip::Write(const std::string& archivePath, const std::vector<std::pair<std::string, std::string>>& entries) {
    // Cleared before the first check, so after a failed run the list does not show files of an
    // earlier one.
    m_written.clear();
    if (!m_initialized) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "The archiver is not initialized");
    const std::string folder = ParentOf(archivePath);
    if (!folder.empty()) {
        KeskError err = KeskDirectory::Create(folder, true);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    if (!Archive().complete) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "Failed to load libarchive: %s", Archive().error.c_str());
    }
    struct archive* writer = Archive().write_new();
    if (writer == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 12, "Failed to make an archive writer");
    const std::string level = std::to_string(m_level);
    KeskError err;
    // Setting the format has to succeed fully, while a mere warning about the compression level is
    // accepted. The output file is opened only after both, so a failure here creates no file.
    if (Archive().write_set_format_7zip(writer) != ARCHIVE_OK ||
        Archive().write_set_format_option(writer, "7zip", "compression-level", level.c_str()) < ARCHIVE_WARN) {
        err = ArchiveError(IDX_HERE, writer, "set up the 7-zip format for", archivePath);
    } else if (Archive().write_open_filename(writer, archivePath.c_str()) != ARCHIVE_OK) {
        err = ArchiveError(IDX_HERE, writer, "open", archivePath);
    }
    WriteProblems problems;
    // The loop does not start when the setup failed and stops at the first archive error. Closing
    // and freeing below still happen in either case.
    for (size_t i = 0; err.IsSuccess() && i < entries.size(); ++i) {
        err = AddEntry(writer, entries[i].first, entries[i].second, problems);
    }
    // The 7-zip writer puts its header at the end: the archive is complete only once closed.
    if (Archive().write_close(writer) != ARCHIVE_OK && err.IsSuccess()) err = ArchiveError(IDX_HERE, writer, "finish", archivePath);
    // Freed only after the last ArchiveError call, which still reads its text from the writer.
    Archive().write_free(writer);
    if (err.IsError()) {
        (void)::unlink(archivePath.c_str());  // half an archive is no archive
        return err;
    }
    struct stat written {};
    // A size equal to the limit still fits: with a volume size of 1000, an archive of 1000 bytes
    // stays whole and one of 1001 becomes volumes of 1000 and 1 bytes. If stat fails, the archive
    // counts as not fitting.
    const bool fitsOneVolume = ::stat(archivePath.c_str(), &written) == 0 && written.st_size <= m_volumeSize;
    if (m_volumeSize > 0 && !fitsOneVolume) {
        err = SplitIntoVolumes(archivePath);
        if (err.IsError()) return err.Push(IDX_HERE);
    } else {
        m_written.push_back(archivePath);
    }
    // The archive is in place and listed in m_written at this point. The result is still an error,
    // number 1, whose text starts with kNonFatalWarning and names each skipped path.
    if (!problems.unreadable.empty()) {
        std::string list;
        for (const std::string& path : problems.unreadable) list += (list.empty() ? "" : ", ") + path;
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1, "%s: could not read [%s]", kNonFatalWarning, list.c_str());
    }
    return KeskError();
}

// Copies the finished archive into numbered files of m_volumeSize bytes, the last one possibly
// shorter, then deletes the original. For a.7z the volumes are a.7z.001, a.7z.002 and so on.
KeskError C7zip::SplitIntoVolumes(const std::string& archivePath) {
    std::FILE* whole = std::fopen(archivePath.c_str(), "rb");
    if (whole == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, errno, "Failed to open [%s]", archivePath.c_str());
    // At most 1 MiB is held at a time, however large a volume is; a smaller volume size shrinks
    // the buffer to match.
    std::vector<char> buffer(static_cast<size_t>(std::min<int64_t>(m_volumeSize, 1 << 20)));
    KeskError err;
    bool more = true;
    for (int part = 1; more && err.IsSuccess(); ++part) {
        const std::string name = FXString::Format("%s.%03d", archivePath.c_str(), part);
        std::FILE* volume = nullptr;
        int64_t left = m_volumeSize;
        while (left > 0) {
            const size_t got = std::fread(buffer.data(), 1, static_cast<size_t>(std::min<int64_t>(left, buffer.size())), whole);
            if (got == 0) {
                more = false;
                break;
            }
            // A volume is created only once there are bytes for it. An archive of 2000 bytes in
            // volumes of 1000 fills two files, and the third round reads nothing and so leaves no
            // empty file behind.
            if (volume == nullptr) {
                volume = std::fopen(name.c_str(), "wb");
                if (volume == nullptr) {
                    err = FXErrorUtil::ErrorErrNo(IDX_HERE, errno, "Failed to create volume [%s]", name.c_str());
                    break;
                }
                // Listed as soon as it exists, so the cleanup at the end also removes a volume
                // whose writing failed halfway.
                m_written.push_back(name);
            }
            if (std::fwrite(buffer.data(), 1, got, volume) != got) {
                err = FXErrorUtil::ErrorErrNo(IDX_HERE, errno, "Failed to write volume [%s]", name.c_str());
                break;
            }
            left -= static_cast<int64_t>(got);
        }
        // fclose flushes what is still buffered, so a full disk may show up only here. An earlier
        // error is kept in preference to this one.
        if (volume != nullptr && std::fclose(volume) != 0 && err.IsSuccess()) {
            err = FXErrorUtil::ErrorErrNo(IDX_HERE, errno, "Failed to write volume [%s]", name.c_str());
        }
        if (std::feof(whole)) more = false;
    }
    std::fclose(whole);
    (void)::unlink(archivePath.c_str());
    // An incomplete set of volumes cannot be unpacked, so after an error the volumes already
    // written are removed and the list is emptied.
    if (err.IsError()) {
        for (const std::string& written : m_written) (void)::unlink(written.c_str());
        m_written.clear();
    }
    return err;
}
