# Cross build for a Debian cross toolchain, its programs run through
# qemu-user. Used by `make test-cross`:
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/cross-toolchain.cmake -DVYN_CROSS=mips-linux-gnu \
#     -DVYN_CROSS_ROOT=<target root made by cmake/cross-deps.sh> ...
#
# VYN_CROSS is the Debian triplet (g++-<triplet> installs the compilers; its C
# library is in /usr/<triplet>). VYN_CROSS_ROOT/usr holds the target's json-c
# and GoogleTest, and the emulator runs programs with VYN_CROSS_ROOT as their
# root folder. ctest starts every target program through
# CMAKE_CROSSCOMPILING_EMULATOR, and the tests pass it on to the helper
# programs they start (VYN_EMULATOR, see tests/common/test_util.h).
set(VYN_CROSS "mips-linux-gnu" CACHE STRING "Debian cross triplet")
set(VYN_CROSS_ROOT "/usr/${VYN_CROSS}" CACHE PATH "The target's root folder for the emulator")
# try_compile projects see these too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VYN_CROSS VYN_CROSS_ROOT)

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" _vyn_cpu "${VYN_CROSS}")
set(CMAKE_SYSTEM_PROCESSOR ${_vyn_cpu})
set(CMAKE_C_COMPILER ${VYN_CROSS}-gcc)
set(CMAKE_CXX_COMPILER ${VYN_CROSS}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${VYN_CROSS} ${VYN_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-user's name for the CPU where it differs from the triplet's.
set(_vyn_qemu_cpu ${_vyn_cpu})
if(_vyn_cpu MATCHES "^i[3-6]86$")
  set(_vyn_qemu_cpu i386)
elseif(_vyn_cpu MATCHES "^powerpc(64|64le)?$")
  string(REPLACE "powerpc" "ppc" _vyn_qemu_cpu ${_vyn_cpu})
endif()
find_program(VYN_QEMU qemu-${_vyn_qemu_cpu})
if(VYN_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VYN_QEMU} -L ${VYN_CROSS_ROOT})
endif()
# The name looked for, for the message of a build that runs tests without it.
set(VYN_QEMU_NAME qemu-${_vyn_qemu_cpu})
