#!/usr/bin/env bash
# Cross-builds the outside libraries of the router build (big-endian MIPS, see
# cmake/toolchain-mips-linux-gnu.cmake) from Debian bookworm's source packages, plus GoogleTest
# from the googletest package's sources, into a prefix cached by versions and compiler:
#   ${QW_CROSS_CACHE:-/var/cache/qw-cross}/<key>
# A warm cache is a no-op. The last line printed is the prefix.
#   json-c 0.16, sqlite3 3.40.1, libmosquitto 2.0.11 (library only, no TLS),
#   libcurl 7.88.1 (HTTP only, no TLS), protobuf-c 1.4.1 (runtime only; protoc-c stays the
#   host's, of the same version).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TRIPLE=mips-linux-gnu
FLAGS="-march=mips32r2 -mtune=24kc -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"
POOL=http://deb.debian.org/debian/pool/main
JOBS=${JOBS:-$(nproc)}
# Bumped when a recipe below changes, so old prefixes are not reused.
RECIPE=1

# name version pool-path sha256
SOURCES=(
  "json-c 0.16 j/json-c/json-c_0.16.orig.tar.gz 3ecaeedffd99a60b1262819f9e60d7d983844073abc74e495cb822b251904185"
  "sqlite3 3.40.1 s/sqlite3/sqlite3_3.40.1.orig.tar.xz aaa776260ab4dc976db34aa7891819484c8676b5b2783123ebc6301e2ca5d655"
  "mosquitto 2.0.11 m/mosquitto/mosquitto_2.0.11.orig.tar.gz 7b36a7198bce85cf31b132f5c6ee36dcf5dadf86fb768501eb1e11ce95d4f78a"
  "curl 7.88.1 c/curl/curl_7.88.1.orig.tar.gz cdb38b72e36bc5d33d5b8810f8018ece1baa29a8f215b4495e495ded82bbf3c7"
  "protobuf-c 1.4.1 p/protobuf-c/protobuf-c_1.4.1.orig.tar.gz 4cc4facd508172f3e0a4d3a8736225d472418aee35b4ad053384b137b220339f"
)
GTEST_SRC=/usr/src/googletest

command -v ${TRIPLE}-g++ >/dev/null || { echo "cross-deps: ${TRIPLE}-g++ missing (scripts/install-deps.sh)" >&2; exit 1; }
[ -f $GTEST_SRC/CMakeLists.txt ] || { echo "cross-deps: $GTEST_SRC missing (package googletest)" >&2; exit 1; }

gtest_version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || echo unknown)
key_text="recipe $RECIPE
$(${TRIPLE}-g++ --version | head -1)
$FLAGS
$(printf '%s\n' "${SOURCES[@]}")
googletest $gtest_version"
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
CACHE=${QW_CROSS_CACHE:-/var/cache/qw-cross}
PREFIX=$CACHE/$key
if [ -f "$PREFIX/.complete" ]; then
    echo "$PREFIX"
    exit 0
fi

start=$(date +%s)
mkdir -p "$CACHE"
rm -rf "$PREFIX" "$PREFIX.work"
WORK=$PREFIX.work
mkdir -p "$WORK/dl" "$PREFIX/lib/pkgconfig" "$PREFIX/include"
trap 'rm -rf "$WORK"' EXIT
log=$WORK/build.log
: >"$log"
step() { echo "cross-deps: $*" >&2; }
fail() { echo "cross-deps: failed, the last lines of $log:" >&2; tail -40 "$log" >&2; exit 1; }

export PATH
export CFLAGS="-Os -pipe $FLAGS"
export CXXFLAGS="-Os -pipe $FLAGS"
export PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig PKG_CONFIG_PATH=
CMAKE_CROSS=(-DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mips-linux-gnu.cmake"
             -DQW_CROSS_PREFIX="$PREFIX" -DCMAKE_INSTALL_PREFIX="$PREFIX"
             -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_BUILD_TYPE=MinSizeRel)

