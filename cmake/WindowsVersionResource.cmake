# cmake -Din=<juceaide rc file> -Dout=<rc file> -P WindowsVersionResource.cmake
#
# juceaide's version block sets only FILEVERSION, so the fixed part of the resource would claim
# product version 0.0.0.0 and an unknown file type. Adds PRODUCTVERSION (same numbers), FILEOS
# and FILETYPE after FILEVERSION; everything else is kept as juceaide wrote it.

file(READ "${in}" rc)
string(REGEX MATCH "FILEVERSION[ \t]+([0-9]+,[0-9]+,[0-9]+,[0-9]+)" match "${rc}")
if(NOT match)
    message(FATAL_ERROR "no FILEVERSION line in ${in}")
endif()
set(numbers "${CMAKE_MATCH_1}")
if(rc MATCHES "PRODUCTVERSION")
    message(FATAL_ERROR "${in} already has PRODUCTVERSION: juceaide changed, revisit this script")
endif()
string(REPLACE "${match}"
    "${match}\nPRODUCTVERSION ${numbers}\nFILEFLAGSMASK 0x3fL\nFILEFLAGS 0x0L\nFILEOS VOS_NT_WINDOWS32\nFILETYPE VFT_DLL\nFILESUBTYPE VFT2_UNKNOWN"
    rc "${rc}")
# Every configure rewrites juceaide's input; an unchanged result keeps its time stamp so the
# module is not relinked for nothing.
if(EXISTS "${out}")
    file(READ "${out}" previous)
    if(previous STREQUAL rc)
        return()
    endif()
endif()
file(WRITE "${out}.tmp" "${rc}")
file(RENAME "${out}.tmp" "${out}")
