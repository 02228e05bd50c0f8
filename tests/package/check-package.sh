#!/bin/sh
# Builds the Debian package, checks it with lintian, installs it with apt,
# starts the installed program on a display and removes the package again.
#
#   tests/package/check-package.sh [BUILD-DIR | none]
#
# Without a build directory (or with "none") it builds in a temporary one.
# The package's configuration turns warnings into errors, as CI builds it.
# Needs root, and: cmake, g++, dpkg-dev, lintian, xvfb, openbox, x11-utils,
# xdotool, dbus, libglib2.0-bin, appstream, desktop-file-utils, plus the project's build
# dependencies.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
package=kelto-writing
title='دستیارِ نوشتن'

say() { printf '== %s\n' "$*"; }
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

# ---------------------------------------------------------------------------
# Runs inside the display: starts the installed program and looks at it.
smoke() {
  home=$1
  mkdir -p "$home/data" "$home/tmp"
  HOME=$home XDG_DATA_HOME=$home/data TMPDIR=$home/tmp /usr/bin/kelto-writing >"$home/log" 2>&1 &
  pid=$!
  status=0
  check_running_program "$pid" || status=1
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ "$status" -eq 0 ] || { sed 's/^/  program: /' "$home/log" >&2; return 1; }
}

# As the desktop starts a D-Bus activatable application: the session bus
# starts the program from its service file, in the user's directories.
smoke_activated() {
  home=$1
  # The display's bus starts only the services of its own folder: the
  # installed service file is put there.
  ln -s "/usr/share/dbus-1/services/$identifier.service" "$KELTO_DISPLAY_SERVICES/" || return 1
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.UpdateActivationEnvironment \
    "{'DISPLAY': '$DISPLAY', 'XAUTHORITY': '${XAUTHORITY:-}', 'GDK_BACKEND': 'x11', 'NO_AT_BRIDGE': '1', 'HOME': '$home', 'XDG_DATA_HOME': '$home/data', 'TMPDIR': '$home/tmp'}" \
    >/dev/null || return 1
  gdbus call --session --dest "$identifier" --object-path "/$(echo "$identifier" | tr . /)" \
    --method org.freedesktop.Application.Activate "{}" >/dev/null ||
    { echo "the session bus did not start $identifier" >&2; return 1; }
  pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$identifier" | sed 's/.*uint32 \([0-9]*\).*/\1/')
  status=0
  wait_for 30 titled_window "$pid" >/dev/null || { echo "the activated program shows no window titled $title" >&2; status=1; }
  [ "$status" -ne 0 ] || say "started by the session bus, process $pid shows its window"
  kill "$pid" 2>/dev/null || true
  return $status
}

wait_for() {
  # wait_for SECONDS COMMAND...: retries the command every 0.2 s.
  tries=$(($1 * 5))
  shift
  while [ "$tries" -gt 0 ]; do
    if "$@"; then return 0; fi
    kill -0 "$pid" 2>/dev/null || { echo "the program ended early" >&2; return 1; }
    sleep 0.2
    tries=$((tries - 1))
  done
  return 1
}

titled_window() {
  for window in $(xdotool search --pid "$1" 2>/dev/null); do
    if xprop -id "$window" _NET_WM_NAME 2>/dev/null | grep -qF "\"$title\""; then
      echo "$window"
      return 0
    fi
  done
  return 1
}

# The engine's web processes below the program: its children, or further
# down under the sandbox launcher.
web_processes() {
  ps -e -o pid= -o ppid= -o comm= | awk -v top="$1" '
    { parent[$1] = $2; name[$1] = $3 }
    END {
      for (pid in name) {
        if (name[pid] !~ /^WebKitWebProces/) continue
        for (up = parent[pid]; up > 1; up = parent[up]) if (up == top) { print pid; break }
      }
    }'
}

# The page-call channel is the web process extension: when the web process
# has mapped it from the install location, the bridge's calls have their way
# to the program.
extension_loaded() {
  for child in $(web_processes "$1"); do
    grep -qF "$extension_dir/libkelto-webext.so" "/proc/$child/maps" 2>/dev/null && return 0
  done
  return 1
}

