# The tool and its tests as i386 Linux programs (Debian: g++-i686-linux-gnu),
# run through QEMU's user-mode emulator (qemu-user), which works on any
# x86-64 kernel, also one that runs no 32-bit programs itself: the tests
# then meet 32-bit size_t and pointers, as in the shipped 32-bit exe.
#   cmake -S . -B build-i386 --toolchain cmake/toolchain-i686-linux.cmake \
#         -DTMCDFLAGS_GTEST_SOURCE=/usr/src/googletest
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

# GoogleTest, built from source here, needs a C compiler too.
find_program(CMAKE_C_COMPILER i686-linux-gnu-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER i686-linux-gnu-g++ REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Nothing runs i386 programs implicitly: CTest starts each one through
# qemu-i386, which loads the cross compiler's libraries.
find_program(TMCDFLAGS_QEMU_I386 qemu-i386 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TMCDFLAGS_QEMU_I386} -L ${CMAKE_FIND_ROOT_PATH})
