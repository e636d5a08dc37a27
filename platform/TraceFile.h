// The file the wire trace goes to: opened for appending by the library itself (never through
// a shell), created readable by its owner alone, and never followed through a symbolic link.
#ifndef ZT_PLATFORM_TRACE_FILE_H
#define ZT_PLATFORM_TRACE_FILE_H

#include <cstdio>

namespace platform {

// Opens path for appending, or null when it cannot be opened so; *error (never null) then
// holds the system's errno value for why.
std::FILE *OpenTraceFile(const char *path, int *error);

}  // namespace platform

#endif
