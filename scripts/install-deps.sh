#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Tarnwell need.
# Idempotent: asks apt only for what is missing, and runs 'apt-get update' only then.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake make pkg-config ccache git lld
  # libraries the program links
  libsndfile1-dev libkissfft-dev zlib1g-dev
  # the compound-file container under the AAF export
  libgsf-1-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  librtaudio-dev libpulse-dev
  # the update check's HTTPS request (its tests make a certificate with openssl)
  libcurl4-openssl-dev openssl
  # the window: GLFW, OpenGL, Dear ImGui (with stb for images)
  libglfw3-dev libgl-dev libimgui-dev libstb-dev
  # the window's X11 id for the desktop's file chooser (GLFW's native header
  # needs the RandR header); GIO's D-Bus client speaks to the portal
  libx11-dev libxrandr-dev libglib2.0-dev
  # the interface fonts (Font Awesome is fetched with curl)
  fonts-roboto-unhinted curl ca-certificates
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # oracles used only by tests and benchmarks
  libebur128-dev libsoxr-dev libsamplerate0-dev ffmpeg sox sndfile-programs mediainfo jq
  # the standard-library reader of the recipe and manifest in delivered files
  python3
  # readers of the AAF compound file that share no code with libgsf, and libgsf's own
  libgsf-bin python3-olefile libolecf-utils
  # a virtual display for the window tests and screenshots
  xvfb xauth
  # a private session bus for the fake desktop portal
  dbus-daemon
  # a null-sink sound server for the real-device playback test
  pulseaudio pulseaudio-utils
  # fuzzing harnesses (libFuzzer)
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  bash "$(dirname "$0")/fetch-fonts.sh"
  exit 0
fi

echo "[deps] installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

bash "$(dirname "$0")/fetch-fonts.sh"
