#include "DynamicLibrary.h"

#include <windows.h>

#include <string>

#include "TextConversion.h"

namespace platform {

bool DynamicLibrary::Load(const char *fileName) {
    if (m_handle == nullptr) {
        // The wide loader, so that a name outside the ANSI code page still finds its file.
        const std::wstring wideName = NarrowToWide(fileName);
        m_handle = reinterpret_cast<void *>(LoadLibraryW(wideName.c_str()));
    }
    return m_handle != nullptr;
}

void *DynamicLibrary::Symbol(const char *name) const {
    if (m_handle == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(m_handle), name));
}

void DynamicLibrary::Close() {
    if (m_handle != nullptr) {
        FreeLibrary(static_cast<HMODULE>(m_handle));
        m_handle = nullptr;
    }
}

}  // namespace platform
