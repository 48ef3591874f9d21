#!/usr/bin/env bash
# Installs the agent on this host as a system service: the dependencies, a
# release build (its version text carries the project's version and the
# commit), the binary in /usr/local/bin and the systemd unit
# pivra-vez-iravorodi.service, the service user and group, the data
# directory /var/lib/pivra-vez-iravorodi and, when none is there yet, a
# starting configuration /etc/pivra-vez-iravorodi/config.yaml.
# Safe to run again: an existing configuration is kept.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset dist >/dev/null
cmake --build --preset dist -j "$(nproc)"

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
name=pivra-vez-iravorodi
$sudo cmake --install build/dist --prefix /usr/local
if ! getent group "$name" >/dev/null; then $sudo groupadd --system "$name"; fi
if ! getent passwd "$name" >/dev/null; then
  $sudo useradd --system --gid "$name" --home-dir "/var/lib/$name" --no-create-home \
    --shell /usr/sbin/nologin --comment "$name log-shipping agent" "$name"
fi
$sudo install -d -m 0700 -o "$name" -g "$name" "/var/lib/$name"
$sudo install -d -m 0755 -o root -g root "/etc/$name"
if [ ! -e "/etc/$name/config.yaml" ]; then
  $sudo install -m 0640 -o root -g "$name" packaging/config.yaml "/etc/$name/config.yaml"
fi
if [ -d /run/systemd/system ]; then $sudo systemctl daemon-reload; fi
/usr/local/bin/$name version
echo "Installed. Edit /etc/$name/config.yaml, then: sudo systemctl enable --now $name.service"
