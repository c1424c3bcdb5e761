// Registers what the results subsystem serves with core: the session caches' keeper
// (core/SessionCaches.h), through which the browse dispatch holds a request's cache and the roads
// below reach its filters and restore vector, and the maker of a request's browse state with its
// result processors (core/BrowseOperations.h). Run once by the library's registration.
#pragma once

namespace I2 {

void RegisterResults();

}  // namespace I2
