#include "DynamicLibrary.h"

#include <dlfcn.h>

namespace platform {

bool DynamicLibrary::Load(const char *fileName) {
    if (m_handle == nullptr) {
        m_handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    }
    return m_handle != nullptr;
}

void *DynamicLibrary::Symbol(const char *name) const {
    return m_handle == nullptr ? nullptr : dlsym(m_handle, name);
}

void DynamicLibrary::Close() {
    if (m_handle != nullptr) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}

}  // namespace platform
