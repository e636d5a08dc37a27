#include "DynamicLibrary.h"

#include <windows.h>

#include <string>

#include "TextConversion.h"

namespace platform {

bool DynamicLibrary::Load(const char *fileName) {
    if (m_handle == nullptr) {
        // The wide loader, so that a name outside the ANSI code page still finds its file.
        // Only the safe directories are searched: the program's own, the system directory
        // and those the host added (AddDllDirectory, SetDllDirectory). The default order
        // would also take the current directory and PATH, so that a DLL of the same name
        // planted in either would be loaded, and run, when no driver is installed.
        const std::wstring wideName = NarrowToWide(fileName);
        m_handle = reinterpret_cast<void *>(
            LoadLibraryExW(wideName.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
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
