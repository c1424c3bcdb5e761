// C7zip packs files and folders into one 7-zip archive (over libarchive's 7-zip writer). The
// settings are made on a fresh object, then Initialize, then one AddFilesToArchive per archive.
// With a volume size, a finished archive larger than it is split into parts "<archive>.001",
// "<archive>.002", ... of that many bytes each (the last one shorter), the usual split form: joined
// in order they give the archive again. An archive that fits one volume keeps its own name.
//
// A name inside the archive must be UTF-8 text: an entry whose name is not fails the archive, which
// is then not written.
//
// Packing never follows a symbolic link: a link is stored as a link. A listed file or folder that
// cannot be read (it vanished while the archive was written) is left out; the archive is still
// finished, and AddFilesToArchive then fails with a text that holds "Warning (Non fatal
// error(s))", so that a caller can tell an archive with gaps from one that was not written.
//
// Ownership: the object owns nothing beyond its settings. Threads: one thread at a time per object.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/KeskError.h"

class C7zip {
public:
    enum CompressionFormat { FORMAT_ZIP = 1, FORMAT_7Z = 2 };
    enum VolumeSize { VOLUME_BYTES = 0 };

    // The text a failure carries when every problem was a file that could not be read.
    static constexpr const char* kNonFatalWarning = "Warning (Non fatal error(s))";

    C7zip(const char* homeDirectory, CompressionFormat format);
    C7zip(const C7zip&) = delete;
    C7zip& operator=(const C7zip&) = delete;

    // 0 (store) to 9; out of range is taken as the nearest end.
    void SetCompressionLevel(int level);
    void SetMultiThreading(bool enabled);
    void SetCompressSharedFiles(bool enabled);
    // Bytes per volume (unit VOLUME_BYTES); 0 or less: one file, no volumes.
    void SetVolumeSize(int64_t size, VolumeSize unit);

    // Checks the settings (only the 7-zip format is written) and logs them.
    KeskError Initialize();

    // Writes the archive at archivePath, replacing a file there, and makes its folder when missing.
    // files: path inside the archive -> path on disk (a folder is packed with its content below
    // that path). REQUIRES: Initialize succeeded.
    KeskError AddFilesToArchive(const std::string& archivePath, const std::map<std::wstring, std::wstring>& files,
                                const std::map<std::wstring, std::wstring>& unused);
    // The same for a list of files or folders on disk, each packed under its own name.
    KeskError AddFilesToArchive(const std::string& archivePath, const std::vector<std::string>& paths,
                                const std::map<std::wstring, std::wstring>& unused);

    // The names of the files AddFilesToArchive wrote, in order: the archive, or its volumes.
    const std::vector<std::string>& GetWrittenFiles() const { return m_written; }

private:
    KeskError Write(const std::string& archivePath, const std::vector<std::pair<std::string, std::string>>& entries);
    KeskError SplitIntoVolumes(const std::string& archivePath);

    std::string m_homeDirectory;
    CompressionFormat m_format;
    int m_level = 5;
    bool m_multiThreading = false;
    bool m_compressSharedFiles = false;
    int64_t m_volumeSize = 0;
    bool m_initialized = false;
    std::vector<std::string> m_written;
};
