/*
 * Builds an SQLite VFS layer whose methods hand each call to the VFS below it. StartForwardingVfs
 * stores the lower VFS in pAppData, and Below fetches it from there on each call. The lower VFS is
 * passed as the first argument in place of the layer, since its methods expect their own object.
 * Only xOpen is left null, so the caller must set it before files are opened through the layer.
 */
#include "indexdb/ForwardingVfs.h"

namespace I2 {
namespace {

sqlite3_vfs* Below(sqlite3_vfs* layer) { return static_cast<sqlite3_vfs*>(layer->pAppData); }

int Delete(sqlite3_vfs* vfs, const char* name, int syncDir) { return Below(vfs)->xDelete(Below(vfs), name, syncDir); }
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
    return Below(vfs)->xAccess(Below(vfs), name, flags, result);
}
int FullPathname(sqlite3_vfs* vfs, const char* name, int bytes, char* out) {
    return Below(vfs)->xFullPathname(Below(vfs), name, bytes, out);
}
void* DlOpen(sqlite3_vfs* vfs, const char* name) { return Below(vfs)->xDlOpen(Below(vfs), name); }
void DlError(sqlite3_vfs* vfs, int bytes, char* message) { Below(vfs)->xDlError(Below(vfs), bytes, message); }
// Declares a function that returns a pointer to a function, the form SQLite gives xDlSym.
void (*DlSym(sqlite3_vfs* vfs, void* library, const char* symbol))(void) {
    return Below(vfs)->xDlSym(Below(vfs), library, symbol);
}
void DlClose(sqlite3_vfs* vfs, void* library) { Below(vfs)->xDlClose(Below(vfs), library); }
int Randomness(sqlite3_vfs* vfs, int bytes, char* out) { return Below(vfs)->xRandomness(Below(vfs), bytes, out); }
int Sleep(sqlite3_vfs* vfs, int microseconds) { return Below(vfs)->xSleep(Below(vfs), microseconds); }
int CurrentTime(sqlite3_vfs* vfs, double* now) { return Below(vfs)->xCurrentTime(Below(vfs), now); }
int GetLastError(sqlite3_vfs* vfs, int bytes, char* message) {
    return Below(vfs)->xGetLastError(Below(vfs), bytes, message);
}
int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now) { return Below(vfs)->xCurrentTimeInt64(Below(vfs), now); }
int SetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
    return Below(vfs)->xSetSystemCall(Below(vfs), name, call);
}
sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs* vfs, const char* name) {
    return Below(vfs)->xGetSystemCall(Below(vfs), name);
}
const char* NextSystemCall(sqlite3_vfs* vfs, const char* name) { return Below(vfs)->xNextSystemCall(Below(vfs), name); }

}  // namespace

// Neither below nor name is copied, so both must outlive the layer.
void StartForwardingVfs(sqlite3_vfs& layer, sqlite3_vfs* below, const char* name, int szOsFile) {
    layer = sqlite3_vfs{};
    // Version 3 tells SQLite that xCurrentTimeInt64 and the three system-call methods are present,
    // so they are filled in below.
    layer.iVersion = 3;
    // SQLite allocates this many bytes per open file, enough for the layer's own part and the
    // lower file object: 64 and 120 give 184.
    layer.szOsFile = szOsFile + below->szOsFile;
    // SQLite sizes its path buffers by this, and the lower VFS is what writes the full path into
    // them.
    layer.mxPathname = below->mxPathname;
    layer.zName = name;
    layer.pAppData = below;
    layer.xDelete = Delete;
    layer.xAccess = Access;
    layer.xFullPathname = FullPathname;
    layer.xDlOpen = DlOpen;
    layer.xDlError = DlError;
    layer.xDlSym = DlSym;
    layer.xDlClose = DlClose;
    layer.xRandomness = Randomness;
    layer.xSleep = Sleep;
    layer.xCurrentTime = CurrentTime;
    layer.xGetLastError = GetLastError;
    layer.xCurrentTimeInt64 = CurrentTimeInt64;
    layer.xSetSystemCall = SetSystemCall;
    layer.xGetSystemCall = GetSystemCall;
    layer.xNextSystemCall = NextSystemCall;
}

}  // namespace I2
