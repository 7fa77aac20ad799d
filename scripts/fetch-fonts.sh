#!/usr/bin/env bash
# Copies the interface fonts into resources/Fonts with their licence texts:
# Roboto from Debian's fonts-roboto-unhinted, Font Awesome Free 6 solid from
# its npm package, fetched with curl (checked against a pinned sha256). Idempotent. Never fails
# the set-up: without the network the program starts on the default font and
# says which files are missing.
set -uo pipefail
cd "$(dirname "$0")/.."

dest=resources/Fonts
mkdir -p "$dest"

roboto=/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF
for f in Roboto-Regular Roboto-Medium Roboto-Bold; do
  if [ -f "$roboto/$f.ttf" ]; then
    cmp -s "$roboto/$f.ttf" "$dest/$f.ttf" || cp "$roboto/$f.ttf" "$dest/$f.ttf"
  else
    echo "[fonts] $roboto/$f.ttf not found (is fonts-roboto-unhinted installed?)" >&2
  fi
done
if [ -f /usr/share/common-licenses/Apache-2.0 ]; then
  cp /usr/share/common-licenses/Apache-2.0 "$dest/Roboto-LICENSE.txt"
fi
[ -f /usr/share/doc/fonts-roboto-unhinted/copyright ] &&
  cp /usr/share/doc/fonts-roboto-unhinted/copyright "$dest/Roboto-COPYRIGHT.txt"

fa_version=6.7.2
fa_sha256=794284b4ac7f3e30825bbeea1a073f542c45dff83f8146625f600f1015c9d52b
fa_stamp="$dest/.fa-solid-900.version"
if [ -f "$dest/fa-solid-900.ttf" ] && [ "$(cat "$fa_stamp" 2>/dev/null)" = "$fa_version" ]; then
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The package's tarball straight from the npm registry: curl is all it needs.
url="https://registry.npmjs.org/@fortawesome/fontawesome-free/-/fontawesome-free-$fa_version.tgz"
tgz="$tmp/fontawesome-free-$fa_version.tgz"
if ! curl -fsSL --max-time 120 -o "$tgz" "$url"; then
  echo "[fonts] could not fetch $url: icons will be missing" >&2
  exit 0
fi
got=$(sha256sum "$tgz" | cut -d' ' -f1)
if [ "$got" != "$fa_sha256" ]; then
  echo "[fonts] Font Awesome tarball checksum mismatch ($got): not used" >&2
  exit 0
fi
tar -xzf "$tgz" -C "$tmp" package/webfonts/fa-solid-900.ttf package/LICENSE.txt &&
  cp "$tmp/package/webfonts/fa-solid-900.ttf" "$dest/fa-solid-900.ttf" &&
  cp "$tmp/package/LICENSE.txt" "$dest/FontAwesome-LICENSE.txt" &&
  echo "$fa_version" > "$fa_stamp"
exit 0
