# Linux on another architecture, with Debian's cross toolchains, run under qemu-user:
#   -DCMAKE_TOOLCHAIN_FILE=tools/cmake/linux-cross.cmake -DVELTRUM_TRIPLE=s390x-linux-gnu
#   [-DVELTRUM_CLANG=ON]   clang for the triple, against the cross g++'s headers and libraries
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${VELTRUM_TRIPLE}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELTRUM_TRIPLE VELTRUM_CLANG)

if(VELTRUM_CLANG)
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_C_COMPILER_TARGET ${VELTRUM_TRIPLE})
  set(CMAKE_CXX_COMPILER_TARGET ${VELTRUM_TRIPLE})
else()
  set(CMAKE_C_COMPILER ${VELTRUM_TRIPLE}-gcc)
  set(CMAKE_CXX_COMPILER ${VELTRUM_TRIPLE}-g++)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${VELTRUM_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# qemu-user's name for the triple's architecture, from the table of cross architectures.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../cross-archs.txt qemu REGEX "^[^#].* ${VELTRUM_TRIPLE} ")
if(NOT qemu)
  message(FATAL_ERROR "${VELTRUM_TRIPLE} is not in tools/cross-archs.txt")
endif()
string(REGEX REPLACE ".* ([^ ]+)$" "\\1" qemu "${qemu}")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${qemu} -L /usr/${VELTRUM_TRIPLE})
