#!/usr/bin/env bash
# Installs everything zarn needs on a Debian 12 machine: the Debian packages,
# newer codec libraries from the backports suite, and libvips 8.16.1 built
# from Debian's own source package. Every step is skipped when its result is
# already in place, so running it again is cheap.
set -euo pipefail

PREFIX_ROOT=${ZARN_DEPS:-/opt/zarn-deps}
VIPS_VERSION=8.16.1
VIPS_PREFIX="$PREFIX_ROOT/libvips-$VIPS_VERSION"
VIPS_SHA256=df960c3df02da8ae16ee19e79c9428e955d178242a8f06064e07e0c417238e6e
HERE=$(cd "$(dirname "$0")" && pwd)
# Names the build configuration below; a prefix built otherwise is rebuilt.
VIPS_BUILD_ID="8.16.1 webpsave-exact error-route no-orc 1"

say() { printf '==> %s\n' "$*"; }
die() { printf 'setup: %s\n' "$*" >&2; exit 1; }

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  build-essential g++ cmake ninja-build meson pkg-config patch git ca-certificates
  libglib2.0-dev libexpat1-dev zlib1g-dev libjpeg62-turbo-dev libspng-dev libpng-dev
  libimagequant-dev liblcms2-dev libexif-dev libjxl-dev libhwy-dev
  libfmt-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libzip-dev libssl-dev zip unzip
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  chromium xvfb xauth dbus dbus-x11 xdotool imagemagick
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A private apt configuration: the machine's own Debian source entries with
# other suites, so /etc/apt stays untouched and no host name lives here.
APTDIR="$PREFIX_ROOT/apt"
aptx() {
  $SUDO apt-get -o Dir::Etc::SourceList=/dev/null \
    -o Dir::Etc::SourceParts="$APTDIR/sources.list.d" \
    -o Dir::State::Lists="$APTDIR/lists" "$@"
}
private_sources() {
  local src=/etc/apt/sources.list.d/debian.sources
  [ -r "$src" ] || die "cannot read $src to derive the package sources"
  local uri keyring
  uri=$(awk '/^URIs:/{print $2; exit}' "$src")
  keyring=$(awk '/^Signed-By:/{print $2; exit}' "$src")
  [ -n "$uri" ] || die "no URIs line in $src"
  $SUDO mkdir -p "$APTDIR/sources.list.d" "$APTDIR/lists/partial"
  $SUDO cp "$src" "$APTDIR/sources.list.d/debian.sources"
  {
    printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\n' "$uri"
    [ -n "$keyring" ] && printf 'Signed-By: %s\n' "$keyring"
    printf '\nTypes: deb-src\nURIs: %s\nSuites: trixie\nComponents: main\n' "$uri"
    [ -n "$keyring" ] && printf 'Signed-By: %s\n' "$keyring"
  } | $SUDO tee "$APTDIR/sources.list.d/zarn.sources" >/dev/null
  if [ ! -f "$APTDIR/.updated" ]; then
    say "reading the backports and source package lists"
    aptx update -qq || die "apt-get update with the private sources failed"
    $SUDO touch "$APTDIR/.updated"
  fi
}

version_at_least() { dpkg --compare-versions "$1" ge "$2"; }
installed_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true; }

BACKPORTS=(libheif-dev libheif-plugin-aomenc libheif-plugin-dav1d libheif-plugin-libde265 libwebp-dev)
need_backports=0
v=$(installed_version libheif-dev); { [ -n "$v" ] && version_at_least "$v" 1.19; } || need_backports=1
v=$(installed_version libwebp-dev); { [ -n "$v" ] && version_at_least "$v" 1.5; } || need_backports=1
for p in libheif-plugin-aomenc libheif-plugin-dav1d libheif-plugin-libde265; do
  [ -n "$(installed_version "$p")" ] || need_backports=1
done
if [ $need_backports = 1 ]; then
  private_sources
  say "installing ${BACKPORTS[*]} from bookworm-backports"
  aptx install -y -qq --no-install-recommends -t bookworm-backports "${BACKPORTS[@]}"
fi

