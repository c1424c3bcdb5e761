// ArchiveManagerDS: the archive manager's data service as the index server asks it, here which
// archive files make up one copy of a subclient's data. The copies live in one process-wide
// registry that the host (from its storage policy) or a test fills: per copy precedence, its
// archive files, each with its type and the time it was written. Thread-safe.
#pragma once

#include <cstdint>
#include <vector>

// A request for the archive files of a copy; every field 0 when constructed.
struct GetAfileListArgs_t {
    uint32_t archiveManagerId1 = 0;
    uint32_t archiveManagerId2 = 0;
    uint32_t afileType = 0;
    uint32_t toTime = 0;
    uint32_t fromTime = 0;
    uint32_t flags = 0;
    uint32_t copyPrecedence = 0;
    uint32_t reserved = 0;
};

// An archive file as the archive manager names it.
struct ArchiveFileId_t {
    uint32_t installationId = 0;
    uint32_t afileNumber = 0;
};

struct GetAfileListRet_t {
    std::vector<ArchiveFileId_t> afiles;
};

class ArchiveManagerDS {
public:
    // One archive file of a copy, as the registry holds it.
    struct CopyAfile {
        ArchiveFileId_t id;
        uint32_t afileType = 1;
        uint32_t time = 0;  // when it was written
    };

    // 0 and the archive files of the copy of the asked type written between the from- and
    // to-time (both inclusive), in the order registered; 1 when the copy has none of them; 2 for a
    // copy the registry does not hold (or no reply to fill).
    int getAfileList(const GetAfileListArgs_t* args, GetAfileListRet_t* reply) const;

    // Registers (or replaces) a copy; clears every copy.
    static void SetCopy(uint32_t copyPrecedence, std::vector<CopyAfile> afiles);
    static void ClearCopies();
};
