#!/bin/sh
# The install tree: installs the build with prefix /usr into a temporary DESTDIR and checks the files
# that land there against expected-files.txt, the desktop entry and the AppStream metainfo with their
# validators, the programs' versions against the project's, and that no installed program names the
# source or build folder (left out with --sanitized: a sanitizer keeps every source file's name in
# the program, for its reports).
# usage: install_tree_test.sh [--sanitized] BUILD-FOLDER SOURCE-FOLDER EXPECTED-FILES VERSION WSDL-LOCATION
set -eu

sanitized=
if [ "${1:-}" = --sanitized ]; then
  sanitized=1
  shift
fi
if [ $# -ne 5 ]; then
  echo "usage: install_tree_test.sh [--sanitized] BUILD-FOLDER SOURCE-FOLDER EXPECTED-FILES VERSION WSDL-LOCATION" >&2
  exit 2
fi
build=$1
source=$2
expected=$3
version=$4
wsdl=$5

work=$(mktemp -d "${TMPDIR:-/tmp}/trovik-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP
root=$work/root
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# Stripped, as a package installs them: what is left of the programs is what they are built from,
# without the debugging information that names every source file.
if ! DESTDIR=$root cmake --install "$build" --prefix /usr --strip >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "FAIL: cmake --install" >&2
  exit 1
fi

# The file list: every file and link under the root, against the expected one (blank lines and
# lines starting with # left out).
(cd "$root" && find . ! -type d | sed 's|^\.||' | LC_ALL=C sort) >"$work/installed.txt"
grep -v -e '^[[:space:]]*$' -e '^#' "$expected" | LC_ALL=C sort >"$work/expected.txt"
if ! diff -u "$work/expected.txt" "$work/installed.txt" >"$work/files.diff"; then
  fail "the installed files differ from $expected (- expected, + installed):"
  sed '1,2d' "$work/files.diff" >&2
fi

desktop=$root/usr/share/applications/trovik-test.desktop
if ! desktop-file-validate "$desktop" >"$work/desktop.log" 2>&1; then
  cat "$work/desktop.log" >&2
  fail "desktop-file-validate trovik-test.desktop"
fi

# The metainfo as the tree holds it, with the desktop entry it names as its launchable. The
# component's id is the desktop entry's name, trovik-test, which the window also gives as its desktop
# file name; a reverse domain name would rename both, so that warning is kept as a notice.
metainfo=$root/usr/share/metainfo/trovik-test.metainfo.xml
if ! appstreamcli validate-tree --no-net --override=cid-desktopapp-is-not-rdns=info "$root" \
  >"$work/metainfo.log" 2>&1; then
  cat "$work/metainfo.log" >&2
  fail "appstreamcli validate-tree"
fi
newest=$(sed -n 's|.*<release version="\([^"]*\)".*|\1|p' "$metainfo" | head -n 1)
[ "$newest" = "$version" ] || fail "the metainfo's newest release is '$newest', the project's version $version"

# The installed programs, run from the install tree, tell the project's version.
check_version() {
  program=$1
  want=$2
  if ! got=$(env DISPLAY= QT_QPA_PLATFORM= "$root/usr/bin/$program" --version 2>&1); then
    fail "$program --version failed: $got"
  elif [ "$got" != "$want" ]; then
    fail "$program --version says '$got', not '$want'"
  fi
}
major_minor=${version%.*}
check_version trovik-test "Trovik Test $major_minor (file version $version.0)"
check_version trovik-call "trovik-call $version"
check_version trovik-gateway "trovik-gateway $version"

# No installed program finds anything through a path into the source or build folder; the one such
# text allowed is the build's WSDL location setting, which may name a file there.
for program in trovik-test trovik-call trovik-gateway; do
  [ -z "$sanitized" ] || break
  strings -a "$root/usr/bin/$program" | grep -F -e "$source" -e "$build" | grep -v -x -F -e "$wsdl" \
    >"$work/paths.txt" || true
  if [ -s "$work/paths.txt" ]; then
    fail "$program holds paths of the source or build folder:"
    head -n 20 "$work/paths.txt" >&2
  fi
done

# The installed completion script, asked as the shell asks it, answers from the installed trovik-call;
# the installed manual pages format without a warning.
if ! bash "$source/tests/cli/completion_test.sh" "$root/usr/share/bash-completion/completions/trovik-call" \
  "$root/usr/bin" >"$work/completion.log" 2>&1; then
  cat "$work/completion.log" >&2
  fail "the installed completion script"
fi
for page in "$root"/usr/share/man/man1/*.1; do
  warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || fail "man $page"
  [ -z "$warnings" ] || fail "man --warnings $page: $warnings"
done

[ "$failed" -eq 0 ] && echo "install tree: $(wc -l <"$work/installed.txt") files, all checks passed"
exit "$failed"
