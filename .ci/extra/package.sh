#!/usr/bin/env bash
# Builds the Debian package in a copy of the tree, checks it with lintian,
# installs it, runs the installed binary, and purges it again.
set -euo pipefail
cd "$(dirname "$0")/../.."

version=$(dpkg-parsechangelog -S Version)
work=$(mktemp -d /tmp/orvand-package.XXXXXX)
cleanup() {
    if dpkg-query -W -f='${Status}' orvand 2>/dev/null | grep -q 'ok installed'; then
        apt-get purge -y -q orvand </dev/null >/dev/null || dpkg --purge orvand || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

src=$work/orvand-$version
mkdir "$src"
# The tree as committed plus what is not ignored; no build directories.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
        tar --null -T - -cf - | tar -C "$src" -xf -
else
    tar --exclude=./.git --exclude=./build --exclude='./build-*' -cf - . |
        tar -C "$src" -xf -
fi

echo "== dpkg-buildpackage"
(cd "$src" && timeout 900 dpkg-buildpackage -us -uc -b) </dev/null > "$work/build.log" 2>&1 || {
    tail -n 60 "$work/build.log"; exit 1; }
deb=$(ls "$work"/orvand_"$version"_*.deb)
dpkg-deb -c "$deb"
for path in ./usr/sbin/orvand ./usr/share/man/man8/orvand.8.gz \
    ./usr/share/bash-completion/completions/orvand; do
    dpkg-deb -c "$deb" | awk '{print $NF}' | grep -qxF "$path" || {
        echo "the package lacks $path"; exit 1; }
done

echo "== lintian"
# Errors fail the step; warnings are shown.
timeout 600 lintian --fail-on error --tag-display-limit 0 "$work"/orvand_"$version"_*.changes </dev/null

echo "== install"
export DEBIAN_FRONTEND=noninteractive
timeout 600 apt-get install -y -q "$deb" </dev/null
status=0
/usr/sbin/orvand -h 2> "$work/usage" || status=$?
[ "$status" -eq 0 ] || { echo "orvand -h exited with $status"; exit 1; }
grep -q '^usage: orvand ' "$work/usage" || { echo "no usage text:"; cat "$work/usage"; exit 1; }
grep -q -- '--supervisor-pidfile' "$work/usage"
man -w orvand >/dev/null 2>&1 || [ -e /usr/share/man/man8/orvand.8.gz ]
echo "installed /usr/sbin/orvand runs"

echo "== purge"
apt-get purge -y -q orvand </dev/null
[ ! -e /usr/sbin/orvand ] || { echo "/usr/sbin/orvand left after purge"; exit 1; }
echo "package: ok"
