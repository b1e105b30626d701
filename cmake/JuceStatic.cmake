# Compiles the JUCE modules we use exactly once into a static library.
#
# JUCE's own module targets are INTERFACE libraries: each target that links
# them compiles all of JUCE again. Instead we take their source files into one
# static library and re-export the include path and every definition the
# module headers need, so that every consumer sees identically configured
# headers.

set(HALVORIN_JUCE_MODULES
    juce_core juce_events juce_data_structures juce_graphics juce_gui_basics
    juce_audio_basics juce_audio_devices juce_audio_formats juce_cryptography)

set(halvorin_juce_sources)
foreach(module IN LISTS HALVORIN_JUCE_MODULES)
    get_target_property(module_sources juce::${module} INTERFACE_SOURCES)
    list(APPEND halvorin_juce_sources ${module_sources})
endforeach()

add_library(halvorin_juce STATIC ${halvorin_juce_sources})

if(WIN32)
    # MIDI through the system's own API, audio through WASAPI and
    # DirectSound; our HTTP layer is libcurl, as on Linux. FLAC and Ogg
    # Vorbis would need cross-built codecs: off.
    set(halvorin_juce_definitions
        JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
        JUCE_STANDALONE_APPLICATION=1
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_WEB_BROWSER=0
        JUCE_USE_FLAC=0
        JUCE_USE_OGGVORBIS=0
        JUCE_USE_MP3AUDIOFORMAT=0
        JUCE_USE_WINDOWS_MEDIA_FORMAT=0
        JUCE_WASAPI=1
        JUCE_DIRECTSOUND=1
        JUCE_ASIO=0
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_STRICT_REFCOUNTEDPOINTER=1
        "JUCE_APPLICATION_NAME_STRING=\"Halvorin Firmware Update\""
        "JUCE_APPLICATION_VERSION_STRING=\"${PROJECT_VERSION}\"")
else()
    set(halvorin_juce_definitions
        JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
        JUCE_STANDALONE_APPLICATION=1
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_USE_CURL=1
        JUCE_LOAD_CURL_SYMBOLS_LAZILY=0
        JUCE_WEB_BROWSER=0
        JUCE_USE_FLAC=1
        JUCE_USE_OGGVORBIS=1
        JUCE_USE_MP3AUDIOFORMAT=0
        JUCE_ALSA=1
        JUCE_JACK=0
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_STRICT_REFCOUNTEDPOINTER=1
        LINUX=1
        "JUCE_APPLICATION_NAME_STRING=\"Halvorin Firmware Update\""
        # The name of the programs' ALSA sequencer client, which other MIDI
        # programs show (JUCE says "JUCE" where there is no JUCEApplication,
        # as in the command-line tool).
        "JUCE_ALSA_MIDI_NAME=\"Halvorin Firmware Update\""
        "JUCE_APPLICATION_VERSION_STRING=\"${PROJECT_VERSION}\"")
endif()
foreach(module IN LISTS HALVORIN_JUCE_MODULES)
    list(APPEND halvorin_juce_definitions JUCE_MODULE_AVAILABLE_${module}=1)
endforeach()

target_compile_definitions(halvorin_juce PUBLIC ${halvorin_juce_definitions})
target_include_directories(halvorin_juce SYSTEM PUBLIC "${JUCE_MODULES_DIR}")
target_compile_features(halvorin_juce PUBLIC cxx_std_17)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(WIN32)
    # Our HTTP layer is libcurl's there too. Debian's JUCE leaves out its
    # bundled zlib, libpng and libjpeg: zlib comes with Debian's MinGW
    # packages, the others from build-deps.sh.
    pkg_check_modules(HVN_JUCE_DEPS REQUIRED IMPORTED_TARGET libcurl libpng libjpeg zlib)
    # The system libraries JUCE's modules name for MinGW, and GDI.
    target_link_libraries(halvorin_juce PUBLIC PkgConfig::HVN_JUCE_DEPS Threads::Threads
        uuid wsock32 wininet version ole32 ws2_32 oleaut32 imm32 comdlg32 shlwapi rpcrt4 winmm dxgi gdi32 shell32
        # What the static libcurl with Schannel needs.
        crypt32 secur32 bcrypt advapi32)
    target_compile_definitions(halvorin_juce PUBLIC CURL_STATICLIB)
    # The GUI module's object file has more sections than COFF allows by default.
    target_compile_options(halvorin_juce PRIVATE -Wa,-mbig-obj)
else()
    pkg_check_modules(HVN_JUCE_DEPS REQUIRED IMPORTED_TARGET
        alsa freetype2 fontconfig libcurl flac vorbis vorbisenc vorbisfile ogg libpng libjpeg zlib)
    target_link_libraries(halvorin_juce PUBLIC PkgConfig::HVN_JUCE_DEPS Threads::Threads ${CMAKE_DL_LIBS} rt)
endif()

# Debian's JUCE module sources are plain C++ with no warnings policy of ours.
target_compile_options(halvorin_juce PRIVATE -w)
