# Cross-compiling for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 packages of the multiarch tree
# (libssl-dev:arm64): headers in /usr/include/aarch64-linux-gnu and /usr/include,
# libraries in /usr/lib/aarch64-linux-gnu. scripts/install-deps.sh installs them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# find_library searches <prefix>/lib/aarch64-linux-gnu (and <prefix>/lib), never the
# build machine's /usr/lib/x86_64-linux-gnu; the cross compiler's own tree is a root
# of its own. Programs run on the build machine; libraries, headers and packages
# come only from the roots.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# FindOpenSSL takes its first hints from pkg-config, which would otherwise answer
# with the build machine's OpenSSL.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
