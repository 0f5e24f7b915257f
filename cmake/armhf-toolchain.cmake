# Cross build for the appliance: 32-bit ARM hard-float Linux (Debian armhf), with the
# armhf libraries installed beside the host's (multiarch). ctest runs the test programs
# under the user-mode emulator. The emulator gets no -L: the system's multiarch loader
# must load the armhf libc, not the cross toolchain's copy of another glibc build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)

# pkg-config reads the armhf .pc files, and the architecture-independent ones.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)

# GCC notes, wherever a std::map iterator is passed by value, that GCC 7.1 changed how
# ARM passes it; everything here is built by one newer compiler.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
