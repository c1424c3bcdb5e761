// The launch of a fan-out's prepared workers: each worker's parameter (its own request and the
// response stream into the shared handler) is handed to a pool under its lane key, or run at once
// on the calling thread when the browse itself runs inline (the index client's own road). A worker
// the pool refuses ends at once as a failed worker, so that the shared handler's count of ended
// workers still completes and the requester gets its one answer.
//
// Ownership: the launch takes every parameter. From the first worker handed out, the workers own
// the shared handler: the last of them may free it before the launch returns, so the caller
// touches nothing of the handler once it called this, and must not hold the handler's lock (a
// worker run inline or refused answers into the handler on the calling thread).
#pragma once

#include <memory>
#include <vector>

namespace I2 {

struct BrowseReqStaticParam_t;

// The prepared workers of one fan-out (or of one pass of it), in the order they are launched.
using FanOutWorkers = std::vector<std::unique_ptr<BrowseReqStaticParam_t>>;

// Where a fan-out's workers run: the database pool (a component of the database the request
// names), or the non-database pool (a worker that routes its request to another index database).
enum class FanOutPool { kDatabase, kNonDatabase };

// Launches every worker of workers (left empty) on pool. Returns whether any was handed out: the
// shared handler is then the workers'.
bool LaunchFanOutWorkers(FanOutWorkers& workers, FanOutPool pool);

}  // namespace I2
