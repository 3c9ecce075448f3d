# Our fixes to JUCE are patch files (juce-patches/*.patch, listed in the README's build notes).
# At configure time Debian's installed JUCE modules are copied into the build tree, the files the
# patches touch are checked against juce-patches/originals.sha256, and the patches are applied;
# JUCE's CMake package is then loaded from a copy that points at the patched modules. The
# installed JUCE is never modified, and any JUCE other than the one the patches were made
# against stops the configuration here, naming the file.
#
# Sets JUCE_DIR for the find_package(JUCE) that follows.

# JUCE_DIR names the installed package on the first run; afterwards find_package caches the
# patched copy under that name, so the installed one is remembered separately.
if(NOT KRV_JUCE_INSTALLED_DIR)
    if(JUCE_DIR AND NOT JUCE_DIR MATCHES "/juce-patched/cmake$")
        set(krv_dir "${JUCE_DIR}")
    else()
        set(krv_dir "/usr/lib/x86_64-linux-gnu/cmake/JUCE-7.0.5")
    endif()
    set(KRV_JUCE_INSTALLED_DIR "${krv_dir}" CACHE PATH "Debian's JUCE CMake package, which juce-patches/ patch a copy of")
endif()
set(krv_juce_installed_config "${KRV_JUCE_INSTALLED_DIR}/JUCEConfig.cmake")
if(NOT EXISTS "${krv_juce_installed_config}")
    message(FATAL_ERROR "JUCE's CMake package was not found at '${KRV_JUCE_INSTALLED_DIR}' (install "
                        "juce-modules-source with scripts/deps.sh, or pass -DKRV_JUCE_INSTALLED_DIR=...)")
endif()
file(READ "${krv_juce_installed_config}" krv_juce_config)
if(NOT krv_juce_config MATCHES "set\\(JUCE_MODULES_DIR \"([^\"]+)\"")
    message(FATAL_ERROR "${krv_juce_installed_config} does not name its modules folder: not the JUCE "
                        "the patches in juce-patches/ were made for")
endif()
set(krv_juce_modules "${CMAKE_MATCH_1}")

find_program(KRV_PATCH patch REQUIRED)
file(GLOB krv_juce_patch_files CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/juce-patches/*.patch")
list(SORT krv_juce_patch_files)
set(krv_juce_sums "${CMAKE_CURRENT_SOURCE_DIR}/juce-patches/originals.sha256")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${krv_juce_sums}")

# Every run, before anything is copied: each file a patch touches must be the one it was made from
# (a JUCE update that kept the version number is caught here too).
file(STRINGS "${krv_juce_sums}" krv_sum_lines REGEX "^[0-9a-f]+  ")
foreach(line IN LISTS krv_sum_lines)
    string(REGEX MATCH "^([0-9a-f]+)  (.+)$" _ "${line}")
    set(expected "${CMAKE_MATCH_1}")
    set(file "${krv_juce_modules}/${CMAKE_MATCH_2}")
    if(NOT EXISTS "${file}")
        message(FATAL_ERROR "JUCE has no ${CMAKE_MATCH_2}: the patches in juce-patches/ do not fit this JUCE")
    endif()
    file(SHA256 "${file}" actual)
    if(NOT actual STREQUAL expected)
        message(FATAL_ERROR "${file} is not the JUCE 7.0.5 file juce-patches/ was made from "
                            "(sha256 ${actual}): port the patches to this JUCE and update "
                            "juce-patches/originals.sha256")
    endif()
endforeach()

# The copy is redone only when the patches, the checksums or the installed JUCE change.
set(krv_juce_key "${krv_juce_installed_config}")
foreach(f IN LISTS krv_juce_patch_files krv_juce_sums krv_juce_installed_config)
    file(SHA256 "${f}" krv_sum)
    string(APPEND krv_juce_key ";${krv_sum}")
endforeach()
string(SHA256 krv_juce_key "${krv_juce_key}")

set(krv_juce_patched "${CMAKE_BINARY_DIR}/juce-patched")
if(NOT EXISTS "${krv_juce_patched}/.complete" OR NOT krv_juce_key STREQUAL KRV_JUCE_PATCHED_KEY)
    message(STATUS "Patching a copy of JUCE's modules in ${krv_juce_patched}")

    file(REMOVE_RECURSE "${krv_juce_patched}")
    file(COPY "${krv_juce_modules}/" DESTINATION "${krv_juce_patched}/modules")
    foreach(p IN LISTS krv_juce_patch_files)
        execute_process(COMMAND "${KRV_PATCH}" -p1 --forward --batch --no-backup-if-mismatch -r - -i "${p}"
                        WORKING_DIRECTORY "${krv_juce_patched}/modules"
                        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
        if(rc)
            message(FATAL_ERROR "${p} does not apply to JUCE's modules:\n${out}")
        endif()
    endforeach()

    # JUCE's package, pointed at the patched modules; its other files stay where they are.
    file(MAKE_DIRECTORY "${krv_juce_patched}/cmake")
    string(REPLACE "${krv_juce_modules}" "${krv_juce_patched}/modules" krv_juce_config "${krv_juce_config}")
    string(REPLACE "\${CMAKE_CURRENT_LIST_DIR}" "${KRV_JUCE_INSTALLED_DIR}" krv_juce_config "${krv_juce_config}")
    file(WRITE "${krv_juce_patched}/cmake/JUCEConfig.cmake" "${krv_juce_config}")
    file(COPY "${KRV_JUCE_INSTALLED_DIR}/JUCEConfigVersion.cmake" DESTINATION "${krv_juce_patched}/cmake")
    file(TOUCH "${krv_juce_patched}/.complete")
    set(KRV_JUCE_PATCHED_KEY "${krv_juce_key}" CACHE INTERNAL "")
endif()

set(JUCE_DIR "${krv_juce_patched}/cmake")
