// AppTypeTable is the factory's table: the application class that answers each application-type
// number (the agent that backed the data up). Core knows no subsystem's classes: each subsystem
// that holds application classes registers its numbers, once, in the library's registration
// (library/SubsystemRegistration.h) before any application is made.
// Threads: Register and Make may run on any thread (one lock); the application made is the
// caller's, deleted through its virtual destructor.
#pragma once

#include <cstring>
#include <new>

namespace I2 {

class IdxCTreeApp;

class AppTypeTable {
public:
    using Maker = IdxCTreeApp* (*)();

    // Registers make for appType. No number belongs to two classes: a number registered again
    // keeps its first class.
    static void Register(unsigned long appType, Maker make);

    // The application of appType, with its application type set; null for a number no subsystem
    // registered (no log line, no error: the callers report it).
    static IdxCTreeApp* Make(unsigned long appType);

    // Makers. Every application but the NAS one is built on zero-filled memory, so a member that
    // no constructor sets starts at zero; the object is freed by the ordinary delete of its class.
    template <class App>
    static IdxCTreeApp* MakeZeroFilled() {
        void* memory = ::operator new(sizeof(App));
        std::memset(memory, 0, sizeof(App));
        try {
            return new (memory) App();
        } catch (...) {
            ::operator delete(memory);
            throw;
        }
    }
    template <class App>
    static IdxCTreeApp* MakePlain() {
        return new App();
    }
};

}  // namespace I2
