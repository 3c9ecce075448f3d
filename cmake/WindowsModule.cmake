# Windows-only parts of the build: the libraries Debian's JUCE and krv-render expect from the
# system, a self-contained module and krv-render (no MinGW runtime DLLs beside them), and the
# module's version resource.
# Included from the root CMakeLists.txt after krv_limiter and its format targets exist.
#
# Cross build: scripts/win64-build.sh (toolchain cmake/mingw-w64-x86_64.cmake; the libraries
# come from scripts/win64-deps.sh through KRV_WIN64_DEPS_PREFIX).

enable_language(RC)

# ---------------------------------------------------------------------------------------------
# zlib, libpng, libjpeg and libFLAC. Debian's JUCE compiles its image, zip and FLAC code against
# system headers; for Windows those are MinGW's zlib and our static cross builds of the others.
# krv-render adds libebur128.
set(KRV_WIN64_DEPS_PREFIX "${KRV_WIN64_DEPS_PREFIX}" CACHE PATH
    "Prefix holding the cross-built libpng, libjpeg-turbo, libFLAC and libebur128 (from scripts/win64-deps.sh)")

# A new prefix (new package versions) must not keep finding the previous prefix's files.
if(NOT "${KRV_WIN64_DEPS_PREFIX}" STREQUAL "${KRV_WIN64_DEPS_PREFIX_FOUND}")
    unset(KRV_WIN_ZLIB CACHE)
    unset(KRV_WIN_PNG CACHE)
    unset(KRV_WIN_JPEG CACHE)
    unset(KRV_WIN_PNG_INCLUDE CACHE)
    unset(KRV_WIN_JPEG_INCLUDE CACHE)
    unset(KRV_WIN_FLAC CACHE)
    unset(KRV_WIN_FLAC_INCLUDE CACHE)
    unset(KRV_WIN_EBUR128 CACHE)
    unset(KRV_WIN_EBUR128_INCLUDE CACHE)
    set(KRV_WIN64_DEPS_PREFIX_FOUND "${KRV_WIN64_DEPS_PREFIX}" CACHE INTERNAL "")
endif()

# Static archives only: an import library would make the module depend on a DLL beside it.
set(krv_saved_suffixes ${CMAKE_FIND_LIBRARY_SUFFIXES})
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
find_library(KRV_WIN_ZLIB NAMES z)
find_library(KRV_WIN_PNG NAMES png16)
find_library(KRV_WIN_JPEG NAMES jpeg)
find_library(KRV_WIN_FLAC NAMES FLAC)
find_library(KRV_WIN_EBUR128 NAMES ebur128)
set(CMAKE_FIND_LIBRARY_SUFFIXES ${krv_saved_suffixes})
find_path(KRV_WIN_PNG_INCLUDE png.h)
find_path(KRV_WIN_JPEG_INCLUDE jpeglib.h)
find_path(KRV_WIN_FLAC_INCLUDE FLAC/stream_decoder.h)
find_path(KRV_WIN_EBUR128_INCLUDE ebur128.h)
foreach(var KRV_WIN_ZLIB KRV_WIN_PNG KRV_WIN_JPEG KRV_WIN_PNG_INCLUDE KRV_WIN_JPEG_INCLUDE
            KRV_WIN_FLAC KRV_WIN_FLAC_INCLUDE KRV_WIN_EBUR128 KRV_WIN_EBUR128_INCLUDE)
    if(NOT ${var})
        message(FATAL_ERROR "${var} not found (KRV_WIN64_DEPS_PREFIX='${KRV_WIN64_DEPS_PREFIX}'). "
                            "Build with scripts/win64-build.sh, or pass the path that "
                            "scripts/win64-deps.sh prints as -DKRV_WIN64_DEPS_PREFIX=...")
    endif()
endforeach()
# JUCE includes jpeglib.h with JPEG_INTERNALS, which needs the private jpegint.h as well.
if(NOT EXISTS "${KRV_WIN_JPEG_INCLUDE}/jpegint.h")
    message(FATAL_ERROR "${KRV_WIN_JPEG_INCLUDE} lacks jpegint.h; "
                        "prepare the libraries with scripts/win64-deps.sh")
