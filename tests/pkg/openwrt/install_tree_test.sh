#!/usr/bin/env bash
# shellcheck disable=SC2016  # '$(1)', '$(INSTALL_BIN)', ... are the Makefile's literal words
# The firmware build and its install: configured with LR_FIRMWARE (GTest made unfindable) it
# builds the one program (lanroster, with lanroster_arping, cloudpush and lanroster-cli as links
# to it) and the MQTT companion lanroster_mqtt and nothing else, and `cmake --install` stages
# exactly the tree that the package Makefile's install sections (lanroster and lanroster-mqtt)
# make from it, file for file, mode for mode.  Only lanroster_mqtt links libmosquitto.
# The firmware build lives in <build>/pkg-firmware, so a rerun only rebuilds what changed.
set -euo pipefail

src=${LR_SOURCE_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)}
bin=${LR_BINARY_DIR:-$src/build/debug}
pkg=$src/openwrt/lanroster
fw=$bin/pkg-firmware

work=$(mktemp -d -t lr-pkg-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
umask 022
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

# The package's own cache settings, as its Makefile gives them to cmake.
mapfile -t pkg_options < <(sed -n 's/^CMAKE_OPTIONS += //p' "$pkg/Makefile")
[ "${#pkg_options[@]}" -gt 0 ] || fail "no CMAKE_OPTIONS in the Makefile"
cmake -S "$src" -B "$fw" -G Ninja -DCMAKE_BUILD_TYPE=Release "${pkg_options[@]}" \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON --no-warn-unused-cli >/dev/null
cmake --build "$fw" -j "${LR_JOBS:-4}" >/dev/null

# Nothing but the one program is built, and its three names beside it, and the MQTT companion.
built=$(find "$fw" -path "$fw/CMakeFiles" -prune -o -type f -perm -u+x -printf '%P\n' |
  grep -v '/CMakeFiles/' | sort | tr '\n' ' ')
[ "$built" = "src/lanroster src/lanroster_mqtt " ] || fail "the firmware build made other programs: $built"
for link in lanroster_arping cloudpush lanroster-cli; do
  [ "$(readlink "$fw/src/$link")" = lanroster ] || fail "src/$link is no link to lanroster"
done
# The C++ run-time is inside the program: a default firmware image has no libstdc++ to give it.
needed=$(readelf -d "$fw/src/lanroster" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
case " $needed" in
  *libstdc++*|*libgcc_s*) fail "the program needs the C++ run-time's libraries: $needed" ;;
esac
# The MQTT library is the companion's alone, and the companion has the C++ run-time inside too.
! readelf -d "$fw/src/lanroster" | grep -q 'NEEDED.*libmosquitto' || fail "lanroster links libmosquitto"
needed=$(readelf -d "$fw/src/lanroster_mqtt" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
case " $needed" in
  *libmosquitto*) ;;
  *) fail "lanroster_mqtt does not link libmosquitto: $needed" ;;
esac
case " $needed" in
  *libstdc++*|*libgcc_s*) fail "lanroster_mqtt needs the C++ run-time's libraries: $needed" ;;
esac
deps=$(sed -n 's/^ *DEPENDS:=//p' "$pkg/Makefile" | head -1)
[ "$deps" = "+libjson-c +liblua" ] || fail "the package depends on more than json-c and Lua: $deps"

# The programs connect to the platform's socket first.
grep -q '^LR_UBUS_SOCKET:STRING=/var/run/ubus/ubus.sock$' "$fw/CMakeCache.txt" ||
  fail "the firmware build does not take the platform's bus socket"

DESTDIR=$work/stage cmake --install "$fw" >/dev/null

# Replay the Makefile's install section into a package root.  $(1) is that root,
# $(PKG_INSTALL_DIR) the staged install, ./files the package's files; a line of any other
# form is refused, so the section stays one plain command a line.
root=$work/package
mkdir -p "$root"
section=$(for p in lanroster lanroster-mqtt; do
  sed -n "/^define Package\/$p\/install\$/,/^endef\$/p" "$pkg/Makefile" | sed '1d;$d'
done)
[ -n "$section" ] || fail "no install section in the Makefile"
while read -r cmd a b rest; do
  [ -n "$cmd" ] || continue
  [ -z "$rest" ] || { fail "install line with extra words: $cmd $a $b $rest"; continue; }
  case $cmd in
    '$(INSTALL_DIR)')
      if [ -n "$b" ] || [[ $a != '$(1)/'* ]]; then
        fail "bad directory line: $cmd $a $b"
        continue
      fi
      install -d -m0755 "$root/${a#'$(1)/'}"
      continue ;;
    '$(INSTALL_BIN)') mode=0755 ;;
    '$(INSTALL_CONF)') mode=0600 ;;
    '$(INSTALL_DATA)') mode=0644 ;;
    '$(LN)')
      # A link: its target a name in the same folder, its path a full one under $(1).
      if [[ $a == */* || $b != '$(1)/'* ]]; then
        fail "bad link line: $cmd $a $b"
        continue
      fi
      [ -d "$(dirname "$root/${b#'$(1)/'}")" ] || fail "no INSTALL_DIR before $b"
      ln -s "$a" "$root/${b#'$(1)/'}"
      continue ;;
    *) fail "unknown install command: $cmd"; continue ;;
  esac
  case $a in
    '$(PKG_INSTALL_DIR)/'*) from=$work/stage/${a#'$(PKG_INSTALL_DIR)/'} ;;
    ./files/*) from=$pkg/${a#./} ;;
    *) fail "install source neither staged nor a package file: $a"; continue ;;
  esac
  [[ $b == '$(1)/'* && $b != */ ]] || { fail "destination is not a full path under \$(1): $b"; continue; }
  [ -d "$(dirname "$root/${b#'$(1)/'}")" ] || fail "no INSTALL_DIR before $b"
  install -m"$mode" "$from" "$root/${b#'$(1)/'}" || fail "cannot install $a"
done <<<"$section"

listing() {
  (cd "$1" && find . -mindepth 1 \( -type d -printf '%P/\n' \) -o \( -type l -printf '%P -> %l\n' \) \
    -o -printf '%P %m\n' | sort)
}
want=$(listing "$root")
got=$(listing "$work/stage")
if [ "$want" != "$got" ]; then
  fail "staged tree differs from the package's"
  diff <(echo "$want") <(echo "$got") | sed 's/^/  /' >&2 || true
fi
diff -r "$root" "$work/stage" >/dev/null || fail "staged file contents differ from the package's"
[ "$(listing "$work/stage" | grep '^usr/sbin/.' | tr '\n' ' ')" = \
  "usr/sbin/cloudpush -> lanroster usr/sbin/lanroster 755 usr/sbin/lanroster-cli -> lanroster usr/sbin/lanroster_arping -> lanroster usr/sbin/lanroster_mqtt 755 " ] ||
  fail "usr/sbin does not hold the program, its three links and the MQTT companion"

# Every configuration file the package installs is kept over an upgrade.
conffiles=$(sed -n '/^define Package\/lanroster\/conffiles$/,/^endef$/p' "$pkg/Makefile" | sed '1d;$d')
for f in $(cd "$root" && find etc/config -type f | sort); do
  grep -qx "/$f" <<<"$conffiles" || fail "/$f is not in the package's conffiles"
done

[ $status -eq 0 ] && echo "install tree: $(echo "$want" | wc -l) entries, as the package installs them"
exit $status
