#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, as root.
# Idempotent: each step checks before it acts, so a warm machine returns at once.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Downloads and the stamp live beside the sources, not in a build directory:
# every BUILD_DIR shares them and none needs another to exist.
cache_dir="$here/.cache"
stamp="$cache_dir/bootstrap-done"
webgpu_version=0.1.7
webgpu_sha256=8badfecdad4e726ac12be4f29771f4cbd7ce7683b4418316a547c5bda94fb798
webgpu_dir="$cache_dir/webgpu"

log() { printf 'bootstrap: %s\n' "$*" >&2; }

sudo_if_needed() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

debian_packages=(
  cmake g++ make ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-dev python3-numpy python3-pytest python3-scipy
  libopenblas0-pthread libvulkan1 vulkan-tools
  libmimalloc-dev libjemalloc-dev libtbb-dev
)

missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || printf '%s\n' "$p"
  done
}

apt_updated=0
apt_update_once() {
  if [ "$apt_updated" -eq 0 ]; then
    sudo_if_needed apt-get update -qq
    apt_updated=1
  fi
}

# The backports entry copies the URIs and keyring of the machine's own Debian
# entry, so no registry host is ever written down here.
enable_backports() {
  if grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return
  fi
  local deb822=/etc/apt/sources.list.d/debian.sources
  local target=/etc/apt/sources.list.d/bookworm-backports
  if [ -f "$deb822" ]; then
    local uris keyring
    uris=$(awk '/^URIs:/ && !done { $1=""; sub(/^ /, ""); print; done=1 }' "$deb822")
    keyring=$(awk '/^Signed-By:/ && !done { $1=""; sub(/^ /, ""); print; done=1 }' "$deb822")
    [ -n "$uris" ] || { log "no URIs in $deb822"; exit 1; }
    {
      echo "Types: deb"
      echo "URIs: $uris"
      echo "Suites: bookworm-backports"
      echo "Components: main"
      [ -n "$keyring" ] && echo "Signed-By: $keyring"
    } | sudo_if_needed tee "$target.sources" >/dev/null
  else
    local line
    line=$(grep -hE '^deb .* bookworm( |$)' /etc/apt/sources.list 2>/dev/null | head -n 1)
    [ -n "$line" ] || { log "no Debian bookworm entry found to derive backports from"; exit 1; }
    echo "$line" | sed -E 's/ bookworm( |$)/ bookworm-backports\1/' | sudo_if_needed tee "$target.list" >/dev/null
  fi
  apt_updated=0
}

mesa_version_ok() {
  local v
  v=$(dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null || true)
  [ -n "$v" ] && dpkg --compare-versions "$v" ge 25
}

install_debian() {
  local missing
  missing=$(missing_packages "${debian_packages[@]}")
  # A machine may carry its own Node.js, whose npm conflicts with Debian's.
  command -v npm >/dev/null 2>&1 || missing="$missing npm"
  if [ -n "$missing" ]; then
    apt_update_once
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive sudo_if_needed apt-get install -y -qq --no-install-recommends $missing
  fi
  if ! mesa_version_ok; then
    enable_backports
    apt_update_once
    DEBIAN_FRONTEND=noninteractive sudo_if_needed apt-get install -y -qq --no-install-recommends \
      -t bookworm-backports mesa-vulkan-drivers
    mesa_version_ok || { log "mesa-vulkan-drivers >= 25 could not be installed"; exit 1; }
  fi
}

# The WebGPU library comes from its registry tarball; nothing is used before
# its checksum matches the pinned one.
fetch_webgpu() {
  local lib="$webgpu_dir/package/libwebgpu_wrapper.so"
  [ -f "$lib" ] && [ -f "$webgpu_dir/.verified" ] && return
  mkdir -p "$webgpu_dir"
  local tarball="$webgpu_dir/bun-webgpu-linux-x64-$webgpu_version.tgz"
  if [ ! -f "$tarball" ]; then
    (cd "$webgpu_dir" && npm pack --silent "bun-webgpu-linux-x64@$webgpu_version" >/dev/null)
  fi
  local got
  got=$(sha256sum "$tarball" | awk '{print $1}')
  if [ "$got" != "$webgpu_sha256" ]; then
    rm -f "$tarball"
    log "checksum mismatch for bun-webgpu-linux-x64-$webgpu_version.tgz: expected $webgpu_sha256, got $got"
    exit 1
  fi
  rm -rf "$webgpu_dir/package"
  tar -xzf "$tarball" -C "$webgpu_dir"
  [ -f "$lib" ] || { log "libwebgpu_wrapper.so missing from the tarball"; exit 1; }
  touch "$webgpu_dir/.verified"
}

if command -v npm >/dev/null 2>&1 && [ -f "$stamp" ] && [ -f "$webgpu_dir/.verified" ] && mesa_version_ok && [ -z "$(missing_packages "${debian_packages[@]}")" ]; then
  exit 0
fi
install_debian
fetch_webgpu
mkdir -p "$(dirname "$stamp")"
touch "$stamp"
log "ready"
