// The host's read commands: browse a folder, find by name pattern, list the versions of an item and
// list what a restore of a path would read, from the index that `backup` made of the directory
// holding the path. A browse or find of a path above several backed-up directories (a find without
// a folder: above all of them) reads their indexes together, as the subclient indexes of the
// host's backup set: one request names each of them, the host's own index server answers each
// part, and the answer comes merged, sorted and paged once. Each command builds one browse request
// with the shared request builders, hands it to HandleBrowseReqMsg on the host's session and reads
// each response as the workers send it, as a requester would: what the table shows of its items is
// kept, the response itself let go, so that a long answer costs its items' rows and never its
// messages.
//
// REQUIRES: the index home is set (IndexDirManager) and is options.home. The calls run on the
// caller's thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/KeskError.h"
#include "messages/MessageClasses.h"

namespace IdxHost {

class HostServer;

enum class ReadKind { kBrowse, kFind, kVersions, kRestore, kMedia };
enum class ReadSort { kName, kTime, kSize };

struct ReadOptions {
    std::string home;            // the index home
    unsigned long appType = 29;  // a Unix file-system agent
    ReadKind kind = ReadKind::kBrowse;
    std::string path;     // the folder, item or restore path; for find the folder searched ("--under")
    std::string pattern;  // find: the name pattern ('*' and '?')
    static constexpr int64_t kNow = INT64_MIN;
    int64_t at = kNow;    // the point in time (seconds since 1970, before it negative); kNow now
    int64_t page = 1;     // 1 the first
    int64_t pageSize = 100;
    ReadSort sort = ReadSort::kName;
    bool descending = false;
    std::string sessionId;  // empty: a new one of this run
    // Called with each response as it arrives, in order, before it is let go (on the answering
    // worker's thread, one response at a time); empty for none.
    std::function<void(const KeskMessageBase&)> onResponse;
};

// The index database a read goes to, and what the request names in it.
struct ReadTarget {
    std::string root;  // the backed-up directory holding the path; empty for a find over the only index
    std::string dbGroup;
    std::string dbName;
    std::string view;
    std::string component;
};

// One item of an answer, as the tables print it.
struct ReadItem {
    std::string name;
    std::string path;
    bool folder = false;
    bool link = false;  // a symbolic link (its name shows " -> " and the target)
    int64_t size = 0;
    int64_t modified = 0;  // seconds
    int64_t version = 0;
    int64_t jobId = 0;
    int64_t afileNumber = 0;
    int64_t offset = 0;
};

// One medium of a list-media answer.
struct ReadMedium {
    int64_t afileId = 0;
    int64_t installationId = 0;
};

// What the responses of one request said.
struct ReadAnswer {
    std::vector<ReadItem> items;             // of the data query (restores: every item handed over)
    std::vector<ReadMedium> media;
    int64_t total = -1;                      // the count query's answer; -1 when none came
    int64_t errorNumber = 0;                 // the first error response's, 0 for none
    std::string errorText;
    bool ended = false;                      // the end response came
    std::vector<std::string> serverErrors;   // the error lines the index logged while it answered
};

// The index database of the directory that holds path (an absolute, normalised path): the nearest
// directory with an index of its own in the home (FindDatabase), whatever the backup agent's state
// says. For a find without a folder (path empty) the only index database of the home. 2 "No index
// holds [%s]: back up a directory that holds it first" when none does; 22 when a find without a
// folder meets several.
KeskError FindReadTarget(const std::string& home, const std::string& path, ReadTarget& target,
                         unsigned long appType = 29);
// The index database FindReadTarget finds, whether it has a view or not (the view and component of
// target are left empty): what keeping an index works on, an index emptied by aging and
// compaction included.
KeskError FindIndexTarget(const std::string& home, const std::string& path, ReadTarget& target,
                          unsigned long appType = 29);

// The index databases a read goes to. A browse or a find of a path inside a backed-up directory,
// and every other read, goes to the one FindReadTarget finds. A browse or a find of a path that no
// backed-up directory holds goes to the indexes that hold the path as a folder, those of the
// directories below it, in the order of their names (a find without a folder: every index of the
// home); 2 "No index holds [%s]: back up a directory that holds it first" when there is none.
// REQUIRES: server is usable.
KeskError FindReadTargets(HostServer& server, const ReadOptions& options, std::vector<ReadTarget>& targets);

// The name the host's own index server answers under when a read over several indexes routes a
// part to each of them (RunRead registers it for the length of the read).
constexpr const char* kSubclientIndexServer = "idxhost";

// The request of a read, or of the list-media request of the same selection (kind kMedia).
databrowse::BrowseRequest BuildReadRequest(const ReadOptions& options, const ReadTarget& target);
// The same over several index databases read together: served through them as the subclient
// indexes of the host's backup set, each on kSubclientIndexServer. With one target, the request
// of that one alone.
databrowse::BrowseRequest BuildReadRequest(const ReadOptions& options, const std::vector<ReadTarget>& targets);

// Reads one response into answer; responses come in the order they were sent.
void ReadResponse(const KeskMessageBase& response, ReadAnswer& answer);
// Reads responses (in the order they were sent) into answer.
void ReadResponses(const std::vector<KeskMessageBase>& responses, ReadAnswer& answer);
// Whether answer is whole and says success: its first error response's number and text, or 1001
// "The answer ended before its end response: [%zu] items came, more may be missing" when the end
// never came (a send failed on the way), so that a cut answer is never shown as the whole one.
KeskError CheckAnswer(const ReadAnswer& answer);

// Runs one read end to end: the targets, the request, the handler, the answer, read as it comes.
// Of several targets, those with no backup by the read's time are left out (a directory backed up
// later); when none is left the first alone answers, as one index does for such a time. A request
// the handler refuses, or an answer CheckAnswer finds wanting, fails with that error.
// REQUIRES: no other read runs in the process: the copy a read registers is the process's.
KeskError RunRead(const ReadOptions& options, ReadAnswer& answer);

// The table of an answer, as the command prints it. A name's control characters and backslashes
// are written escaped (EscapeControls), so that a name cannot make a row of its own or reach the
// terminal as a command.
void PrintTable(const ReadOptions& options, const ReadAnswer& answer, std::FILE* out);

// Prints rows as a table: each column as wide as its widest cell, two blanks between columns, the
// first row the header. Cells are printed as they are (escape names first).
void PrintRows(const std::vector<std::vector<std::string>>& rows, std::FILE* out);

// A session id of this process's own for a request: "idxhost-<pid>-<microseconds>".
std::string NewSessionId();

// text with each backslash and control character written as an escape: "\\", "\n", "\r", "\t" and
// "\033" (three octal digits) for the others, as ls writes names; other text as it is.
std::string EscapeControls(const std::string& text);

// "2026-12-12 18:05:51" in local time.
std::string FormatTime(int64_t seconds);
// Seconds from "1765562751", "2026-12-12", "2026-12-12 18:05" or "2026-12-12T18:05:51" (local
// time); false for anything else.
bool ParseTime(const std::string& text, int64_t& seconds);

}  // namespace IdxHost