# Sandboxed: every web process has mounts of its own. A machine that cannot
# sandbox (the program says why in one line) is reported, not failed; web
# processes that run unsandboxed without a word are.
web_processes_sandboxed() {
  notice=$(grep -F "web pages run without a sandbox" "$home/log" || true)
  own=$(readlink "/proc/$1/ns/mnt")
  for child in $(web_processes "$1"); do
    [ "$(readlink "/proc/$child/ns/mnt")" != "$own" ] && continue
    if [ -n "$notice" ]; then
      say "this machine cannot sandbox; the program said: $notice"
      return 0
    fi
    echo "web process $child shares the program's mounts, and the program did not say why" >&2
    return 1
  done
  [ -z "$notice" ] || { echo "sandboxed web processes, yet the program said: $notice" >&2; return 1; }
  say "the web processes run in the sandbox"
}

check_running_program() {
  wait_for 30 titled_window "$1" >/dev/null || { echo "no window titled $title" >&2; return 1; }
  window=$(titled_window "$1")
  say "window $window is titled $title"
  xprop -id "$window" _GTK_APPLICATION_ID | grep -qF "= \"$identifier\"" ||
    { echo "the window does not belong to the application $identifier" >&2; return 1; }
  xprop -id "$window" WM_CLASS | grep -qF "= \"$identifier\", \"$identifier\"" ||
    { echo "the window's class is not $identifier" >&2; return 1; }
  say "the window belongs to $identifier"
  if xprop -id "$window" _NET_WM_STATE | grep -q _NET_WM_STATE_MAXIMIZED_VERT; then
    say "the window is maximized"
  fi
  wait_for 30 extension_loaded "$1" || {
    echo "no web process has loaded $extension_dir/libkelto-webext.so" >&2
    return 1
  }
  say "the web process loaded $extension_dir/libkelto-webext.so"
  web_processes_sandboxed "$1"
}

if [ "${1:-}" = "--smoke-inside-display" ]; then
  extension_dir=$3
  identifier=$4
  smoke "$2" && smoke_activated "$2"
  exit $?
fi

# A copy of the source tree as git knows it (committed or not, without the
# ignored build folders) in $1.
copy_source() {
  mkdir -p "$1"
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard) |
    (cd "$source_dir" && tar --null -T - -cf -) | tar -C "$1" -xf -
}

# The next patch version of x.y.z.
next_patch() { echo "$1" | awk -F. '{ printf "%d.%d.%d\n", $1, $2, $3 + 1 }'; }

# The release command in a copy of the tree: notes for the next version,
# a key of the test's own, and its package and signature in $work/release.
make_release() {
  copy_source "$work/release/src"
  next=$(next_patch "$version")
  awk -v next_version="$next" '!put && /^Version / { print "Version " next_version; print "- A release made by the package check."; print ""; put = 1 } { print }' \
    "$work/release/src/NEWS" >"$work/release/news" && mv "$work/release/news" "$work/release/src/NEWS"
  minisign -G -W -p "$work/release/key.pub" -s "$work/release/key" >/dev/null || fail "minisign made no key"
  "$work/release/src/scripts/release" "$next" --key "$work/release/key" --build "$work/release/build" \
    --out "$work/release/out" >"$work/release/log" 2>&1 || { cat "$work/release/log"; fail "the release command failed"; }
  new_deb=$work/release/out/${package}_${next}_$(dpkg --print-architecture).deb
  [ -f "$new_deb" ] || fail "the release made no $new_deb"
}

# The package again, from a copy of the tree in another folder, built in
# another folder: the same bytes.
check_reproducible() {
  again=$work/again
  copy_source "$again/src"
  cmake -S "$again/src" -B "$again/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DKELTO_BUILD_TESTS=OFF -DKELTO_BUILD_BENCH=OFF -DKELTO_WERROR=ON >"$again/log" 2>&1 &&
    cmake --build "$again/build" -j"$(nproc)" >>"$again/log" 2>&1 &&
    (cd "$again/build" && cpack -G DEB) >>"$again/log" 2>&1 || { cat "$again/log"; fail "the second build failed"; }
  second=$again/build/$(basename "$deb")
  if ! cmp -s "$deb" "$second"; then
    for side in one two; do
      mkdir -p "$again/$side"
      [ "$side" = one ] && file=$deb || file=$second
      dpkg-deb -R "$file" "$again/$side"
    done
    diff -r "$again/one" "$again/two" | head -n 20 >&2 || true
    dpkg-deb -c "$deb" >"$again/one.list"
    dpkg-deb -c "$second" >"$again/two.list"
    diff "$again/one.list" "$again/two.list" | head -n 20 >&2 || true
    fail "two builds of one tree in different folders give different packages"
  fi
  say "a second build in other folders gives the same package, byte for byte"
}

