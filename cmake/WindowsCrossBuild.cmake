# What the MinGW cross build (cmake/toolchain-mingw64.cmake) needs beyond the toolchain:
# the test framework built from source, Boost's headers without the host's include tree, and
# the directories where the programs find their DLLs under Wine. Included by the top-level
# CMakeLists.txt before any subdirectory, in that build only.

# The benchmark and fuzz harnesses need host-only libraries.
foreach(option ZTDESFIRE_BENCH ZTDESFIRE_FUZZ ZTDESFIRE_SANITIZE ZTDESFIRE_TSAN)
    if(${option})
        message(STATUS "${option} is not available in the Windows cross build; turned off")
        set(${option} OFF CACHE BOOL "" FORCE)
    endif()
endforeach()

# find_package() reads a config file from this directory before any other search (CMake
# 3.24 and later), which lets the packages below satisfy the subdirectories' unchanged
# find_package() calls.
set(ZT_REDIRECTS ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR})

function(zt_redirect_package name version)
    string(TOLOWER ${name} lower)
    file(WRITE ${ZT_REDIRECTS}/${lower}-config.cmake
         "# Provided by cmake/WindowsCrossBuild.cmake\nset(${name}_FOUND TRUE)\n")
    file(WRITE ${ZT_REDIRECTS}/${lower}-config-version.cmake
         "set(PACKAGE_VERSION ${version})\n"
         "if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)\n"
         "    set(PACKAGE_VERSION_COMPATIBLE FALSE)\n"
         "else()\n"
         "    set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
         "    if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)\n"
         "        set(PACKAGE_VERSION_EXACT TRUE)\n"
         "    endif()\n"
         "endif()\n")
endfunction()

# Boost is used for headers only, and those are the same for every target. The host's copy is
# reached through a directory of its own, so that /usr/include, whose C library headers would
# clash with MinGW's, never lands on the include path.
find_path(ZT_HOST_BOOST_INCLUDE boost/version.hpp
          PATHS /usr/include /usr/local/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT ZT_HOST_BOOST_INCLUDE)
    message(FATAL_ERROR "Boost headers not found on the build host (apt-get install libboost-dev)")
endif()
file(STRINGS ${ZT_HOST_BOOST_INCLUDE}/boost/version.hpp ZT_BOOST_VERSION_LINE
     REGEX "^#define BOOST_VERSION [0-9]+")
string(REGEX REPLACE ".* ([0-9]+)$" "\\1" ZT_BOOST_VERSION_NUMBER "${ZT_BOOST_VERSION_LINE}")
math(EXPR ZT_BOOST_MAJOR "${ZT_BOOST_VERSION_NUMBER} / 100000")
math(EXPR ZT_BOOST_MINOR "${ZT_BOOST_VERSION_NUMBER} / 100 % 1000")
math(EXPR ZT_BOOST_PATCH "${ZT_BOOST_VERSION_NUMBER} % 100")
set(ZT_BOOST_HEADERS ${CMAKE_BINARY_DIR}/host-boost/include)
file(MAKE_DIRECTORY ${ZT_BOOST_HEADERS})
file(CREATE_LINK ${ZT_HOST_BOOST_INCLUDE}/boost ${ZT_BOOST_HEADERS}/boost SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ZT_BOOST_HEADERS})
zt_redirect_package(Boost ${ZT_BOOST_MAJOR}.${ZT_BOOST_MINOR}.${ZT_BOOST_PATCH})
# On the build host Boost sits in the compiler's default search path, where every target sees
# it whether it links Boost::headers or not; the cross build offers it the same way.
include_directories(SYSTEM ${ZT_BOOST_HEADERS})

# Debian ships GoogleTest as sources only for MinGW; built here, static, with the tests.
if(ZTDESFIRE_TESTS)
    set(ZT_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
    if(NOT EXISTS ${ZT_GOOGLETEST_SOURCE}/CMakeLists.txt)
        message(FATAL_ERROR "GoogleTest sources not found in ${ZT_GOOGLETEST_SOURCE} (apt-get install googletest)")
    endif()
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(ZT_SAVED_BUILD_SHARED_LIBS ${BUILD_SHARED_LIBS})
    set(BUILD_SHARED_LIBS OFF)
    add_subdirectory(${ZT_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    set(BUILD_SHARED_LIBS ${ZT_SAVED_BUILD_SHARED_LIBS})
    file(STRINGS ${ZT_GOOGLETEST_SOURCE}/CMakeLists.txt ZT_GTEST_VERSION_LINE
         REGEX "GOOGLETEST_VERSION [0-9.]+")
    string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" ZT_GTEST_VERSION "${ZT_GTEST_VERSION_LINE}")
    zt_redirect_package(GTest ${ZT_GTEST_VERSION})
endif()

# Under Wine the programs find the build's own DLLs through these directories; the wrapper
# hands them to the loader (see cmake/wine-run). The MinGW tree is left out on purpose: its
# runtime is linked statically and its crypto DLLs are copied beside ours (cipher/), and a run
# under Wine shows that nothing else is needed.
set(ZT_WINE_DLL_DIRS ${CMAKE_BINARY_DIR}/cipher ${CMAKE_BINARY_DIR}/card)
set(ZT_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(ZT_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/wine-run --prefix ${ZT_WINE_PREFIX})
foreach(dir ${ZT_WINE_DLL_DIRS})
    list(APPEND ZT_WINE_RUN --dll-dir ${dir})
endforeach()
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZT_WINE_RUN})

# The same command for running a program by hand:  build-win64/run-under-wine demo.exe ...
list(JOIN ZT_WINE_RUN "\" \"" ZT_WINE_RUN_QUOTED)
file(WRITE ${CMAKE_BINARY_DIR}/run-under-wine
     "#!/bin/sh\n# Written by cmake/WindowsCrossBuild.cmake\nexec \"${ZT_WINE_RUN_QUOTED}\" \"$@\"\n")
file(CHMOD ${CMAKE_BINARY_DIR}/run-under-wine
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
