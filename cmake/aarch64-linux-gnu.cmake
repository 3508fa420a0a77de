# Cross compiling for 64-bit ARM Linux (Raspberry Pi 3 and later, ARM servers)
# with Debian's crossbuild-essential-arm64, against the arm64 development
# packages installed beside the build machine's own (multiarch:
# dpkg --add-architecture arm64; apt-get install libssl-dev:arm64 ...).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PELVU_CROSS_TRIPLE aarch64-linux-gnu)

find_program(CMAKE_C_COMPILER NAMES ${PELVU_CROSS_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${PELVU_CROSS_TRIPLE}-g++ REQUIRED)
set(CMAKE_LIBRARY_ARCHITECTURE ${PELVU_CROSS_TRIPLE})

# Headers live in /usr/include (shared by every architecture, arch-specific
# ones under /usr/include/aarch64-linux-gnu), libraries and package files
# under /usr/lib/aarch64-linux-gnu: CMake's search of lib/<arch> finds the
# arm64 ones as long as the build machine's own library folder is kept out.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/cmake /usr/include/x86_64-linux-gnu)

# pkg-config (RE2, libzip) reads the arm64 package files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${PELVU_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Programs built here run under qemu when CMake needs to run one.
find_program(PELVU_QEMU NAMES qemu-aarch64-static qemu-aarch64)
if(PELVU_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELVU_QEMU} -L /usr/${PELVU_CROSS_TRIPLE})
endif()
