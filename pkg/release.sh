#!/bin/bash
# Builds the release packages into dist/, which it clears first:
#
#   tmcdflags-VERSION-win32.zip          tmcdflags.exe (32-bit), README.txt, CHANGES.txt, LICENSE.txt
#   tmcdflags_VERSION_ARCH.deb           the Linux program, its man page and notes (NEWS.gz: CHANGES.md)
#   tmcdflags-VERSION-linux-MACHINE.tar.gz  the same files as the .deb's /usr
#   tmcdflags-VERSION-1.MACHINE.rpm      the same program and man page, LICENSE and CHANGES.md
#   SHA256SUMS
#
# for each Linux machine: x86_64 (Debian's amd64), built with g++, and
# aarch64 (arm64), built with g++-aarch64-linux-gnu. The Linux program is
# fully static, so the .deb depends on no library and the tarball runs on
# any Linux of its machine.
#
#   pkg/release.sh        (or: make release)
#
# VERSION is the one in project() in CMakeLists.txt. Each package holds what
# `cmake --install` lays out from a fresh Release build (in build-release/),
# packed by GNU tar and gzip, Info-ZIP's zip, dpkg-deb and rpmbuild (the
# .rpm from pkg/tmcdflags.spec), and every byte of dist/ follows from the
# sources and the time of the last commit (SOURCE_DATE_EPOCH, which must be
# set outside a git checkout), so a build anywhere else gives the same
# files: pkg/check_reproducible.sh checks that.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd -P)
cd "$src"

