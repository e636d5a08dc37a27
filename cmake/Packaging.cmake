# Installation: the public headers, libztdesfire with the DES library it loads, the example
# host, a CMake package (find_package(ztdesfire) gives ztdesfire::ztdesfire) and a pkg-config
# file. Included once from the top-level CMakeLists.txt, after every target exists.
include(CMakePackageConfigHelpers)

set(ZT_PACKAGE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ztdesfire)
set(ZT_PACKAGE_EXPORT ztdesfireTargets)

# The DES library is found next to libztdesfire wherever the package was installed, with no
# loader setting on the host's side.
if(APPLE)
    set_target_properties(ztdesfire PROPERTIES INSTALL_RPATH "@loader_path")
elseif(UNIX)
    set_target_properties(ztdesfire PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

# libztdesfire's one link dependency goes into the export set with it: the loader needs the
# file, and a host's linker needs to know where it is to check libztdesfire's references. Its
# header is not installed (hosts never call it), so its include directory stays in the build.
get_target_property(ZT_DES_INCLUDES AnsiCDesLib_I1 INTERFACE_INCLUDE_DIRECTORIES)
if(ZT_DES_INCLUDES)
    set_target_properties(AnsiCDesLib_I1 PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "$<BUILD_INTERFACE:${ZT_DES_INCLUDES}>")
endif()
install(TARGETS ztdesfire AnsiCDesLib_I1
    EXPORT ${ZT_PACKAGE_EXPORT}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES
    ${PROJECT_SOURCE_DIR}/include/ZTDESFireProtocol.h
    ${PROJECT_SOURCE_DIR}/include/ZTHostStrings.h
    ${PROJECT_SOURCE_DIR}/include/ztdesfire.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The licence (MIT), with the documentation, and named in both package files.
set(ZT_LICENSE MIT)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT ${ZT_PACKAGE_EXPORT}
    NAMESPACE ztdesfire::
    DESTINATION ${ZT_PACKAGE_CMAKE_DIR})

set(ZT_PACKAGE_CONFIG_IN ${PROJECT_BINARY_DIR}/packaging/ztdesfireConfig.cmake.in)
file(WRITE ${ZT_PACKAGE_CONFIG_IN} [=[
# ztdesfire @PROJECT_VERSION@, under the @ZT_LICENSE@ licence (see LICENSE in the documentation
# directory of the installation).
@PACKAGE_INIT@

set(ztdesfire_LICENSE "@ZT_LICENSE@")

include("${CMAKE_CURRENT_LIST_DIR}/@ZT_PACKAGE_EXPORT@.cmake")
check_required_components(ztdesfire)
]=])
configure_package_config_file(${ZT_PACKAGE_CONFIG_IN}
    ${PROJECT_BINARY_DIR}/packaging/ztdesfireConfig.cmake
    INSTALL_DESTINATION ${ZT_PACKAGE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/ztdesfireConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/packaging/ztdesfireConfig.cmake
    ${PROJECT_BINARY_DIR}/packaging/ztdesfireConfigVersion.cmake
    DESTINATION ${ZT_PACKAGE_CMAKE_DIR})

# pkg-config: the paths are relative to the file's own place, so the installed tree can move.
file(RELATIVE_PATH ZT_PC_TO_PREFIX
    ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ZT_PC_TO_PREFIX "${ZT_PC_TO_PREFIX}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/ztdesfire.pc @ONLY CONTENT [=[
prefix=${pcfiledir}/@ZT_PC_TO_PREFIX@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: ztdesfire
Description: Programs MIFARE DESFire cards through a USB card encoder
Version: @PROJECT_VERSION@
License: @ZT_LICENSE@
Cflags: -I${includedir}
Libs: -L${libdir} -lztdesfire
Libs.private: -lAnsiCDesLib_I1
]=])
install(FILES ${PROJECT_BINARY_DIR}/packaging/ztdesfire.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The simulated driver, an optional component ("simulator") in a directory of its own: never
# on the loader's default path, so it cannot shadow a real encoder's driver. A host is pointed
# at it with LD_LIBRARY_PATH set to that directory (on Windows, which never searches PATH for
# it, with a copy beside the program or AddDllDirectory); see docs/simulator.md.
set(ZTDESFIRE_SIM_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/ztdesfire/simulator CACHE STRING
    "Where the simulated driver is installed, relative to the prefix")
option(ZTDESFIRE_INSTALL_SIM "Install the simulated driver (component simulator)" ON)
# COMPONENT belongs to each artifact kind on its own: written once after the last kind it would
# name that kind alone. The import library of the Windows driver is for no one (hosts load the
# driver at run time): it goes into a component of its own that only a request by its name
# installs, so neither a whole install nor the simulator component holds it.
if(TARGET ftd2xx_sim AND ZTDESFIRE_INSTALL_SIM)
    install(TARGETS ftd2xx_sim
        LIBRARY DESTINATION ${ZTDESFIRE_SIM_INSTALL_DIR} COMPONENT simulator
        RUNTIME DESTINATION ${ZTDESFIRE_SIM_INSTALL_DIR} COMPONENT simulator
        ARCHIVE DESTINATION ${ZTDESFIRE_SIM_INSTALL_DIR} COMPONENT simulator_import
            EXCLUDE_FROM_ALL)
    # On Windows the driver's own crypto DLLs are looked for in its directory alone, never on
    # PATH: they go beside it, so that the component works installed on its own.
    if(WIN32 AND ZT_GCRYPT_DLL AND ZT_GPG_ERROR_DLL)
        install(FILES ${ZT_GCRYPT_DLL} ${ZT_GPG_ERROR_DLL}
            DESTINATION ${ZTDESFIRE_SIM_INSTALL_DIR}
            COMPONENT simulator)
    endif()
endif()

# The Python module, component "python": where the platform's Python looks for modules under
# this prefix (a directory on its own search path there, such as Debian's
# /usr/local/lib/python3.11/dist-packages), else the usual site-packages under the prefix,
# which PYTHONPATH then names. ZTDESFIRE_PYTHON_INSTALL_DIR overrides it.
option(ZTDESFIRE_INSTALL_PYTHON "Install the Python module (component python)" ON)
if(ZTDESFIRE_INSTALL_PYTHON AND NOT WIN32)
    if(NOT DEFINED ZTDESFIRE_PYTHON_INSTALL_DIR)
        # Debian's interpreter first, the one the tests use.
        find_program(ZT_INSTALL_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
        find_program(ZT_INSTALL_PYTHON3 NAMES python3)
        set(ZT_PYTHON_DIR_SCRIPT [=[
import sys, sysconfig
prefix = sys.argv[1].rstrip("/")
found = [p for p in sys.path if p.startswith(prefix + "/") and
         (p.endswith("site-packages") or p.endswith("dist-packages"))]
if found:
    print(found[0][len(prefix) + 1:], end="")
else:
    path = sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    print(path[len(prefix) + 1:], end="")
]=])
        set(ZT_PYTHON_RELATIVE "")
        if(ZT_INSTALL_PYTHON3)
            execute_process(COMMAND ${ZT_INSTALL_PYTHON3} -c "${ZT_PYTHON_DIR_SCRIPT}"
                                    ${CMAKE_INSTALL_PREFIX}
                            OUTPUT_VARIABLE ZT_PYTHON_RELATIVE RESULT_VARIABLE ZT_PYTHON_RESULT)
            if(NOT ZT_PYTHON_RESULT EQUAL 0)
                set(ZT_PYTHON_RELATIVE "")
            endif()
        endif()
        if(ZT_PYTHON_RELATIVE STREQUAL "")
            set(ZT_PYTHON_RELATIVE ${CMAKE_INSTALL_LIBDIR}/python3/site-packages)
        endif()
        set(ZTDESFIRE_PYTHON_INSTALL_DIR ${ZT_PYTHON_RELATIVE} CACHE STRING
            "Where the Python module is installed, relative to the prefix")
    endif()
    install(FILES ${PROJECT_SOURCE_DIR}/python/ztdesfire.py
        DESTINATION ${ZTDESFIRE_PYTHON_INSTALL_DIR}
        COMPONENT python)
endif()
