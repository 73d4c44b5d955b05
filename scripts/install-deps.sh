#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the project.
#   install-deps.sh [--log FILE] [bench] [PACKAGE...]
# Says in one line what it installs; apt's own output goes to FILE
# (install.log in the current directory by default) and is shown only when
# the installation fails.
set -euo pipefail

log=install.log
if [ "${1:-}" = --log ]; then
  log=$2
  shift 2
fi

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/zlib.h ] || need+=(zlib1g-dev)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
# The fuzz targets build with clang and its libFuzzer runtime.
command -v clang++ >/dev/null || need+=(clang)
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null || need+=(libclang-rt-dev)
# The manual pages are made with python3. The package checks use lintian,
# dpkg-shlibdeps, and systemd's tools (systemd-analyze, systemd-sysusers and
# systemd-tmpfiles for the maintainer scripts); none needs systemd running.
command -v python3 >/dev/null || need+=(python3)
command -v lintian >/dev/null || need+=(lintian)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v systemd-analyze >/dev/null || need+=(systemd)
# velstra-web serves its page from one event loop of Boost.Beast (headers
# only), with OpenSSL for TLS; its test drives Debian's Chromium, headless,
# from a script run by node.
[ -f /usr/include/boost/beast.hpp ] || need+=(libboost-dev)
[ -f /usr/include/openssl/ssl.h ] || need+=(libssl-dev)
command -v pkg-config >/dev/null || need+=(pkg-config)
command -v node >/dev/null || need+=(nodejs)
if ! command -v chromium >/dev/null && [ -z "${VELSTRA_CHROMIUM:-}" ]; then
  need+=(chromium)
fi
# The test command checks the formatting and the shell scripts.
command -v clang-format >/dev/null || need+=(clang-format)
command -v shellcheck >/dev/null || need+=(shellcheck)
# The clients reach hosts through ssh; their tests start Debian's sshd.
command -v ssh >/dev/null || need+=(openssh-client)
[ -x /usr/sbin/sshd ] || need+=(openssh-server)
# The TLS test makes its certificate with openssl.
command -v openssl >/dev/null || need+=(openssl)
# The page's monospaced and plain text, in the browser and its screenshots.
[ -d /usr/share/fonts/truetype/dejavu ] || need+=(fonts-dejavu-core)
for extra in "$@"; do
  case "$extra" in
    # The benchmarks: Google Benchmark, libcrypto as the cipher's yardstick,
    # and socat for the scripted feed they are compared with.
    bench)
      [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
      [ -f /usr/include/openssl/blowfish.h ] || need+=(libssl-dev)
      command -v socat >/dev/null || need+=(socat)
      ;;
    *) need+=("$extra") ;;
  esac
done

if [ ${#need[@]} -gt 0 ]; then
  echo "== installing what this machine lacks to build and test Velstra (a few minutes, once): ${need[*]}; apt's output: $log"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  if ! { "${sudo_cmd[@]}" apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${need[@]}"; } >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "install-deps.sh: the installation failed; apt's whole output is in $log" >&2
    exit 1
  fi
fi
