# The project's version (VERSION) is the only one: the build fills it into the
# programs and the manual pages; what it cannot fill in must say the same.
#   cmake -DVERSION=x.y.z -DSOURCE_DIR=... -DMAN_PAGES_DIR=... -P one_version.cmake
set(failures "")

foreach(module halvorin_core halvorin_bootloader halvorin_upgrade halvorin_audio_click_processor)
    file(STRINGS "${SOURCE_DIR}/${module}/${module}.h" lines REGEX "^  version:")
    list(LENGTH lines count)
    if(NOT count EQUAL 1)
        string(APPEND failures "${module}.h: ${count} version lines in its declaration\n")
    else()
        string(REGEX REPLACE "^  version:[ ]*" "" declared "${lines}")
        if(NOT declared STREQUAL VERSION)
            string(APPEND failures "${module}.h declares version ${declared}\n")
        endif()
    endif()
endforeach()

# The newest release the metainfo lists comes first.
file(READ "${SOURCE_DIR}/packaging/com.halvorin.FirmwareUpdate.metainfo.xml" metainfo)
if(NOT metainfo MATCHES "<release version=\"([^\"]*)\"")
    string(APPEND failures "the metainfo lists no release\n")
elseif(NOT CMAKE_MATCH_1 STREQUAL VERSION)
    string(APPEND failures "the metainfo's newest release is ${CMAKE_MATCH_1}\n")
endif()

# The package's changelog: its newest entry first.
file(STRINGS "${SOURCE_DIR}/packaging/debian/changelog" newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^halvorin-firmware-update \\(${VERSION}\\) ")
    string(APPEND failures "the changelog's newest entry: ${newest}\n")
endif()

file(STRINGS "${SOURCE_DIR}/README.md" packageNames REGEX "halvorin-firmware-update_[^_]*_")
foreach(line IN LISTS packageNames)
    if(NOT line MATCHES "halvorin-firmware-update_${VERSION}_")
        string(APPEND failures "README.md names another version's package: ${line}\n")
    endif()
endforeach()

file(GLOB pages "${MAN_PAGES_DIR}/*.1")
if(NOT pages)
    string(APPEND failures "no configured manual pages in ${MAN_PAGES_DIR}\n")
endif()
foreach(page IN LISTS pages)
    file(STRINGS "${page}" header LIMIT_COUNT 1)
    if(NOT header MATCHES "\"Halvorin Firmware Update ${VERSION}\"")
        string(APPEND failures "${page}: ${header}\n")
    endif()
endforeach()

if(failures)
    message(FATAL_ERROR "Not the project's version ${VERSION}:\n${failures}")
endif()
message(STATUS "one version: ${VERSION}")
