#include "base/LoadedLibrary.h"

#include <dlfcn.h>

namespace I2::Utils {

namespace {

std::string LastDlError(const char* fallback) {
    const char* text = ::dlerror();
    return text != nullptr ? text : fallback;
}

}  // namespace

LoadedLibrary::LoadedLibrary(const char* soname) {
    m_handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) m_error = LastDlError("cannot open the library");
}

void* LoadedLibrary::Symbol(const char* name) {
    if (m_handle == nullptr) return nullptr;
    (void)::dlerror();  // an earlier failure's text must not pass for this one's
    void* symbol = ::dlsym(m_handle, name);
    if (symbol == nullptr) m_error = LastDlError("missing symbol") + std::string(" [") + name + "]";
    return symbol;
}

}  // namespace I2::Utils
