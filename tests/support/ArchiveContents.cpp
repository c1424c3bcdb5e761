/*
 * Reads archives through libarchive into a map from entry path to content, and reads and writes
 * whole files as raw bytes, so tests can compare exactly what is on disk.
 */
#include "support/ArchiveContents.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <sstream>

namespace IdxTest {

bool ReadArchive(const std::string& path, std::map<std::string, ArchiveEntry>& entries, std::string& why) {
    entries.clear();
    struct archive* reader = archive_read_new();
    archive_read_support_format_all(reader);
    archive_read_support_filter_all(reader);
    bool ok = archive_read_open_filename(reader, path.c_str(), 1 << 16) == ARCHIVE_OK;
    struct archive_entry* entry = nullptr;
    while (ok) {
        const int rc = archive_read_next_header(reader, &entry);
        if (rc == ARCHIVE_EOF) break;
        // Anything but a clean header fails the read, libarchive's warnings included. Entries read
        // before that stay in the map.
        if (rc != ARCHIVE_OK) {
            ok = false;
            break;
        }
        ArchiveEntry read;
        read.folder = archive_entry_filetype(entry) == AE_IFDIR;
        if (archive_entry_symlink(entry) != nullptr) read.linkTarget = archive_entry_symlink(entry);
        char buffer[1 << 16];
        la_ssize_t got = 0;
        while ((got = archive_read_data(reader, buffer, sizeof(buffer))) > 0) read.content.append(buffer, static_cast<size_t>(got));
        if (got < 0) {
            ok = false;
            break;
        }
        // A path that occurs twice keeps its last entry.
        entries[archive_entry_pathname(entry)] = read;
    }
    // Copied before the reader is freed, because the message belongs to it.
    if (!ok) why = archive_error_string(reader) != nullptr ? archive_error_string(reader) : "unreadable archive";
    archive_read_free(reader);
    return ok;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteWholeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace IdxTest
