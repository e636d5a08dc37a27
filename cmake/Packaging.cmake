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
