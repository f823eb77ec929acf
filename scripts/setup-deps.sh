#!/usr/bin/env bash
# Installs what the build needs on a fresh machine and prepares the two
# dependencies that come as Debian source packages (LZMA SDK, Botan 3).
# Everything it fetches or builds lands in .deps/ (git-ignored) and is reused.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps="$root/.deps"
mkdir -p "$deps"

packages=(g++ make cmake pkg-config libcrypto++-dev libgtest-dev googletest
          python3 dpkg-dev xz-utils libpng-dev zlib1g-dev liblzma-dev)
# The fuzz targets (scripts/fuzz.sh): clang, and the runtime that holds
# libFuzzer and the sanitizers for Debian 12's clang 14.
packages+=(clang libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# A private apt configuration for source packages: the machine's own archive
# addresses, as deb-src, for bookworm and trixie. The system's apt setup and
# its package lists stay as they are.
apt_dir="$deps/apt"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "APT::Sandbox::User=root")

machine_archive_uris() {
    {
        cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '/^URIs:/ {for (i = 2; i <= NF; i++) print $i}'
        cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; break } }'
    } | grep -v -- '-security' | grep -E '/debian/?$' | sort -u
}

prepare_private_apt() {
    [ -f "$apt_dir/ready" ] && return 0
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    : > "$apt_dir/sources.list"
    for uri in $(machine_archive_uris); do
        for suite in bookworm trixie; do
            echo "deb-src [signed-by=$keyring] $uri $suite main" >> "$apt_dir/sources.list"
        done
    done
    if [ ! -s "$apt_dir/sources.list" ]; then
        echo "setup: no Debian archive found in the machine's apt configuration" >&2
        exit 1
    fi
    apt-get "${apt_opts[@]}" update -qq
    touch "$apt_dir/ready"
}

# Fetches a source package into $deps/src/<name> (the upstream tree only).
fetch_source() {
    local name=$1 dest="$deps/src/$1"
    [ -f "$dest/.fetched" ] && return 0
    prepare_private_apt
    local work="$deps/src/$name.download"
    rm -rf "$work" "$dest"
    mkdir -p "$work" "$dest"
    (cd "$work" && apt-get "${apt_opts[@]}" source --download-only -qq "$name" >/dev/null)
    local orig
    orig=$(ls "$work"/*.orig.tar.* | head -n 1)
    tar -xf "$orig" -C "$dest"
    # Some upstream tarballs have one top folder, others none: flatten the first case.
    local entries=("$dest"/*)
    if [ ${#entries[@]} -eq 1 ] && [ -d "${entries[0]}" ]; then
        mv "${entries[0]}"/* "${entries[0]}"/.[!.]* "$dest"/ 2>/dev/null || true
        rmdir "${entries[0]}"
    fi
    rm -rf "$work"
    touch "$dest/.fetched"
}

# LZMA SDK: the C sources are compiled by CMake into a static library, so a
# sanitizer build instruments them too. 23.01 or later is needed.
fetch_source 7zip
lzma_major=$(awk '/define MY_VER_MAJOR/ {print $3}' "$deps/src/7zip/C/7zVersion.h" | tr -dc '0-9')
if [ "${lzma_major:-0}" -lt 23 ]; then
    echo "setup: LZMA SDK $lzma_major is older than 23.01" >&2
    exit 1
fi

# Botan 3, reduced to Kyber and the system RNG, as a static library.
botan_prefix="$deps/botan"
if [ ! -f "$botan_prefix/.built" ]; then
    fetch_source botan3
    echo "setup: building Botan (Kyber only), this takes a few minutes once"
    log="$deps/botan-build.log"
    if ! (
        cd "$deps/src/botan3"
        python3 configure.py --minimized-build --enable-modules=kyber,system_rng \
            --disable-shared-library --build-targets=static --without-documentation \
            --prefix="$botan_prefix"
        make -j"$(nproc)"
        make install
    ) >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "setup: the Botan build failed; its log is $log" >&2
        exit 1
    fi
    touch "$botan_prefix/.built"
fi
echo "setup: dependencies ready in .deps/"