# The tools run in an environment of this script's own making, so that no
# variable of the builder's reaches them: CXXFLAGS, LDFLAGS, CXX and
# CMAKE_TOOLCHAIN_FILE steer CMake, MAKEFLAGS the compile lines, GZIP, ZIP,
# ZIPOPT and TAR_OPTIONS the archivers, DPKG_DEB_* and DEB_HOST_ARCH the
# .deb, RPM_CONFIGDIR rpmbuild, PATH which programs run at all, HOME the
# ~/.rpmmacros and ~/.rpmrc rpmbuild would read. Only the time of the
# release comes in. LC_ALL=C makes sort order by bytes; TZ=UTC gives the
# zip, which holds local times with no zone, the same dates everywhere.
if [ "${TMCDFLAGS_RELEASE_ENV:-}" != clean ]; then
    if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$src" ]; then
        SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
        if ! git diff --quiet HEAD --; then
            echo "$0: warning: the tree differs from the last commit, whose time the packages get" >&2
        fi
    elif [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
        echo "$0: not a git checkout: set SOURCE_DATE_EPOCH to the release's time (seconds since 1970)" >&2
        exit 1
    fi
    exec env -i TMCDFLAGS_RELEASE_ENV=clean PATH=/usr/bin:/bin HOME=/nonexistent \
        LC_ALL=C TZ=UTC SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" "$src/pkg/release.sh"
fi

missing=
for tool in cmake g++ aarch64-linux-gnu-g++ i686-w64-mingw32-g++ dpkg-gencontrol dpkg-deb tar gzip zip rpmbuild; do
    command -v "$tool" >/dev/null || missing="$missing $tool"
done
if [ -n "$missing" ]; then
    echo "$0: missing from $PATH:$missing" >&2
    echo "Debian: apt-get install cmake g++ g++-aarch64-linux-gnu g++-mingw-w64-i686 dpkg-dev zip rpm" >&2
    exit 1
fi

version=$(sed -n 's/^project(tmcdflags VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
changelog_version=$(dpkg-parsechangelog -l pkg/changelog -S Version)
if [ -z "$version" ] || [ "$changelog_version" != "$version" ]; then
    echo "$0: CMakeLists.txt has version '$version' but pkg/changelog's last entry is $changelog_version" >&2
    exit 1
fi
name=tmcdflags-$version
build=$src/build-release
dist=$src/dist
rm -rf "$build" "$dist"
mkdir -p "$dist"

cmake -S . -B "$build/linux-x86_64" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTMCDFLAGS_WERROR=OFF -DCMAKE_CXX_COMPILER=g++
cmake --build "$build/linux-x86_64" -j2
cmake -S . -B "$build/linux-aarch64" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTMCDFLAGS_WERROR=OFF \
    --toolchain "$src/cmake/toolchain-aarch64-linux.cmake"
cmake --build "$build/linux-aarch64" -j2
cmake -S . -B "$build/win32" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTMCDFLAGS_WERROR=OFF \
    --toolchain "$src/cmake/toolchain-mingw-i686.cmake"
cmake --build "$build/win32" -j2

# Files get their modes and dates here, not from the umask or the clock.
normalize() {
    find "$1" -type d -exec chmod 0755 {} +
    find "$1" -type f -perm /111 -exec chmod 0755 {} +
    find "$1" -type f ! -perm /111 -exec chmod 0644 {} +
    find "$1" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
}

# Windows: one folder in a zip. zip -r would add the files in the order
# the file system lists them; -X leaves out the owner and the extra dates.
win=$build/stage/win32
cmake --install "$build/win32" --prefix "$win/$name"
normalize "$win"
zip_file=$name-win32.zip
(cd "$win" && find "$name" | sort | zip -q -X -9 "$dist/$zip_file" -@)

# Debian: the package's tree in debian/tmcdflags beside a debian/control,
# where dpkg-gencontrol expects them. The architecture is named here, not
# taken from the build machine or the builder's DEB_HOST_ARCH. The static
# program needs no library, so the package has no Depends; lintian's
# statically-linked-binary is overridden in the .deb, the only place it
# looks. The tarball holds the same files as the .deb's /usr, but for the
# override, under one folder.
# linux_packages MACHINE DEBIAN_ARCH
linux_packages() {
    local machine=$1 arch=$2
    local deb=$build/stage/debian-$arch
    local root=$deb/debian/tmcdflags
    mkdir -p "$root/DEBIAN"
    cp pkg/control pkg/changelog "$deb/debian/"
    cmake --install "$build/linux-$machine" --prefix "$root/usr"
    gzip -9n "$root/usr/share/man/man1/tmcdflags.1" "$root/usr/share/doc/tmcdflags/changelog" \
        "$root/usr/share/doc/tmcdflags/NEWS"
    install -D -m 0644 pkg/lintian-overrides "$root/usr/share/lintian/overrides/tmcdflags"
    (
        cd "$deb"
        DEB_HOST_ARCH=$arch dpkg-gencontrol -v"$version" -ptmcdflags -Pdebian/tmcdflags
        cd "$root"
        find usr -type f | sort | xargs md5sum >DEBIAN/md5sums
    )
    normalize "$root"
    local deb_file=tmcdflags_${version}_$arch.deb
    dpkg-deb --root-owner-group --build "$root" "$dist/$deb_file"

    local tar_file=$name-linux-$machine.tar.gz
    tar --create --format=ustar --directory="$root" --transform="s,^usr,$name," \
        --exclude=usr/share/lintian \
        --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
        --mode=u=rwX,go=rX usr | gzip -9n >"$dist/$tar_file"
    linux_files="$linux_files $deb_file $tar_file"
    rpm_package "$machine" "$root"
}

# pkg/changelog's entries as an rpm %changelog, newest first as there: each
# entry's items under "* DAY MON DD YYYY NAME <MAIL> - VERSION-1", and the
# % doubled, as rpm expands macros in it.
rpm_changelog() {
    awk '
        /^tmcdflags \(/ { version = substr($2, 2, length($2) - 2); items = ""; next }
        /^  \* / { items = items "- " substr($0, 5) "\n"; next }
        /^    / { items = items "  " substr($0, 5) "\n"; next }
        /^ -- / {
            split(substr($0, 5), trailer, "  ")
            split(trailer[2], date, " ")
            printf "%s* %s %s %s %s %s - %s-1\n%s", separator, substr(date[1], 1, 3), date[3], date[2],
                date[4], trailer[1], version, items
            separator = "\n"
        }
    ' pkg/changelog | sed 's/%/%%/g'
}

# Red Hat: the program and man page of the .deb's tree, LICENSE as %license
# and CHANGES.md as %doc, with the %description of pkg/control and the
# %changelog of pkg/changelog. rpmbuild quotes none of the paths of its
# folders in its scripts, and a checkout's path may have a space in: its
# folders lie in one of /tmp of this script's own, and it writes nowhere
# else but the package in dist/.
# rpm_package MACHINE TREE
rpm_package() {
    local machine=$1 tree=$2
    local stage=$rpm_top/$machine
    mkdir -p "$stage/build" "$stage/tmp"
    cp LICENSE CHANGES.md "$stage/build/"
    {
        cat pkg/tmcdflags.spec
        printf '\n%%description\n'
        sed -n '/^Description:/,$ s/^ //p' pkg/control | sed 's/^\.$//; s/%/%%/g'
        printf '\n%%changelog\n'
        rpm_changelog
    } >"$stage/tmcdflags.spec"
    rpmbuild -bb --quiet --target "$machine" \
        --define "_topdir $stage" --define "_builddir $stage/build" --define "_tmppath $stage/tmp" \
        --define "_rpmdir $dist" --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" \
        --define "tmcdflags_version $version" --define "tmcdflags_tree $tree" \
        --define "tmcdflags_summary $(sed -n 's/^Description: \(.\)/\u\1/p' pkg/control)" \
        "$stage/tmcdflags.spec"
    linux_files="$linux_files $name-1.$machine.rpm"
}
rpm_top=$(mktemp -d -t tmcdflags-rpm.XXXXXX)
trap 'rm -rf "$rpm_top"' EXIT
linux_files=
linux_packages x86_64 amd64
linux_packages aarch64 arm64

# shellcheck disable=SC2086 # the list is words
(cd "$dist" && sha256sum "$zip_file" $linux_files >SHA256SUMS)
echo "$0: in $dist:"
cat "$dist/SHA256SUMS"
