#!/usr/bin/env bash
# Installs every Debian 12 package the project builds, tests and benchmarks with.
# Idempotent; safe to run with no standard input on a new machine.
set -euo pipefail

packages=(
  # toolchain and build
  g++ cmake ninja-build ccache pkg-config git ca-certificates lld
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the fuzz targets: clang 14 and its libFuzzer and sanitizer runtimes
  clang-14 libclang-rt-14-dev
  # formatting, command line
  libfmt-dev libcli11-dev
  # configuration and JSON
  libyaml-dev nlohmann-json3-dev
  # outbound HTTP, TLS, digests, random
  libcurl4-openssl-dev libssl-dev
  # network servers (Asio, Beast)
  libboost1.81-dev
  # compression and checksums
  zlib1g-dev libbz2-dev liblzma-dev libzip-dev
  # regular expressions
  libre2-dev
  # state database
  libsqlite3-dev
  # SQL clients
  libpq-dev libmariadb-dev unixodbc-dev tdsodbc freetds-dev
  # the SQL Server driver's TLS library: its version list is narrowed to
  # TLS 1.2 and newer through a function of ours of the same name
  libgnutls28-dev
  # the ODBC layer's tests talk to PostgreSQL through its ODBC driver
  odbc-postgresql
  # real database servers for the SQL source tests and benchmark (started by
  # the tests themselves)
  postgresql-15 mariadb-server
  # journal and D-Bus (loaded at run time; headers only at build time)
  libsystemd-dev
  # a private system bus and a mock service manager for the service-control tests
  dbus-daemon python3-dbusmock
  # writes the journal files the journal source tests read
  systemd-journal-remote
  # real peers for the HTTP sink tests
  nginx-light haproxy tinyproxy openssl
  # tools that make the tailer's fixtures and drive the rotation tests
  gzip pigz bzip2 pbzip2 logrotate
  # real syslog senders and socket tools for the syslog source tests
  # (logger, loggen, socat, ss)
  bsdutils syslog-ng-core socat iproute2
  # reading the debug-export archive back in its tests
  unzip
  # a plain HTTP client for the status API's tests (curl --unix-socket)
  curl
  # the dashboard's terminal (ncursesw) and the terminal its tests drive
  libncurses-dev tmux
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# A new machine may have empty package lists.
if [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e '^lock$' -e '^partial$' -e '^auxfiles$')" ]; then
  $sudo apt-get update
fi
# The test peers (nginx, haproxy, tinyproxy, PostgreSQL, MariaDB) are
# programs the tests start themselves; their packages must not start them as
# services (a service that fails to start, say on a busy port 80, would
# fail the install). A policy of "deny" keeps the package scripts from
# starting anything while we install, and is removed again afterwards.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  trap '$sudo rm -f "$policy"' EXIT
fi
if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}" </dev/null; then
  # Stale lists: refresh once and try again.
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
fi
