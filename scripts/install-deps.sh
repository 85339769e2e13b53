#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; the one list of them.
# Quick when everything is present already.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build make pkg-config
  libxml2-dev libcurl4-openssl-dev libboost-dev
  # the exchange history
  libsqlite3-dev
  # tests
  googletest libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev openssl
  php-cli php-soap
  # the window, its credential store, and driving it under a real X server
  qt6-base-dev qtkeychain-qt6-dev libgl-dev libxcb1-dev
  fonts-liberation fonts-dejavu-core locales
  xvfb xauth xdotool x11-utils imagemagick openbox
  dbus dbus-daemon gnome-keyring libsecret-tools
  # trovik-call reads a gateway's password from the credential store without Qt
  libsecret-1-dev
  # make run asks whether a gateway answers already
  curl
  # other SOAP stacks that call the sandbox gateway
  python3-zeep python3-suds libsoap-lite-perl
  # installing: the install tree's checks and the Debian package
  desktop-file-utils appstream man-db groff-base bash-completion dpkg-dev fakeroot lintian file
  # benchmarks, fuzzing and static checks
  clang libclang-rt-14-dev clang-tidy clang-format
  libbenchmark-dev nginx-light wrk gsoap libgsoap-dev
)

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The window's tests read the time and date formats of these locales; generate them when missing.
regenerate=""
for l in de_DE en_US en_GB fr_CA fi_FI ja_JP ko_KR zh_CN ar_EG; do
  if ! locale -a 2>/dev/null | grep -qix "$l.utf-\?8"; then
    "${sudo[@]}" sed -i "s/^# *\($l.UTF-8 UTF-8\)/\1/" /etc/locale.gen
    grep -q "^$l.UTF-8 UTF-8" /etc/locale.gen || echo "$l.UTF-8 UTF-8" | "${sudo[@]}" tee -a /etc/locale.gen >/dev/null
    regenerate=1
  fi
done
if [[ -n "$regenerate" ]]; then "${sudo[@]}" locale-gen >/dev/null; fi
