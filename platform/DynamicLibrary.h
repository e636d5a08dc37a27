// Loading a shared library at run time by its bare file name, looking up entry points by name,
// and releasing it again. On Linux the loader's usual search finds it; on Windows only the safe
// directories are searched: the program's, the system directory and those the host added
// (never the current directory or PATH).
#ifndef ZT_PLATFORM_DYNAMIC_LIBRARY_H
#define ZT_PLATFORM_DYNAMIC_LIBRARY_H

namespace platform {

class DynamicLibrary {
  public:
    DynamicLibrary() = default;
    DynamicLibrary(const DynamicLibrary &) = delete;
    DynamicLibrary &operator=(const DynamicLibrary &) = delete;
    ~DynamicLibrary() { Close(); }

    // true when the library was found and loaded. A library already loaded stays loaded.
    bool Load(const char *fileName);
    // The entry point's address, or null when the library is not loaded or lacks the name.
    void *Symbol(const char *name) const;
    // Releases the library (a no-op when none is loaded).
    void Close();
    bool IsLoaded() const { return m_handle != nullptr; }

  private:
    void *m_handle = nullptr;
};

}  // namespace platform

#endif
