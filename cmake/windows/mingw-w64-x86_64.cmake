# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the POSIX
# threads flavour, which std::thread needs):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/windows/mingw-w64-x86_64.cmake
# The libraries Debian does not ship for MinGW come from build-deps.sh; its
# prefix is HALVORIN_WINDOWS_DEPS.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(HALVORIN_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../../build-windows-deps" CACHE PATH
    "Prefix of the cross-built libraries (build-deps.sh)")
# A check's test project reads this file again, in the same process: given
# the prefix, it sets the same pkg-config folder as the project (without it,
# the default folder's, for the rest of the configuration).
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HALVORIN_WINDOWS_DEPS)

# Only the MinGW sysroot and our cross-built prefix: never the build
# machine's Linux libraries and headers.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${HALVORIN_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${HALVORIN_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The test binaries run under Wine (make test-windows).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)

# Programs that need nothing beside Windows' own libraries: the compiler's
# runtime (libgcc, libstdc++, winpthread) and zlib linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
