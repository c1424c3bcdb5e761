// The library's registration: every subsystem registers what it serves with core (its application
// types with the factory's table, its operations with the browse dispatch, its workers with the
// request handlers, its steps with the roads below it), so that core and the lower subsystems
// never name the ones above them. The exported factory runs it before making any application;
// nothing relies on static initialisers surviving the link.
// Threads: RegisterSubsystems may be called from any thread, any number of times; the first call
// registers, and every call returns once registration is complete.
#pragma once

namespace I2 {

void RegisterSubsystems();

}  // namespace I2