vips_ok() {
  local pc="$VIPS_PREFIX/lib/pkgconfig/vips.pc"
  [ "$(cat "$VIPS_PREFIX/.zarn-built" 2>/dev/null)" = "$VIPS_BUILD_ID" ] || return 1
  [ "$(PKG_CONFIG_PATH="$VIPS_PREFIX/lib/pkgconfig" pkg-config --modversion vips 2>/dev/null)" = "$VIPS_VERSION" ] || return 1
  [ -f "$pc" ]
}

build_vips() {
private_sources
WORK="$PREFIX_ROOT/src"
$SUDO mkdir -p "$WORK"
TARBALL="$WORK/vips_$VIPS_VERSION.orig.tar.gz"
if [ ! -f "$TARBALL" ] || ! echo "$VIPS_SHA256  $TARBALL" | sha256sum -c --quiet - 2>/dev/null; then
  say "fetching the libvips $VIPS_VERSION source package"
  # The .dsc and Debian patch archive may fail their checks here; only the
  # upstream tarball is used, and its checksum is verified below.
  (cd "$WORK" && aptx source --download-only "vips=$VIPS_VERSION-*" >/dev/null 2>&1 || aptx source --download-only vips >/dev/null 2>&1 || true)
fi
[ -f "$TARBALL" ] || die "could not fetch vips_$VIPS_VERSION.orig.tar.gz from the trixie source packages"
echo "$VIPS_SHA256  $TARBALL" | sha256sum -c --quiet - || die "checksum mismatch for $TARBALL"

SRC="$WORK/libvips-$VIPS_VERSION"
$SUDO rm -rf "$SRC"
$SUDO tar -xzf "$TARBALL" -C "$WORK"
[ -d "$SRC" ] || die "unexpected layout of $TARBALL"
say "patching the WebP saver and the error text"
(cd "$SRC" && $SUDO patch -p1 --quiet < "$HERE/patches/vips-webpsave-exact.patch")
# Each caller's error text in a buffer of its own, with the worker threads
# that run its pixels: one process-wide buffer cannot say whose words it holds.
(cd "$SRC" && $SUDO patch -p1 --quiet < "$HERE/patches/vips-error-route.patch")

# ORC's run-time code generation is left out: liborc 0.4.33 crashes now and
# then when several resizes finish at once on different threads.
say "building libvips $VIPS_VERSION into $VIPS_PREFIX"
BUILD="$SRC/build"
$SUDO meson setup "$BUILD" "$SRC" --prefix="$VIPS_PREFIX" --libdir=lib --buildtype=release \
  --auto-features=disabled \
  -Ddeprecated=false -Dexamples=false -Dcplusplus=false -Dintrospection=disabled \
  -Dmodules=disabled \
  -Djpeg=enabled -Dspng=enabled -Dpng=disabled -Dwebp=enabled -Dheif=enabled \
  -Djpeg-xl=enabled -Dlcms=enabled -Dexif=enabled -Dimagequant=enabled \
  -Dorc=disabled -Dzlib=enabled -Dhighway=disabled >"$WORK/meson.log" 2>&1 || { tail -20 "$WORK/meson.log" >&2; die "meson setup failed"; }
$SUDO ninja -C "$BUILD" >/dev/null
$SUDO rm -rf "$VIPS_PREFIX"
$SUDO ninja -C "$BUILD" install >/dev/null
echo "$VIPS_BUILD_ID" | $SUDO tee "$VIPS_PREFIX/.zarn-built" >/dev/null
vips_ok || die "libvips $VIPS_VERSION did not install into $VIPS_PREFIX"
say "libvips $VIPS_VERSION ready"
}

if vips_ok; then
  say "libvips $VIPS_VERSION already built in $VIPS_PREFIX"
else
  build_vips
fi

# The end-to-end test drivers (MCP SDK client, headless browser driver),
# pinned by package-lock.json; reinstalled only when the lock file changes.
ROOT=$(cd "$HERE/.." && pwd)
command -v npm >/dev/null || { $SUDO apt-get update -qq; $SUDO apt-get install -y -qq --no-install-recommends nodejs npm; }
lock_sum=$(sha256sum "$ROOT/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$ROOT/node_modules/.zarn-lock" 2>/dev/null)" != "$lock_sum" ]; then
  say "installing the npm test packages"
  (cd "$ROOT" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) || die "npm ci failed"
  echo "$lock_sum" > "$ROOT/node_modules/.zarn-lock"
else
  say "npm test packages already installed"
fi
