// LoadedLibrary opens a shared library by its soname when first asked, not at process start.
// The archiver and the internet gateway are the only users of libarchive and libcurl, and those two
// bring some forty libraries between them: linked directly, every run of the host (a one-page read
// included) paid for loading and relocating them before main. The library stays loaded for the
// life of the process (they keep global state); the object only records the handle.
// Thread rules: one thread opens it and resolves what it needs (the initialiser of a function-local
// static, which C++ runs once); the functions resolved may then be called from any thread.
#pragma once

#include <string>

namespace I2::Utils {

class LoadedLibrary {
public:
    // Opens soname with every symbol bound now; on failure Error() says why.
    explicit LoadedLibrary(const char* soname);
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool IsLoaded() const { return m_handle != nullptr; }
    const std::string& Error() const { return m_error; }

    // Points function at the library's symbol name; false (and Error() set) when the library is
    // not loaded or lacks it. Function is the symbol's own type, taken from the library's header.
    template <typename Function>
    bool Resolve(const char* name, Function*& function) {
        function = reinterpret_cast<Function*>(Symbol(name));
        return function != nullptr;
    }

private:
    void* Symbol(const char* name);

    void* m_handle = nullptr;
    std::string m_error;
};

}  // namespace I2::Utils
