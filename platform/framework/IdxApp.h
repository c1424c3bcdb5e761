// IdxApp is the host's base class of an index application: the host holds every application
// object through it and calls its message handlers, which the application classes declare and
// implement. The base itself holds nothing.
#pragma once

namespace I2 {

class IdxApp {
public:
    IdxApp() = default;
    virtual ~IdxApp();

    IdxApp(const IdxApp&) = delete;
    IdxApp& operator=(const IdxApp&) = delete;
};

}  // namespace I2
