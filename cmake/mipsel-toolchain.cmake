# Cross build for the router: little-endian MIPS32 Linux with Debian's
# mipsel-linux-gnu toolchain. scripts/mipsel sets MIPSEL_SYSROOT to the
# unpacked mipsel -dev packages (scripts/mipsel-sysroot); the C library,
# libstdc++ and libatomic come with the cross compiler.
#
# Everything is linked statically, the shipped velmor and the test binaries
# alike: the router has none of Debian's libraries, the tests then run the
# same code as the binary that ships, and qemu needs no library path.
# glibc >= 2.34 has the "files" and "dns" name services built in, so a static
# binary still resolves host names (ld warns about getaddrinfo all the same).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

if(NOT MIPSEL_SYSROOT AND DEFINED ENV{MIPSEL_SYSROOT})
  set(MIPSEL_SYSROOT "$ENV{MIPSEL_SYSROOT}")
endif()
if(NOT MIPSEL_SYSROOT)
  message(FATAL_ERROR "MIPSEL_SYSROOT is not set; build with scripts/mipsel build <dir>")
endif()
set(MIPSEL_SYSROOT "${MIPSEL_SYSROOT}" CACHE PATH "unpacked mipsel -dev packages")
# try_compile projects read this file again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIPSEL_SYSROOT)

set(CMAKE_FIND_ROOT_PATH "${MIPSEL_SYSROOT}" /usr/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives: the -dev packages' .so links point at runtime packages
# that are not unpacked.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)

# Not --sysroot: that would hide the cross compiler's own C library. The
# sysroot's headers (and OpenSSL's arch-specific ones) and archives are added
# to every compile and link instead, for what is linked by plain name
# (termbox).
set(_mipsel_inc
  "${MIPSEL_SYSROOT}/usr/include"
  "${MIPSEL_SYSROOT}/usr/include/mipsel-linux-gnu")
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${_mipsel_inc})
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${_mipsel_inc})

# Unused sections are dropped: the router has little flash.
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-static -L${MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu -Wl,--gc-sections")
# At the end of every link line: 64-bit atomics on MIPS32 are calls into
# libatomic. Not a cache entry: a build tree configured earlier keeps its
# cached value ("-lunistring -latomic" while libidn2 was linked), and the
# sysroot no longer has that library.
set(CMAKE_C_STANDARD_LIBRARIES "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic")

# pkg-config, if a package asks it, reads the sysroot's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "${MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu/pkgconfig:${MIPSEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${MIPSEL_SYSROOT}")

# gtest_discover_tests and ctest run the test binaries under qemu. The -L
# prefix only matters for a dynamically linked binary.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L /usr/mipsel-linux-gnu)
