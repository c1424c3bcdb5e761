// IdxDBApp is the table-view application of database agents: paths use the slash and compare with
// regard to case. The factory makes only its derived classes. It plays and answers as the
// file-system application. No members of its own; thread rules as IdxFSApp.
#pragma once

#include "core/IdxFSApp.h"

namespace I2 {

class IdxDBApp : public IdxFSApp {
public:
    IdxDBApp();
    ~IdxDBApp() override;
    char getDelimiter() override { return '/'; }
    bool getIsCaseSensitive() override { return true; }
    // This family has no retention routine: a pruning request is answered with success.
    KeskError InitiateRetentionRoutine(Indexing::IdxPruningRequestMsg*) override { return KeskError(); }
};

}  // namespace I2
