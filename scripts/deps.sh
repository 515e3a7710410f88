#!/usr/bin/env bash
# Installs with apt-get whatever of vexlin's dependencies is missing.
#   scripts/deps.sh          what building and running the agent needs
#   scripts/deps.sh --test   that, plus what the tests and benchmarks need (clang-tidy too:
#                            scripts/test.sh runs the naming check)
#   scripts/deps.sh --tidy   what building needs, plus clang-tidy and the test headers it
#                            reads (scripts/tidy.sh)
#   scripts/deps.sh --package  what building needs, plus the Debian packaging tools
#                              (scripts/package.sh)
set -euo pipefail

build_packages=(
  g++ cmake ninja-build pkg-config
  libnbd-dev libssl-dev libboost1.81-dev libboost-json1.81-dev libnghttp2-dev
  libsystemd-dev prometheus-cpp-dev
  libcurl4-openssl-dev  # the transfer client's HTTP
  nbdkit-plugin-dev  # the nbdkit plugin's API (nbdkit-plugin.h, nbdkit.pc)
)
test_packages=(
  googletest libgtest-dev libgmock-dev libcurl4-openssl-dev curl openssl
  nbdkit libnbd-bin nghttp2-client clang-format  # libnbd-bin: nbdcopy, nbdinfo
  qemu-utils  # qemu-img, qemu-nbd, qemu-io: the transfer client's and the plugin's images
  clang-14 libclang-rt-14-dev  # clang for the thread-safety check and the fuzz targets (libFuzzer)
  tzdata procps
  mandoc groff-base systemd  # the manual page's lint and the service unit's check
  prometheus  # promtool, which checks the metrics page
)

tidy_packages=(clang-tidy googletest libgtest-dev libgmock-dev libcurl4-openssl-dev)
package_packages=(build-essential debhelper dpkg-dev lintian)

wanted=("${build_packages[@]}")
case "${1:-}" in
  --test) wanted+=("${test_packages[@]}" "${tidy_packages[@]}") ;;
  --tidy) wanted+=("${tidy_packages[@]}") ;;
  --package) wanted+=("${package_packages[@]}") ;;
esac

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