# The new version everywhere it is shown, and its signature.
check_release() {
  [ "$(dpkg-deb -f "$new_deb" Version)" = "$next" ] || fail "the released package is not version $next"
  dpkg-deb -x "$new_deb" "$work/release/files"
  files=$work/release/files
  grep -qF "<release version=\"$next\"" "$files/usr/share/metainfo/$identifier.metainfo.xml" ||
    fail "the released metainfo names no release $next"
  gzip -dc "$files/usr/share/doc/$package/changelog.gz" | head -n 1 | grep -qF "($next)" ||
    fail "the released changelog does not begin with $next"
  gzip -dc "$files/usr/share/man/man1/kelto-writing.1.gz" | head -n 1 | grep -qF "kelto-writing $next" ||
    fail "the released manual page is not of $next"
  strings "$files/usr/bin/kelto-writing" | grep -qxF "$next" || fail "the released program does not carry $next"
  grep -qF "Project-Id-Version: $package $next" "$work/release/src/po/fa.po" ||
    fail "the released translations do not name $next"
  minisign -V -P "$(tail -n 1 "$work/release/key.pub")" -m "$new_deb" >"$work/release/verified" ||
    fail "the released package's signature does not verify"
  grep -qxF "Trusted comment: file:$(basename "$new_deb") version:$next" "$work/release/verified" ||
    { cat "$work/release/verified"; fail "the signature's trusted comment is not the update check's"; }
  say "the release of $next shows its version everywhere and is signed for the update check"
}

# ---------------------------------------------------------------------------
[ "$(id -u)" -eq 0 ] || fail "run this as root (it installs and removes the package)"
for tool in cmake cpack dpkg-shlibdeps dpkg-architecture lintian apt-get xvfb-run openbox xdotool xprop \
  appstreamcli desktop-file-validate msgunfmt gdbus dpkg-deb minisign strings git; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q ' installed$'; then
  fail "$package is already installed; remove it before this check"
fi

work=$(mktemp -d /tmp/kelto-package-XXXXXX)
installed=no
cleanup() {
  # A failed check does not leave the package on the machine.
  if [ "$installed" = yes ]; then apt-get remove -y "$package" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
case ${1:-none} in
  none) build=$work/build ;;
  *) mkdir -p "$1" && build=$(cd "$1" && pwd) ;;
esac

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
extension_dir=/usr/lib/$multiarch/kelto-writing

say "configuring a release build in $build"
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DKELTO_BUILD_TESTS=OFF -DKELTO_BUILD_BENCH=OFF -DKELTO_WERROR=ON >"$work/configure.log" ||
  { cat "$work/configure.log"; fail "configure failed"; }
say "building"
cmake --build "$build" -j"$(nproc)"
say "packing"
(cd "$build" && cpack -G DEB) || fail "cpack failed"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
identifier=$(sed -n 's/^KELTO_IDENTIFIER:INTERNAL=//p' "$build/CMakeCache.txt")
[ -n "$identifier" ] || fail "the build names no identifier"
deb=$build/${package}_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no package at $deb"

say "package fields"
dpkg-deb -f "$deb" Package Version Depends Recommends
dpkg-deb -f "$deb" Depends | grep 'libwebkit2gtk-4.1-0' >/dev/null || fail "Depends lacks the web engine library"
for program in bubblewrap xdg-dbus-proxy; do
  dpkg-deb -f "$deb" Depends | tr ',' '\n' | grep -qx " *$program" || fail "Depends lacks $program"
done
[ "$(dpkg-deb -f "$deb" Recommends)" = "speech-dispatcher, hunspell-en-us, fonts-noto-core | fonts-farsiweb" ] ||
  fail "wrong Recommends"
