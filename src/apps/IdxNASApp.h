// IdxNASApp is the NAS filer application, which maps inodes to paths through per-stream inode stores:
// slash paths that compare with regard to case. Unlike the other applications the factory does not
// zero-fill it before construction, so every member it adds must be initialised by its constructor.
// Until the NAS subsystem adds its operations it behaves as the file-system application. Thread rules
// as IdxFSApp.
#pragma once

#include "core/IdxFSApp.h"

namespace I2 {

class IdxNASApp : public IdxFSApp {
public:
    IdxNASApp();
    ~IdxNASApp() override;
    char getDelimiter() override { return '/'; }
    bool getIsCaseSensitive() override { return true; }
    // This family has no retention routine: a pruning request is answered with success.
    KeskError InitiateRetentionRoutine(Indexing::IdxPruningRequestMsg*) override { return KeskError(); }
};

}  // namespace I2
