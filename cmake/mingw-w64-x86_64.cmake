# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 toolchain.
#
# The -posix compilers are used because JUCE relies on std::thread and std::mutex, which the
# -win32 thread model of MinGW's libstdc++ does not provide.
#
# KRV_WIN64_DEPS_PREFIX (cache variable or environment variable) names the folder where
# scripts/win64-deps.sh installed the cross-built libpng, libjpeg-turbo, libFLAC and libebur128.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KRV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KRV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KRV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KRV_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KRV_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KRV_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_STRIP ${KRV_MINGW_TRIPLE}-strip CACHE FILEPATH "")

if(NOT KRV_WIN64_DEPS_PREFIX AND DEFINED ENV{KRV_WIN64_DEPS_PREFIX})
    set(KRV_WIN64_DEPS_PREFIX "$ENV{KRV_WIN64_DEPS_PREFIX}")
endif()
# try_compile projects re-read this file without the parent's cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KRV_WIN64_DEPS_PREFIX)

# Only the MinGW sysroot and our own cross-built libraries may satisfy a find_*: a library of
# the build machine found by accident would link, or fail, far from the cause.
set(CMAKE_FIND_ROOT_PATH /usr/${KRV_MINGW_TRIPLE})
if(KRV_WIN64_DEPS_PREFIX)
    list(APPEND CMAKE_FIND_ROOT_PATH "${KRV_WIN64_DEPS_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's JUCE lives outside the sysroot, so a cross build does not search it by itself.
# Its juceaide is a build-machine program and runs at build time as it is.
if(NOT JUCE_DIR AND EXISTS "/usr/lib/x86_64-linux-gnu/cmake/JUCE-7.0.5")
    set(JUCE_DIR "/usr/lib/x86_64-linux-gnu/cmake/JUCE-7.0.5" CACHE PATH "Debian's JUCE CMake package")
endif()