! dpkg-deb -c "$deb" | grep -q "\./etc/apt/" || fail "a build without a repository adds an apt source"
dpkg-deb -c "$deb" | grep "\./usr/lib/$multiarch/kelto-writing/libkelto-webext.so$" >/dev/null ||
  fail "the extension is not in /usr/lib/$multiarch/kelto-writing"

# Log lines name source files by the tree's own paths, never the builder's.
say "no folder of the build in the package"
dpkg-deb -x "$deb" "$work/unpacked"
named=$(grep -rlaF -e "$source_dir/" -e "$build/" "$work/unpacked" || true)
[ -z "$named" ] || fail "these files name the source or build folder: $named"

# With the vendor's repository set, the package adds it as a deb822 source
# with a keyring of its own (only the configured files are looked at).
say "a build with an apt repository"
printf 'not a real key\n' >"$work/keyring.gpg"
cmake -S "$source_dir" -B "$work/apt" -DKELTO_BUILD_TESTS=OFF -DKELTO_BUILD_BENCH=OFF \
  -DKELTO_APT_REPOSITORY=https://apt.example.org/debian -DKELTO_APT_KEYRING="$work/keyring.gpg" >/dev/null ||
  fail "a build with an apt repository does not configure"
printf 'Types: deb\nURIs: https://apt.example.org/debian\nSuites: stable\nComponents: main\nSigned-By: /usr/share/keyrings/kelto-writing-archive-keyring.gpg\n' |
  cmp -s - "$work/apt/packaging/kelto-writing.sources" || fail "the apt source is not the deb822 file expected"
grep -qxF /etc/apt/sources.list.d/kelto-writing.sources "$work/apt/packaging/conffiles" || fail "the apt source is no conffile"

say "building again in other folders"
check_reproducible

say "the release command, in a copy of the tree"
make_release
check_release

say "lintian"
lintian --fail-on error --display-info "$deb" || fail "lintian reports errors"

# Earlier versions named their desktop entry and icons after the package;
# dpkg removes what the new version no longer ships.
say "installing over an earlier version with the old names"
old_names="/usr/share/applications/$package.desktop /usr/share/icons/hicolor/256x256/apps/$package.png"
mkdir -p "$work/old/DEBIAN" "$work/old/usr/share/applications" "$work/old/usr/share/icons/hicolor/256x256/apps"
printf 'Package: %s\nVersion: 0.9.0\nArchitecture: %s\nMaintainer: Kelto <support@kelto.io>\nDescription: %s\n' \
  "$package" "$(dpkg --print-architecture)" "an earlier version" >"$work/old/DEBIAN/control"
printf '[Desktop Entry]\nType=Application\nName=Kelto Writing\nExec=%s\nIcon=%s\n' "$package" "$package" \
  >"$work/old/usr/share/applications/$package.desktop"
cp "$source_dir/config/icons/128x128@2x.png" "$work/old/usr/share/icons/hicolor/256x256/apps/$package.png"
dpkg-deb --root-owner-group --build "$work/old" "$work/old.deb" >/dev/null || fail "the earlier version was not built"
installed=yes
dpkg -i "$work/old.deb" >/dev/null || fail "the earlier version was not installed"
apt-get install -y "$deb"
for file in $old_names; do
  [ ! -e "$file" ] || fail "$file of the earlier version is left after the upgrade"
done

desktop_entry=/usr/share/applications/$identifier.desktop
metainfo=/usr/share/metainfo/$identifier.metainfo.xml
service=/usr/share/dbus-1/services/$identifier.service
for file in /usr/bin/kelto-writing "$extension_dir/libkelto-webext.so" "$desktop_entry" "$metainfo" "$service" \
  "/usr/share/icons/hicolor/256x256/apps/$identifier.png" "/usr/share/icons/hicolor/scalable/apps/$identifier.svg" \
  /usr/share/doc/kelto-writing/copyright /usr/share/locale/fa/LC_MESSAGES/kelto-writing.mo \
  /usr/share/kelto-writing/hunspell/fa_IR.aff /usr/share/kelto-writing/hunspell/fa_IR.dic; do
  [ -e "$file" ] || fail "$file was not installed"
