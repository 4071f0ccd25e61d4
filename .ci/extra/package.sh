#!/usr/bin/env bash
# Builds the Debian package in a copy of the tree, checks that the build
# leaves that copy as clean as it found it, checks the package with
# lintian, installs it, runs the installed binary, and purges it again.
# As root it first installs the packaging tools (.ci/packages-package).
set -euo pipefail
cd "$(dirname "$0")/../.."

bash .ci/install-deps package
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
# The copy as a repository of its own, so that what the build leaves in it
# shows as git status shows it in a working tree.
git -C "$src" init -q
git -C "$src" add -A
git -C "$src" -c user.name=ci -c user.email=ci@localhost commit -q -m copy

echo "== dpkg-buildpackage"
(cd "$src" && timeout 900 dpkg-buildpackage -us -uc -b) </dev/null > "$work/build.log" 2>&1 || {
    tail -n 60 "$work/build.log"; exit 1; }
echo "== the tree after the build"
left=$(git -C "$src" status --porcelain --untracked-files=all)
[ -z "$left" ] || {
    echo "the package build leaves the tree dirty (neither ignored nor built out of tree):"
    echo "$left"; exit 1; }
echo "clean"
deb=$(ls "$work"/orvand_"$version"_*.deb)
dpkg-deb -c "$deb"
for path in ./usr/sbin/orvand ./usr/share/man/man8/orvand.8.gz \
    ./usr/share/bash-completion/completions/orvand; do
    dpkg-deb -c "$deb" | awk '{print $NF}' | grep -qxF "$path" || {
        echo "the package lacks $path"; exit 1; }
done
# Every example of the tree, under the documentation's examples.
for example in examples/*; do
    dpkg-deb -c "$deb" | awk '{print $NF}' |
        grep -qxF "./usr/share/doc/orvand/$example" || {
        echo "the package lacks /usr/share/doc/orvand/$example"; exit 1; }
done

echo "== lintian"
# Errors fail the step; warnings are shown.
timeout 600 lintian --fail-on error --tag-display-limit 0 "$work"/orvand_"$version"_*.changes </dev/null

echo "== install"
export DEBIAN_FRONTEND=noninteractive
timeout 600 apt-get install -y -q -o DPkg::Lock::Timeout=300 "$deb" </dev/null
status=0
/usr/sbin/orvand -h 2> "$work/usage" || status=$?
[ "$status" -eq 0 ] || { echo "orvand -h exited with $status"; exit 1; }
grep -q '^usage: orvand ' "$work/usage" || { echo "no usage text:"; cat "$work/usage"; exit 1; }
grep -q -- '--supervisor-pidfile' "$work/usage"
man -w orvand >/dev/null 2>&1 || [ -e /usr/share/man/man8/orvand.8.gz ]
echo "installed /usr/sbin/orvand runs"

echo "== purge"
apt-get purge -y -q -o DPkg::Lock::Timeout=300 orvand </dev/null
[ ! -e /usr/sbin/orvand ] || { echo "/usr/sbin/orvand left after purge"; exit 1; }
echo "package: ${deb##*/} built leaving the tree clean, with the examples; no lintian error; installed, run and purged"
