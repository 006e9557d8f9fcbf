#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent and quiet when
# everything is present. Usage: scripts/install-deps.sh [core|all] [--check]
# --check installs nothing: exit status 0 when everything is present, 1 when something is missing.
set -euo pipefail

# The cloud server builds headless, so its libraries are core ones.
core=(cmake ninja-build g++ pkg-config libsqlite3-dev nlohmann-json3-dev libfmt-dev libspdlog-dev
      libpcre2-dev libgtest-dev libgmock-dev libbenchmark-dev clang-16 libclang-rt-16-dev locales
      libboost1.81-dev libsodium-dev libsecret-1-dev libcurl4-openssl-dev libpq-dev minisign curl
      postgresql-15 wrk sqlite3 time clang-format)
shell=(libwebkit2gtk-4.1-dev libgtk-3-dev libbrotli-dev libxtst-dev
       xvfb xauth webkit2gtk-driver nodejs npm python3 fonts-noto-color-emoji iproute2
       wine g++-mingw-w64-x86-64)

set_name=all
check_only=0
for arg in "$@"; do
  case "$arg" in
    core | all) set_name=$arg ;;
    --check) check_only=1 ;;
    *) echo "usage: $0 [core|all] [--check]" >&2; exit 2 ;;
  esac
done
want=("${core[@]}")
if [[ "$set_name" == all ]]; then want+=("${shell[@]}"); fi

missing=()
for pkg in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
# Node.js may come from outside Debian's packages on some machines; accept any node >= 18.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for pkg in "${missing[@]}"; do [[ "$pkg" == nodejs || "$pkg" == npm ]] || filtered+=("$pkg"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((check_only)); then
  ((${#missing[@]} == 0))
  exit
fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q "${missing[@]}" >/dev/null
fi

# A locale with a decimal comma, for the tests that show number reading ignores the locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  localedef -i de_DE -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1 || true
fi