endif()

add_library(krv_win_image_libs INTERFACE)
target_include_directories(krv_win_image_libs SYSTEM INTERFACE
    "${KRV_WIN_PNG_INCLUDE}" "${KRV_WIN_JPEG_INCLUDE}")
# libpng needs zlib, so zlib comes last.
target_link_libraries(krv_win_image_libs INTERFACE "${KRV_WIN_PNG}" "${KRV_WIN_JPEG}" "${KRV_WIN_ZLIB}")
target_link_libraries(krv_limiter PUBLIC krv_win_image_libs)

# The static libFLAC: its headers declare DLL imports unless told otherwise.
add_library(krv_win_flac INTERFACE)
target_include_directories(krv_win_flac SYSTEM INTERFACE "${KRV_WIN_FLAC_INCLUDE}")
target_compile_definitions(krv_win_flac INTERFACE FLAC__NO_DLL)
target_link_libraries(krv_win_flac INTERFACE "${KRV_WIN_FLAC}")
target_link_libraries(krv_limiter PUBLIC krv_win_flac)

# For krv-render (tools/CMakeLists.txt).
add_library(krv_win_ebur128 INTERFACE)
target_include_directories(krv_win_ebur128 SYSTEM INTERFACE "${KRV_WIN_EBUR128_INCLUDE}")
target_link_libraries(krv_win_ebur128 INTERFACE "${KRV_WIN_EBUR128}")

# Link the C and C++ runtimes and winpthread into the binary itself, and strip it: a host loads
# the module from its own folder, and a program is copied about on its own, where no MinGW DLL
# would be found.
function(krv_make_self_contained target)
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++
                                          $<$<NOT:$<CONFIG:Debug>>:-s>)
endfunction()

# ---------------------------------------------------------------------------------------------
# Version resource. JUCE 7.0.5 generates one for app targets only; the VST3 module gets the same
# juceaide-made file, completed with what juceaide leaves out (numeric product version, file type
# and OS), so that Explorer and hosts show the plug-in's identity.
function(krv_add_version_resource source_target dest_target)
    get_target_property(generated_dir ${source_target} JUCE_GENERATED_SOURCES_DIRECTORY)
    set(raw_rc "${generated_dir}/${dest_target}_juceaide.rc")
    set(final_rc "${generated_dir}/${dest_target}_version.rc")
    get_target_property(info_file ${source_target} JUCE_INFO_FILE)
    add_custom_command(OUTPUT "${final_rc}"
        BYPRODUCTS "${raw_rc}"
        COMMAND juce::juceaide rcfile "${info_file}" "${raw_rc}"
        COMMAND "${CMAKE_COMMAND}" -Din=${raw_rc} -Dout=${final_rc}
                -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/WindowsVersionResource.cmake"
        DEPENDS "${info_file}" "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/WindowsVersionResource.cmake"
        VERBATIM)
    target_sources(${dest_target} PRIVATE "${final_rc}")
endfunction()

if(TARGET krv_limiter_VST3)
    krv_make_self_contained(krv_limiter_VST3)
    krv_add_version_resource(krv_limiter krv_limiter_VST3)
endif()

# ---------------------------------------------------------------------------------------------
# The VST3 host test, the same target as on Linux, cross-built so that wine can load the Windows
# module with it. The root list adds tests/ only for native builds, so it is added from here.
option(KRV_WIN64_HOST_TEST "Build the VST3 host test for Windows" ON)
if(KRV_WIN64_HOST_TEST AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/tests/host/CMakeLists.txt")
    add_subdirectory(tests/host)
    # The host compiles its own JUCE modules, so it needs the same Windows settings as the module.
    target_compile_definitions(krv_host_test PRIVATE
        JUCE_USE_DIRECTWRITE=0
        JUCE_USE_WIN_WEBVIEW2=0
        JUCE_ASIO=0
        JUCE_REPORT_APP_USAGE=0)
    target_link_libraries(krv_host_test PRIVATE krv_win_image_libs)
    krv_make_self_contained(krv_host_test)
endif()
