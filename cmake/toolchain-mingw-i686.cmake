# The shipped build: a 32-bit Windows console program, cross-compiled with
# MinGW-w64 (Debian: g++-mingw-w64-i686).
#   cmake -S . -B build-win32 --toolchain cmake/toolchain-mingw-i686.cmake
set(TMCDFLAGS_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
