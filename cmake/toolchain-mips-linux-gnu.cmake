# Cross build for the router: big-endian MIPS32r2 (o32), tuned for the 24Kc cores of the
# ath79 boards, with the 64-bit time_t and off_t that musl gives on the router.
# Compiler: Debian's g++-mips-linux-gnu (glibc sysroot /usr/mips-linux-gnu).
# Outside libraries: the prefix scripts/cross-deps.sh fills (QW_CROSS_PREFIX, a cache setting
# or the environment). Programs run under qemu-mips-static (no binfmt_misc needed).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(QW_CROSS_TRIPLE mips-linux-gnu)
set(QW_CROSS_SYSROOT /usr/${QW_CROSS_TRIPLE})
if(NOT QW_CROSS_PREFIX AND DEFINED ENV{QW_CROSS_PREFIX})
  set(QW_CROSS_PREFIX $ENV{QW_CROSS_PREFIX})
endif()
if(NOT QW_CROSS_PREFIX)
  message(FATAL_ERROR "QW_CROSS_PREFIX is not set: run scripts/cross-deps.sh and pass the "
                      "prefix it prints (-DQW_CROSS_PREFIX=...)")
endif()
set(QW_CROSS_PREFIX ${QW_CROSS_PREFIX} CACHE PATH "Cross-built outside libraries")
# try_compile projects read this file again: hand them the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QW_CROSS_PREFIX)

set(CMAKE_C_COMPILER ${QW_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QW_CROSS_TRIPLE}-g++)
set(QW_CROSS_FLAGS "-march=mips32r2 -mtune=24kc -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_C_FLAGS_INIT "${QW_CROSS_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${QW_CROSS_FLAGS}")

set(CMAKE_FIND_ROOT_PATH ${QW_CROSS_SYSROOT} ${QW_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the cross prefix only, never the host's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} ${QW_CROSS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Target programs (ctest, test discovery, tests starting the daemon) run under the emulator;
# the C library comes from the sysroot, the outside libraries from the prefix. GoogleTest's
# death tests fork without re-executing the test program (which the host kernel cannot run).
find_program(QW_QEMU_MIPS qemu-mips-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${QW_QEMU_MIPS} -L ${QW_CROSS_SYSROOT} -E LD_LIBRARY_PATH=${QW_CROSS_PREFIX}/lib
    -E GTEST_DEATH_TEST_STYLE=fast)
