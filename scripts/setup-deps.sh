#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with,
# and every program a test runs: exiftool, exiv2, cjpeg, rdjpgcom and
# wrjpgcom write and read the metadata and JPEG test files, pngcheck checks
# the PNG files written; ImageMagick's convert and libtiff's tiffcp make the
# photographs stored turned; Xvfb, xdotool and xwd run the editor's window,
# and openbox gives it a window manager when the editor is tried by hand on
# Xvfb; nm (binutils) reads the
# libraries' exports; setpriv, unshare and mount (util-linux, mount) run
# programs as another user and on a small file system; setfacl, getfacl
# (acl), setfattr and getfattr (attr) make and read back the ACLs and user.*
# attributes of saved files; qemu-i386 runs the 32-bit tests where the
# kernel cannot. A test whose program is missing
# fails and names the package.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libopencv-core-dev libopencv-imgproc-dev
  liblcms2-dev libfftw3-dev libeigen3-dev libboost-dev zlib1g-dev libjpeg-dev libtiff-dev
  libgomp1
  libopenimageio-dev libexiv2-dev libpng-dev
  libimage-exiftool-perl exiv2 libjpeg-turbo-progs imagemagick libtiff-tools pngcheck
  qt6-base-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools libgl-dev
  libxcb1-dev xvfb xauth xdotool x11-apps openbox
  fonts-dejavu-core
  clang libclang-rt-14-dev libomp-dev
  gcc-multilib g++-multilib
  qemu-user
  ccache
  binutils util-linux mount acl attr
)

# The 32-bit build (engine, editor, plug-in) links the i386 builds of the
# same libraries, installed side by side with the amd64 ones. Eigen and
# Boost are headers only; moc and the other Qt tools are the amd64 ones.
packages_i386=(
  qt6-base-dev:i386 libopencv-core-dev:i386 libopencv-imgproc-dev:i386
  libfftw3-dev:i386 liblcms2-dev:i386 libgomp1:i386 libxcb1-dev:i386
)

missing=()
for p in "${packages[@]}" "${packages_i386[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
