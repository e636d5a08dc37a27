// The file the wire trace goes to: opened for appending by the library itself (never through
// a shell), created readable by its owner alone, and never followed through a symbolic link.
#ifndef ZT_PLATFORM_TRACE_FILE_H
#define ZT_PLATFORM_TRACE_FILE_H

#include <cstdio>

namespace platform {

// Opens path for appending, or null when it cannot be opened so.
std::FILE *OpenTraceFile(const char *path);

}  // namespace platform

#endif
