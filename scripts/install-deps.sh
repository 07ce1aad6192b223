#!/usr/bin/env bash
# Installs every build and test dependency from Debian packages.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libutf8proc-dev libjson-c-dev libzip-dev zip unzip
  libglm-dev
  libsdl2-dev libegl-dev libgl-dev libgl1-mesa-dev libgl1-mesa-dri libegl-mesa0
  libvkd3d-dev libspirv-cross-c-shared-dev spirv-tools glslang-tools
  lua5.4 luajit
  libpng-dev pngcheck
  libjpeg62-turbo-dev libjpeg-turbo-progs libgif-dev giflib-tools libbz2-dev bzip2 libfreetype-dev
  python3 python3-pil python3-freetype python3-fonttools fonts-dejavu-core
  lldb llvm clang-14 libclang-rt-14-dev
  sox libvorbis-dev vorbis-tools
  libx11-dev xvfb xdotool x11-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
