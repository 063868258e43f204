# The tool and its tests as arm64 Linux programs (Debian:
# g++-aarch64-linux-gnu), run through QEMU's user-mode emulator
# (qemu-user) on an x86-64 machine. pkg/release.sh builds the arm64
# packages with it; `make test` runs the tests under qemu-aarch64.
#   cmake -S . -B build-aarch64 --toolchain cmake/toolchain-aarch64-linux.cmake \
#         -DTMCDFLAGS_GTEST_SOURCE=/usr/src/googletest
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

# GoogleTest, built from source here, needs a C compiler too.
find_program(CMAKE_C_COMPILER aarch64-linux-gnu-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++ REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest starts each program through qemu-aarch64, which loads the cross
# compiler's libraries for the dynamic test programs. A build without the
# emulator (pkg/release.sh only packs the program) still configures.
find_program(TMCDFLAGS_QEMU_AARCH64 qemu-aarch64)
if(TMCDFLAGS_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TMCDFLAGS_QEMU_AARCH64} -L ${CMAKE_FIND_ROOT_PATH})
endif()
