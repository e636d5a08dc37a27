// The crypto library as both gcrypt backends (the DES engine's and the card layer's ciphers)
// start and use it: one start for the process, whichever backend asks first.
#ifndef ZT_DES_GCRYPT_LIBRARY_H
#define ZT_DES_GCRYPT_LIBRARY_H

#include <gcrypt.h>

#include <cstddef>

namespace ztgcrypt {

// The first release with the switch that lets a cipher object keep a weak key.
constexpr const char kMinimumVersion[] = "1.9.0";
constexpr size_t kAllowWeakKeys = 1;

// The crypto library has to be started once before its first use. A host that uses it too
// has done that already and keeps its own settings; otherwise this library starts it, without
// secure memory, which it never asks for and which would only bring warnings.
inline bool LibraryReady() {
    static const bool ready = [] {
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            return true;
        }
        if (gcry_check_version(kMinimumVersion) == nullptr) {
            return false;
        }
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    return ready;
}

}  // namespace ztgcrypt

#endif
