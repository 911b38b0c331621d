# Cross build for the router: little-endian MIPS32r2, soft-float (routers'
# SoCs have no FPU and OpenWrt's kernels no FPU emulation), static, musl.
# Debian's clang-16 and ld.lld-16 compile and link; MIPSEL_TOOLCHAIN is the
# directory scripts/mipsel-toolchain builds (musl, compiler-rt, libunwind,
# libc++abi, libc++, OpenSSL, zlib, termbox and GoogleTest in its sysroot,
# the runtime beside clang's own headers in its resource directory).
#
# Everything is linked statically, the shipped velmor and the test binaries
# alike: the router has none of Debian's libraries and the tests then run the
# same code as the binary that ships.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

if(NOT MIPSEL_TOOLCHAIN AND DEFINED ENV{MIPSEL_TOOLCHAIN})
  set(MIPSEL_TOOLCHAIN "$ENV{MIPSEL_TOOLCHAIN}")
endif()
if(NOT MIPSEL_TOOLCHAIN)
  message(FATAL_ERROR "MIPSEL_TOOLCHAIN is not set; build with scripts/mipsel build <dir>")
endif()
set(MIPSEL_TOOLCHAIN "${MIPSEL_TOOLCHAIN}" CACHE PATH "scripts/mipsel-toolchain's output")
# try_compile projects read this file again and need the same directory.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIPSEL_TOOLCHAIN)

set(_mipsel_target mipsel-linux-musl)
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_C_COMPILER_TARGET ${_mipsel_target})
set(CMAKE_CXX_COMPILER_TARGET ${_mipsel_target})
set(CMAKE_SYSROOT "${MIPSEL_TOOLCHAIN}/sysroot")
find_program(CMAKE_AR llvm-ar-16 REQUIRED)
find_program(CMAKE_RANLIB llvm-ranlib-16 REQUIRED)
find_program(CMAKE_NM llvm-nm-16 REQUIRED)
find_program(CMAKE_STRIP llvm-strip-16 REQUIRED)
find_program(CMAKE_READELF llvm-readelf-16 REQUIRED)
# lld 16 by path: plain ld.lld may be an older lld that cannot read clang
# 16's bitcode at a ThinLTO link.
find_program(MIPSEL_LLD ld.lld-16 REQUIRED)

# --gcc-toolchain: without it clang takes the headers and start files of
# Debian's mipsel-linux-gnu cross GCC where one is installed. The binaries
# are static, at a fixed address: position-dependent code reaches globals
# without the GOT. Unused sections are dropped: the router has little flash.
set(_mipsel_flags
  "-march=mips32r2 -msoft-float -fno-pic -ffunction-sections -fdata-sections \
--gcc-toolchain=${MIPSEL_TOOLCHAIN}/sysroot/usr -resource-dir=${MIPSEL_TOOLCHAIN}/clang")
set(CMAKE_C_FLAGS_INIT "${_mipsel_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_mipsel_flags} -stdlib=libc++")
# The code generation of a link-time optimisation takes the float ABI from
# the linker, not from the units: without -mattr it would mark the binary
# hard-float (and refuse the soft-float runtime). Identical functions (many
# template instances) are folded into one where no code compares their
# addresses: 2% of the binary.
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-fuse-ld=lld --ld-path=${MIPSEL_LLD} -static -rtlib=compiler-rt -unwindlib=libunwind \
-Wl,-mllvm,-mattr=+soft-float -Wl,--icf=safe -Wl,--gc-sections -Wl,-z,noexecstack")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)

# pkg-config, if a package asks it, reads the sysroot's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")

# gtest_discover_tests and ctest run the test binaries under qemu, on a CPU
# without an FPU as the routers' are: a hard-float instruction would stop
# the test with SIGILL.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -cpu 24KEc)
