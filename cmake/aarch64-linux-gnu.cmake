# Cross-compiles for AArch64 Linux with Debian's cross toolchain, against the
# arm64 packages installed beside the machine's own (multiarch, no sysroot).
# Built programs run through qemu-user, since the machine has no binfmt_misc
# entry that would let the kernel start them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# No -L: qemu finds /lib/ld-linux-aarch64.so.1 and the arm64 libraries in
# their multiarch folders by itself, whereas a second prefix would mix two
# builds of glibc and hang every program that starts a thread.
find_program(TARVIK_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVIK_QEMU_AARCH64})

# pkg-config would otherwise answer with the machine's own libsystemd.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