# Fetch and check every source first: a bad download fails before any build.
declare -A DIR
for s in "${SOURCES[@]}"; do
    read -r name version path sum <<<"$s"
    file=$WORK/dl/${path##*/}
    step "fetch $name $version"
    curl -sSfL --retry 3 -o "$file" "$POOL/$path" || { echo "cross-deps: cannot fetch $POOL/$path" >&2; exit 1; }
    echo "$sum  $file" | sha256sum -c --quiet - || { echo "cross-deps: $file: sha256 mismatch" >&2; exit 1; }
    mkdir -p "$WORK/src/$name"
    tar xf "$file" -C "$WORK/src/$name" --strip-components=1
    DIR[$name]=$WORK/src/$name
done

step "json-c"
( cmake -S "${DIR[json-c]}" -B "$WORK/b-json-c" "${CMAKE_CROSS[@]}" -DBUILD_SHARED_LIBS=ON \
      -DBUILD_STATIC_LIBS=OFF -DBUILD_TESTING=OFF -DDISABLE_EXTRA_LIBS=ON -DBUILD_APPS=OFF &&
  cmake --build "$WORK/b-json-c" -j "$JOBS" && cmake --install "$WORK/b-json-c" ) >>"$log" 2>&1 || fail

step "mosquitto (library, no TLS)"
( cmake -S "${DIR[mosquitto]}" -B "$WORK/b-mosquitto" "${CMAKE_CROSS[@]}" -DWITH_TLS=OFF \
      -DWITH_TLS_PSK=OFF -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_CLIENTS=OFF -DWITH_PLUGINS=OFF \
      -DDOCUMENTATION=OFF -DWITH_CJSON=OFF -DWITH_LIB_CPP=OFF -DWITH_SRV=OFF \
      -DWITH_STATIC_LIBRARIES=OFF -DWITH_THREADING=OFF &&
  cmake --build "$WORK/b-mosquitto" -j "$JOBS" && cmake --install "$WORK/b-mosquitto" ) >>"$log" 2>&1 || fail
# 2.0.11 installs no .pc file when the clients are off: write the one our build asks for.
if [ ! -f "$PREFIX/lib/pkgconfig/libmosquitto.pc" ]; then
    cat >"$PREFIX/lib/pkgconfig/libmosquitto.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: mosquitto
Description: mosquitto MQTT library (C bindings)
Version: 2.0.11
Libs: -L\${libdir} -lmosquitto
Cflags: -I\${includedir}
EOF
fi

step "sqlite3"
# The amalgamation is generated with host tools (tclsh, lemon), then compiled for the target.
( mkdir -p "$WORK/b-sqlite3" && cd "$WORK/b-sqlite3" &&
  env -u CFLAGS -u CXXFLAGS "${DIR[sqlite3]}/configure" --disable-tcl >/dev/null &&
  make -j "$JOBS" sqlite3.c sqlite3.h &&
  ${TRIPLE}-gcc $CFLAGS -fPIC -shared -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_THREADSAFE=1 \
      -Wl,-soname,libsqlite3.so.0 -o "$PREFIX/lib/libsqlite3.so.0.8.6" sqlite3.c -lpthread -lm &&
  ln -sf libsqlite3.so.0.8.6 "$PREFIX/lib/libsqlite3.so.0" &&
  ln -sf libsqlite3.so.0 "$PREFIX/lib/libsqlite3.so" &&
  cp sqlite3.h "${DIR[sqlite3]}/src/sqlite3ext.h" "$PREFIX/include/" ) >>"$log" 2>&1 || fail
cat >"$PREFIX/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: SQLite
Description: SQL database engine
Version: 3.40.1
Libs: -L\${libdir} -lsqlite3
Libs.private: -lm -lpthread
Cflags: -I\${includedir}
EOF

step "curl (HTTP only, no TLS)"
( mkdir -p "$WORK/b-curl" && cd "$WORK/b-curl" &&
  "${DIR[curl]}/configure" --host=$TRIPLE --prefix="$PREFIX" --enable-shared --disable-static \
      --without-ssl --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
      --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb \
      --disable-smtp --disable-gopher --disable-mqtt --disable-manual --disable-docs \
      --disable-ntlm --disable-ntlm-wb --disable-alt-svc --disable-hsts --without-zlib \
      --without-brotli --without-zstd --without-libpsl --without-libidn2 --without-nghttp2 \
      --without-librtmp --without-libssh2 --without-ca-bundle --without-ca-path \
      --disable-dependency-tracking &&
  make -j "$JOBS" -C lib && make -C lib install && make -C include install &&
  make install-pkgconfigDATA ) >>"$log" 2>&1 || fail

step "protobuf-c (runtime)"
( mkdir -p "$WORK/b-protobuf-c" && cd "$WORK/b-protobuf-c" &&
  "${DIR[protobuf-c]}/configure" --host=$TRIPLE --prefix="$PREFIX" --enable-shared \
      --disable-static --disable-protoc --disable-dependency-tracking &&
  make -j "$JOBS" && make install ) >>"$log" 2>&1 || fail

step "googletest $gtest_version"
( cmake -S "$GTEST_SRC" -B "$WORK/b-gtest" "${CMAKE_CROSS[@]}" -DBUILD_GMOCK=OFF \
      -DINSTALL_GTEST=ON -DBUILD_SHARED_LIBS=OFF &&
  cmake --build "$WORK/b-gtest" -j "$JOBS" && cmake --install "$WORK/b-gtest" ) >>"$log" 2>&1 || fail

printf '%s\n' "$key_text" >"$PREFIX/.complete"
step "done in $(( $(date +%s) - start )) s"
echo "$PREFIX"
