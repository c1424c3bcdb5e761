/*
 * Copies files into a folder tree below one configured root. GetConnection looks that root up and
 * must succeed first, since CopyFiles refuses to run while it is empty. CopyFiles hands each
 * record to CopyOne, which builds the paths and has CopyContent fill a temporary file. The
 * temporary name travels back through CopyContent's second parameter, and CopyOne uses it either
 * for the rename or for the clean-up after a failure.
 */
#include "transfer/KeskCopyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ConfigLoader.h"
#include "base/KeskDirectory.h"
#include "base/KeskPath.h"

namespace {

// A text field of a copy record, read up to its zero or its end.
std::string TextOf(const char* field, size_t size) { return std::string(field, ::strnlen(field, size)); }

// Copies from into the new file `to`, which it makes with a name of its own (the pattern's
// XXXXXX replaced), so that a file someone else made is never written over.
KeskError CopyContent(const std::string& from, std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, errno, "Failed to open [%s]", from.c_str());
    const int out = ::mkostemp(to.data(), O_CLOEXEC);
    if (out < 0) {
        const int number = errno;
        ::close(in);
        KeskError failed = FXErrorUtil::ErrorErrNo(IDX_HERE, number, "Failed to create [%s]", to.c_str());
        // Emptied to tell CopyOne that no temporary file was made, so it has nothing to unlink.
        to.clear();
        return failed;
    }
    KeskError err;
    // mkostemp makes the file with mode 0600, so without this step only its owner could read the
    // copy.
    if (::fchmod(out, 0644) != 0) err = FXErrorUtil::ErrorErrNo(IDX_HERE, errno, "Failed to set the mode of [%s]", to.c_str());
    char buffer[1 << 16];
    while (err.IsSuccess()) {
        const ssize_t got = ::read(in, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) err = FXErrorUtil::ErrorErrNo(IDX_HERE, errno, "Failed to read [%s]", from.c_str());
        // Reached at the end of the file (0) and after a read error, which err already holds.
        if (got <= 0) break;
        for (ssize_t done = 0; done < got && err.IsSuccess();) {
            // write may take fewer bytes than asked: with got 65536 and put 40000, the next round
            // writes the remaining 25536 from buffer + 40000.
            const ssize_t put = ::write(out, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) err = FXErrorUtil::ErrorErrNo(IDX_HERE, errno, "Failed to write [%s]", to.c_str());
            else done += put;
        }
    }
    if (err.IsSuccess() && ::fsync(out) != 0) err = FXErrorUtil::ErrorErrNo(IDX_HERE, errno, "Failed to sync [%s]", to.c_str());
    ::close(out);
    ::close(in);
    return err;
}

}  // namespace

KeskError KeskCopyFile::GetConnection(const std::string& hostName, const std::string& localClientName, bool /*unused*/) {
    std::string root;
    (void)I2::Utils::ConfigLoader().GetProperty(kManagementServerFolderKey, "", root);  // unset: root stays empty
    if (root.empty()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No folder is configured for the management server [%s]",
                                       hostName.c_str());
    }
    // The members change only once a root was found, so a failed call keeps the values of an
    // earlier connection.
    m_root = root;
    m_hostName = hostName;
    m_localClientName = localClientName;
    return KeskError();
}

KeskError KeskCopyFile::CopyFiles(const std::vector<_KESKS_FILE_COPY_INFO>& entries, bool /*unused*/,
                                  KeskCopyFileCallback callback, const char* /*logName*/, const char* /*callbackName*/,
                                  const KeskCopyFileArgs& /*args*/) {
    if (m_root.empty()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Not connected to the management server");
    for (const _KESKS_FILE_COPY_INFO& entry : entries) {
        KeskError err = CopyOne(entry);
        // The callback hears of a failed entry too, before the loop ends; the entries after it are
        // neither tried nor reported.
        if (callback != nullptr) callback(entry, err);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

KeskError KeskCopyFile::CopyOne(const _KESKS_FILE_COPY_INFO& entry) {
    const std::string source = TextOf(entry.sourceFolder, sizeof(entry.sourceFolder));
    const std::string name = TextOf(entry.request.fileName, sizeof(entry.request.fileName));
    const std::string destination = TextOf(entry.request.destinationFolder, sizeof(entry.request.destinationFolder));
    if (!KeskPath::IsPlainName(name)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "The file name [%s] is no plain name", name.c_str());
    }
    const std::string folder = KeskPath::Append(m_root, destination);
    KeskError err = KeskDirectory::Create(folder, true);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string target = KeskPath::Append(folder, name);
    // The temporary file lies in the target's own folder because rename cannot cross file systems.
    // For "a.txt" the pattern is "a.txt.partial-XXXXXX".
    std::string partial = target + ".partial-XXXXXX";
    err = CopyContent(KeskPath::Append(source, name), partial);
    if (err.IsSuccess() && ::rename(partial.c_str(), target.c_str()) != 0) {
        err = FXErrorUtil::ErrorErrNo(IDX_HERE, errno, "Failed to rename [%s] to [%s]", partial.c_str(), target.c_str());
    }
    if (err.IsError()) {
        if (!partial.empty()) (void)::unlink(partial.c_str());
        return err;
    }
    KeskDirectory::Sync(folder);
    return KeskError();
}
