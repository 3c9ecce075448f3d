# Release packages, made by CPack from the install rules below (scripts/package.sh runs it):
#   Linux build:   DEB (component "deb", under /usr) and TGZ (component "portable", a flat folder
#                  with install.sh and uninstall.sh for the per-user plug-in folders);
#   Windows build: ZIP (components "vst3" and "app") and NSIS (component "app" under Program
#                  Files; the installer itself puts the VST3 bundle in the common VST3 folder).
# Which components go into which package, and the per-package names, are chosen at packaging
# time in packaging/CPackPerGenerator.cmake.in.
# Included from the root CMakeLists.txt after the plug-in and tool targets exist.

set(krv_package_name "KRV Limiter")
set(krv_file_stem "KRV-Limiter-${PROJECT_VERSION}")
set(krv_packaging_dir "${CMAKE_CURRENT_SOURCE_DIR}/packaging")

# JUCE records each format's artefact as a path that still holds generator expressions.
function(krv_artefact format out)
    set(${out} "$<GENEX_EVAL:$<TARGET_PROPERTY:krv_limiter_${format},JUCE_PLUGIN_ARTEFACT_FILE>>" PARENT_SCOPE)
endfunction()

# JUCE's bundles and the Standalone are installed as files, which `cpack` does not strip by
# itself the way it strips install(TARGETS): strip them after installing when asked to (as the
# packages always are). The flags are those Debian's own packaging uses.
function(krv_install_strip component)
    foreach(relative IN LISTS ARGN)
        install(CODE "
            if(CMAKE_INSTALL_DO_STRIP)
                execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
                                        --remove-section=.comment --remove-section=.note
                                        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${relative}\"
                                RESULT_VARIABLE krv_strip_result)
                if(krv_strip_result)
                    message(FATAL_ERROR \"strip failed on ${relative}\")
                endif()
            endif()" COMPONENT ${component})
    endforeach()
endfunction()

if(UNIX AND NOT APPLE AND NOT CMAKE_CROSSCOMPILING
   AND TARGET krv_limiter_VST3 AND TARGET krv_limiter_LV2 AND TARGET krv_limiter_Standalone
   AND TARGET krv-render)
    krv_artefact(VST3 krv_vst3_bundle)
    krv_artefact(LV2 krv_lv2_bundle)
    set(krv_vst3_module "KRV Limiter.vst3/Contents/x86_64-linux/KRV Limiter.so")
    set(krv_lv2_module "KRV Limiter.lv2/libKRV Limiter.so")

    # Manual pages and the changelog carry the project's version, and go in gzip'd without a
    # time stamp so that two builds of one version give the same package.
    set(krv_generated "${CMAKE_CURRENT_BINARY_DIR}/packaging")
    set(krv_gzipped "")
    foreach(doc krv-render.1 krv-limiter.1 changelog)
        if(EXISTS "${krv_packaging_dir}/linux/${doc}.in")
            configure_file("${krv_packaging_dir}/linux/${doc}.in" "${krv_generated}/${doc}" @ONLY)
        else()
            configure_file("${krv_packaging_dir}/linux/${doc}" "${krv_generated}/${doc}" @ONLY)
        endif()
        add_custom_command(OUTPUT "${krv_generated}/${doc}.gz"
            COMMAND gzip -9 -n -f -k "${krv_generated}/${doc}"
            DEPENDS "${krv_generated}/${doc}"
            VERBATIM)
        list(APPEND krv_gzipped "${krv_generated}/${doc}.gz")
    endforeach()
    add_custom_target(krv_package_docs ALL DEPENDS ${krv_gzipped})

    # The Debian package, under /usr.
    install(DIRECTORY "${krv_vst3_bundle}" DESTINATION lib/vst3 USE_SOURCE_PERMISSIONS COMPONENT deb)
    install(DIRECTORY "${krv_lv2_bundle}" DESTINATION lib/lv2 USE_SOURCE_PERMISSIONS COMPONENT deb)
    install(PROGRAMS "$<TARGET_FILE:krv_limiter_Standalone>" DESTINATION bin RENAME krv-limiter COMPONENT deb)
    install(TARGETS krv-render RUNTIME DESTINATION bin COMPONENT deb)
    install(FILES "${krv_generated}/krv-render.1.gz" "${krv_generated}/krv-limiter.1.gz"
            DESTINATION share/man/man1 COMPONENT deb)
    install(FILES "${krv_packaging_dir}/linux/krv-limiter.desktop" DESTINATION share/applications COMPONENT deb)
    install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/resources/krv-logo.svg" DESTINATION share/icons/hicolor/scalable/apps
            RENAME krv-limiter.svg COMPONENT deb)
    install(FILES "${krv_packaging_dir}/linux/copyright" "${krv_generated}/changelog.gz"
            DESTINATION share/doc/krv-limiter COMPONENT deb)
    krv_install_strip(deb "lib/vst3/${krv_vst3_module}" "lib/lv2/${krv_lv2_module}" bin/krv-limiter bin/krv-render)

    # The portable folder: everything side by side, installed per user by its own scripts.
    install(DIRECTORY "${krv_vst3_bundle}" "${krv_lv2_bundle}" DESTINATION . USE_SOURCE_PERMISSIONS
            COMPONENT portable)
    install(PROGRAMS "$<TARGET_FILE:krv_limiter_Standalone>" DESTINATION . RENAME krv-limiter COMPONENT portable)
    install(TARGETS krv-render RUNTIME DESTINATION . COMPONENT portable)
    install(PROGRAMS "${krv_packaging_dir}/linux/install.sh" "${krv_packaging_dir}/linux/uninstall.sh"
            DESTINATION . COMPONENT portable)
    install(FILES "${krv_generated}/krv-render.1.gz" "${krv_generated}/krv-limiter.1.gz"
                  "${krv_packaging_dir}/linux/krv-limiter.desktop"
                  "${CMAKE_CURRENT_SOURCE_DIR}/README.md" "${CMAKE_CURRENT_SOURCE_DIR}/LICENSE"
            DESTINATION . COMPONENT portable)
    install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/resources/krv-logo.svg" DESTINATION . RENAME krv-limiter.svg
            COMPONENT portable)
    krv_install_strip(portable "${krv_vst3_module}" "${krv_lv2_module}" krv-limiter krv-render)

    set(CPACK_GENERATOR DEB TGZ)
    set(CPACK_STRIP_FILES ON)
    set(CPACK_DEBIAN_PACKAGE_NAME krv-limiter)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION sound)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Korvane <packages@korvane.example>")
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://korvane.example")
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_ARCHIVE_TYPE gnutar)
    set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "true-peak limiter plug-in (VST3, LV2, standalone)")
    set(CPACK_PACKAGE_DESCRIPTION
"KRV Limiter is a true-peak limiter for mixing and mastering. It raises the
level by up to 24 dB and holds every output sample, and the signal between
the samples, at or below a ceiling between -6.0 and -0.1 dBTP. It gives the
sound one of three characters (Clean, Warm or Tape) and shows short-term and
integrated loudness after ITU-R BS.1770.
.
This package holds the VST3 and LV2 plug-ins, the standalone application
krv-limiter, and krv-render, which renders audio files through the same
processor from the command line.")
elseif(WIN32 AND TARGET krv_limiter_VST3)
    krv_artefact(VST3 krv_vst3_bundle)
    install(DIRECTORY "${krv_vst3_bundle}" DESTINATION . COMPONENT vst3)
    if(TARGET krv-render)
        install(TARGETS krv-render RUNTIME DESTINATION . COMPONENT app)
    endif()
    install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/README.md" DESTINATION . COMPONENT app)
    install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/LICENSE" DESTINATION . RENAME LICENSE.txt COMPONENT app)

    # The installer's own settings; its VST3 part is written at packaging time, when the
    # bundle exists and its size is known (packaging/CPackPerGenerator.cmake.in).
    set(CPACK_GENERATOR ZIP NSIS)
    # A 64-bit installer: it sees the 64-bit Program Files and registry as they are.
    # CPack's uninstaller removes the install folder; the vendor folder above it goes too, once
    # nothing else is in it.
    set(CPACK_NSIS_DEFINES "Target amd64-unicode
Function un.onUninstSuccess
  RMDir $PROGRAMFILES64\\\\Korvane
FunctionEnd")
    set(CPACK_NSIS_PACKAGE_NAME "${krv_package_name}")
    set(CPACK_NSIS_DISPLAY_NAME "${krv_package_name}")
    set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
    set(CPACK_PACKAGE_INSTALL_DIRECTORY "Korvane\\\\KRV Limiter")
    # No version in the key: a newer installer finds an older install and replaces it.
    set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "${krv_package_name}")
    set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
    set(CPACK_NSIS_UNINSTALL_NAME "Uninstall")
    set(CPACK_NSIS_URL_INFO_ABOUT "https://korvane.example")
    set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
    set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_CURRENT_SOURCE_DIR}/LICENSE")
    set(CPACK_KRV_VST3_BUNDLE "${CMAKE_BINARY_DIR}/krv_limiter_artefacts/Release/VST3/KRV Limiter.vst3")
endif()

if(DEFINED CPACK_GENERATOR)
    set(CPACK_PACKAGE_NAME "${krv_package_name}")
    set(CPACK_PACKAGE_VENDOR "Korvane")
    set(CPACK_PACKAGE_CONTACT "Korvane <packages@korvane.example>")
    set(CPACK_PACKAGE_HOMEPAGE_URL "https://korvane.example")
    set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
    set(CPACK_PACKAGE_FILE_NAME "${krv_file_stem}")
    set(CPACK_KRV_FILE_STEM "${krv_file_stem}")
    set(CPACK_KRV_BINARY_DIR "${CMAKE_BINARY_DIR}")
    set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_BINARY_DIR}/CPackPerGenerator.cmake")
    configure_file("${krv_packaging_dir}/CPackPerGenerator.cmake.in"
                   "${CMAKE_CURRENT_BINARY_DIR}/CPackPerGenerator.cmake" @ONLY)
    include(CPack)
endif()
