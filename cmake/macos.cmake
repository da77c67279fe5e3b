# Cross build of the modules for macOS (arm64 or x86-64) on Linux. zig's clang compiles, with
# Apple's libc headers and its own libc++; Debian's ld64.lld links each module as a bundle, with
# that libc++ linked in and every other symbol left to libSystem or to the interpreter. Given
# on the command line (the macos session of noxfile.py finds them):
#   ZAQ_MACOS_ARCH       arm64 or x86_64
#   ZAQ_MACOS_VERSION    the oldest macOS release to run on, e.g. 11.0
#   ZAQ_MACOS_CXX        a command running `zig c++ -target <arch>-macos.<version>`
#   ZAQ_MACOS_RUNTIME    zig's libc++.a and libc++abi.a built for that target
#   ZAQ_MACOS_LIBSYSTEM  a folder with a libSystem.tbd that ld64.lld reads
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${ZAQ_MACOS_ARCH})
set(CMAKE_CXX_COMPILER ${ZAQ_MACOS_CXX})
set(CMAKE_LINKER ld64.lld-14)
# zig picks the architecture and the SDK itself; CMake must not add -arch or -isysroot.
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
# zig's bitcode would not be read by an older lld: no link-time optimisation.
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION OFF)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
    ZAQ_MACOS_ARCH ZAQ_MACOS_VERSION ZAQ_MACOS_CXX ZAQ_MACOS_RUNTIME ZAQ_MACOS_LIBSYSTEM)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# This file is read again after CMake's own rules for Darwin, to link modules with ld64.lld
# itself, which takes the linker options (LINKER:) as they are.
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX ${CMAKE_CURRENT_LIST_FILE})
if(DEFINED CMAKE_CXX_CREATE_SHARED_MODULE)
  set(CMAKE_CXX_LINKER_WRAPPER_FLAG "")
  set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS -bundle)
  list(JOIN ZAQ_MACOS_RUNTIME " " runtime)
  set(CMAKE_CXX_CREATE_SHARED_MODULE
      "<CMAKE_LINKER> -arch ${ZAQ_MACOS_ARCH} -platform_version macos ${ZAQ_MACOS_VERSION} ${ZAQ_MACOS_VERSION} \
<LINK_FLAGS> -o <TARGET> <OBJECTS> <LINK_LIBRARIES> ${runtime} -L${ZAQ_MACOS_LIBSYSTEM} -lSystem")
endif()
