// The application a request's worker makes to run its request on: the factory's
// (AppTypeTable), or, in tests, the one a maker set with SetAppMakerForTests gives, so that
// a test reaches a real road with an application whose steps it overrides. Every worker (browse,
// playback, pruning, live update, maintenance) makes its application here. Thread-safe: the
// maker is kept atomically; null means the factory.
#pragma once

namespace I2 {

class IdxCTreeApp;

typedef IdxCTreeApp* (*AppMaker)(unsigned long appType);

// The application for appType (owned by the caller); null when the type names none.
IdxCTreeApp* MakeWorkerApp(unsigned long appType);
void SetAppMakerForTests(AppMaker maker);

}  // namespace I2
