// A walk over rows (versions of a file-system view, extents of an extent view) is a stack of
// stages, each holding one rule: the quit check, one place per node, validity, the query's
// criteria, qualification. A row meets the stages in the order they were stacked; each either
// hands it on or refuses it, and the first refusal decides its fate. A row every stage hands on is
// admitted and visited. A stage that asks for it is told each row's fate afterwards (after an
// admitted row's visit), and may end the walk then: a quit looked at after a visit, progress told.
//
// Stages are small objects a road makes on its stack and a walk borrows; each belongs to one walk,
// on one thread, for as long as the walk lives.
#pragma once

#include "base/KeskError.h"

namespace I2 {

enum class WalkVerdict {
    kPass,        // handed on; past the last stage: admitted
    kPassedOver,  // refused: another version holds its place, it does not match, it may not be seen
    kInvalid,     // refused: the version filters hold it invalid
    kQuit,        // the walk ends with the quit error the stage put in the fate
};

// What became of one row: the verdict of the stage that refused it (kPass when admitted).
struct WalkFate {
    WalkVerdict verdict = WalkVerdict::kPass;
    // It passed the query's criteria (and every stage before them).
    bool matching = false;
    // The stage that refused it; null when admitted.
    const void* refusedBy = nullptr;
    KeskError quit;

    bool Admitted() const { return verdict == WalkVerdict::kPass; }
};

template <class View, class Row>
class WalkStage {
public:
    virtual ~WalkStage() = default;
    // What becomes of row at this stage: kPass hands it to the next one.
    virtual WalkVerdict Test(View* view, Row& row, WalkFate& fate) = 0;
    // The reason a walk's debug line gives for a row this stage refused; null: no line.
    virtual const char* WhyRefused() const { return nullptr; }
    // Whether the walk is to call After for every row.
    virtual bool LooksAfter() const { return false; }
    // Once the row's fate is known (and an admitted row is visited); a failure ends the walk.
    virtual KeskError After(Row& /*row*/, const WalkFate& /*fate*/) { return KeskError(); }
};

}  // namespace I2