done

say "the Persian spelling dictionary, with its licence"
for file in fa_IR.aff fa_IR.dic; do
  cmp -s "$source_dir/config/dictionaries/fa-lilak/$file" "/usr/share/kelto-writing/hunspell/$file" ||
    fail "/usr/share/kelto-writing/hunspell/$file is not the program's own"
done
grep -qF "Files: usr/share/kelto-writing/hunspell/*" /usr/share/doc/kelto-writing/copyright &&
  grep -qF "License: Apache-2.0" /usr/share/doc/kelto-writing/copyright ||
  fail "the copyright file does not name the dictionary's licence"

say "one identity: $identifier"
grep -qF "<id>$identifier</id>" "$metainfo" || fail "the metainfo's id is not $identifier"
grep -qF "<launchable type=\"desktop-id\">$identifier.desktop</launchable>" "$metainfo" ||
  fail "the metainfo does not launch $identifier.desktop"
for line in "Icon=$identifier" "StartupWMClass=$identifier" "DBusActivatable=true" "X-GNOME-SingleWindow=true" \
  "X-GNOME-UsesNotifications=true"; do
  grep -qxF "$line" "$desktop_entry" || fail "the desktop entry lacks $line"
done
grep -qxF "Name=$identifier" "$service" && grep -qxF "Exec=/usr/bin/kelto-writing" "$service" ||
  fail "the bus's service file does not start /usr/bin/kelto-writing as $identifier"

say "desktop entry, metainfo and translations"
desktop-file-validate "$desktop_entry" || fail "the desktop entry is not valid"
# Offline, the addresses of the homepage and the screenshot cannot be tried.
appstreamcli validate --no-net "$metainfo" || fail "the metainfo is not valid"
grep -qxF "Name[fa]=$title" "$desktop_entry" || fail "the desktop entry has no Persian name"
grep -qF "<name xml:lang=\"fa\">$title</name>" "$metainfo" || fail "the metainfo has no Persian name"
grep -qF '<screenshot type="default">' "$metainfo" || fail "the metainfo has no screenshot"
for entry in '<translation type="gettext">kelto-writing</translation>' '<binary>kelto-writing</binary>' \
  '<url type="bugtracker">'; do
  grep -qF "$entry" "$metainfo" || fail "the metainfo lacks $entry"
done
grep -qF "Files: usr/bin/kelto-writing" /usr/share/doc/kelto-writing/copyright &&
  grep -qxF "License: Expat" /usr/share/doc/kelto-writing/copyright ||
  fail "the copyright file lacks the JSON library's notice"
msgunfmt /usr/share/locale/fa/LC_MESSAGES/kelto-writing.mo | grep -qF "msgstr \"$title\"" ||
  fail "the Persian catalog does not name the application"
dpkg -L "$package" >"$work/files"

# The program looks for its extension where the package put it: the web
# process must map it from there.
say "starting the installed program"
mkdir -p "$work/home"
"$source_dir/tests/support/with-display" "$here/check-package.sh" --smoke-inside-display "$work/home" \
  "$extension_dir" "$identifier" || fail "the installed program did not come up"

say "upgrading to the released $next with dpkg -i"
dpkg -i "$new_deb" >"$work/upgrade.log" || { cat "$work/upgrade.log"; fail "the released package did not install"; }
grep -qF "Unpacking $package ($next) over ($version)" "$work/upgrade.log" ||
  { cat "$work/upgrade.log"; fail "dpkg did not upgrade $version to $next"; }
[ "$(dpkg-query -W -f='${Version}' "$package")" = "$next" ] || fail "$package is not at $next after the upgrade"

say "removing"
apt-get remove -y "$package"
installed=no
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q ' installed$'; then
  fail "$package is still installed"
fi
left=0
while read -r path; do
  if [ -f "$path" ] || [ -L "$path" ]; then
    echo "left behind: $path" >&2
    left=1
  fi
done <"$work/files"
[ "$left" -eq 0 ] || fail "files of the package are left after its removal"
[ ! -d "$extension_dir" ] || fail "$extension_dir is left after the removal"

say "package check passed"
