#!/usr/bin/env bash
# The manual page lints clean (mandoc -Tlint with no note at all), documents every
# line the program prints, has BUGS and AUTHORS sections and names the version
# in its footer; an install holds exactly the program, its compressed page, the
# copyright file and the compressed changelog, and the installed program runs;
# the Debian package holds the same files and lintian finds no error or warning
# in it. The programs installed and packaged have no .comment section; in a
# hardened build (the release presets), hardening-check finds the packaged
# programs position-independent, stack-protected, with read-only relocations
# and immediate binding, and lintian -I --pedantic gives no hardening tag for
# those.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR [hardened|plain]
set -euo pipefail
if ! command -v groff >/dev/null; then echo "skipped: groff is not installed"; exit 77; fi
build=$(cd "$1" && pwd)
srcdir=$(cd "$2" && pwd)
hardened=$([[ ${3:-plain} == hardened ]] && echo 1 || echo 0)
page="$srcdir/doc/wavlen_32bit.1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# Lint both pages. Every mandoc note counts but those about this machine's
# manual database (no mandoc.db, or a page named in SEE ALSO that is not
# installed here).
for each in "$page" "$srcdir/doc/wavlen.1"; do
  lint=$(groff -ww -z -mandoc "$each" 2>&1) || fail "groff exited non-zero on $each"
  [[ -z $lint ]] || fail "groff warns on $each: $lint"
  if command -v mandoc >/dev/null; then
    lint=$(mandoc -Tlint "$each" 2>&1) || true
    lint=$(grep -v -e ': outdated mandoc.db lacks ' -e 'STYLE: referenced manual not found: Xr ' <<<"$lint" || true)
    [[ -z $lint ]] || fail "mandoc -Tlint on $each: $lint"
  fi
done

# Every line the program prints, with its placeholders as the page names them.
text=$(groff -mandoc -Tascii -rLL=300n "$page" 2>/dev/null | sed 's/.\x08//g')
while IFS= read -r line; do
  grep -qF -- "$line" <<<"$text" || fail "the page does not show: $line"
done <<'LINES'
The header in path appears to be correct.
Header was fixed successfully in path.
Unable to write data to header in path.
Cannot find data block in wave file!
The header in path is incomplete and cannot be fixed.
The data in path is too large for a wavefile header.
File called path cannot be found.
Read a list containing N files
List called listfile does not exist
wavlen_32bit: listfile: only the first 512 names were read
wavlen_32bit: listfile: a UTF-16 text; save the list as UTF-8
wavlen_32bit: directory: no trailing slash; names are joined to it as they are
LINES
for section in BUGS AUTHORS; do
  grep -qx "$section" <<<"$text" || fail "the page has no $section section"
done
footer=$(grep -v '^$' <<<"$text" | tail -n 1)
[[ $footer == "wavlen_32bit 1.01 "* ]] || fail "the page's footer does not name the program and version: $footer"

# wavlen's page: its lines, its messages and its version.
text=$(groff -mandoc -Tascii -rLL=300n "$srcdir/doc/wavlen.1" 2>/dev/null | sed 's/.\x08//g')
while IFS= read -r line; do
  grep -qF -- "$line" <<<"$text" || fail "wavlen's page does not show: $line"
done <<'LINES'
NAME: correct
NAME: fixed: CHANGES
NAME: needs repair: CHANGES
not a WAVE file
no data chunk
header incomplete
too large for a 32-bit header
not a regular file
changed while being read
refused under the root rules: an absolute name outside the working folder (run from the folder, with names relative to it)
refused under the root rules: a '..' in a name from a list
refused under the root rules: a symbolic link on the way
not a regular file (use -r to walk it)
not a WAVE file (TEXT)
a WAVE file behind an ID3v2 tag of N bytes
Matroska or WebM
MP4 or QuickTime
all zeros
not written: hard links are not protected
invalid name
-r, --recursive
-l, --files-with-changes
--progress
LINES
footer=$(grep -v '^$' <<<"$text" | tail -n 1)
[[ $footer == "wavlen 1.01 "* ]] || fail "wavlen's page's footer does not name the program and version: $footer"

# The copyright file carries the licence's own words, indented as Debian wants.
licence=$(sed -n '/^Permission/,$p' "$srcdir/LICENSE")
stated=$(sed -n '/^ Permission/,/^$/p' "$srcdir/packaging/copyright" | sed 's/^ //; s/^\.$//')
[[ $licence == "$stated" ]] || fail "the copyright file's licence text differs from LICENSE"

# Install into a scratch root; the package must hold the same files.
doc=usr/share/doc/wavlen-32bit
man=usr/share/man/man1/wavlen_32bit.1.gz
man2=usr/share/man/man1/wavlen.1.gz
expected="./usr/bin/wavlen ./usr/bin/wavlen_32bit ./$doc/changelog.gz ./$doc/copyright ./$man2 ./$man "
DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
installed=$(cd "$work/root" && find . -type f -o -type l | sort | tr '\n' ' ')
[[ $installed == "$expected" ]] || fail "installed: $installed"
cmp -s "$srcdir/packaging/copyright" "$work/root/$doc/copyright" || fail "copyright file changed on install"
# gzip -9n: no name, no time (zeros), best compression (2), made on Unix (3).
for pair in "$man doc/wavlen_32bit.1" "$man2 doc/wavlen.1" "$doc/changelog.gz packaging/changelog"; do
  read -r gz plain <<<"$pair"
  header=$(head -c 10 "$work/root/$gz" | od -An -tx1 | tr -d ' \n')
  [[ $header == 1f8b0800000000000203 ]] || fail "$gz has the gzip header $header"
  gzip -dc "$work/root/$gz" | cmp -s - "$srcdir/$plain" || fail "$gz does not hold $plain"
done
status=0
out=$("$work/root/usr/bin/wavlen_32bit") || status=$?
[[ $status == 1 && $out == *"Wavlen 1.01 by Orvatek"* ]] || fail "the installed program did not show its usage ($status)"
out=$("$work/root/usr/bin/wavlen" --version) || fail "the installed wavlen did not answer --version"
[[ $out == "wavlen 1.01" ]] || fail "the installed wavlen says: $out"
for program in wavlen_32bit wavlen; do
  sections=$(objdump -h "$work/root/usr/bin/$program") || fail "objdump cannot read the installed $program"
  ! grep -q ' \.comment ' <<<"$sections" || fail "the installed $program has a .comment section"
done

# The package.
if command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null; then
  (cd "$work" && cpack -G DEB -B "$work/pkg" --config "$build/CPackConfig.cmake" >/dev/null)
  deb=$(ls "$work"/pkg/*.deb)
  [[ $(basename "$deb") == wavlen-32bit_1.01_*.deb ]] || fail "package named $(basename "$deb")"
  files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' ')
  [[ $files == "$expected" ]] || fail "package holds: $files"
  [[ $(dpkg-deb -f "$deb" Version) == 1.01 ]] || fail "package version $(dpkg-deb -f "$deb" Version)"
  [[ $(dpkg-parsechangelog -l "$srcdir/packaging/changelog" -S Version) == 1.01 ]] || fail "changelog version"
  [[ -n $(dpkg-deb -f "$deb" Maintainer) && $(dpkg-deb -f "$deb" Depends) == libc6* ]] || fail "package fields"
  if ((hardened)); then
    if command -v hardening-check >/dev/null; then
      dpkg-deb -x "$deb" "$work/unpacked"
      for program in wavlen_32bit wavlen; do
        report=$(hardening-check "$work/unpacked/usr/bin/$program" 2>&1) || true
        for property in 'Position Independent Executable' 'Stack protected' 'Read-only relocations' \
                        'Immediate binding'; do
          grep -q "^ $property: yes" <<<"$report" || fail "hardening-check on the packaged $program: $report"
        done
      done
    else
      echo "hardening not checked: hardening-check (devscripts) is not installed"
    fi
  fi
  if command -v lintian >/dev/null; then
    # Run as root, lintian also complains about that on standard error: only its
    # tags and its exit status count. Of its notes (-I, --pedantic), a section
    # left in the programs counts, and in a hardened build a missing hardening.
    status=0
    report=$(lintian -I --pedantic --fail-on error,warning "$deb" 2>&1) || status=$?
    tags=$(grep -E '^[EW]: ' <<<"$report" || true)
    [[ $status == 0 && -z $tags ]] || fail "lintian ($status): $report"
    unwanted='binary-has-unneeded-section'
    ((hardened)) && unwanted+='|hardening-no-bindnow|hardening-no-relro|hardening-no-pie'
    tags=$(grep -E "^[A-Z]: [^ ]+: ($unwanted) " <<<"$report" || true)
    [[ -z $tags ]] || fail "lintian: $tags"
  else
    echo "lintian not run: lintian is not installed"
  fi
else
  echo "package not checked: dpkg-deb or dpkg-shlibdeps (dpkg-dev) missing"
fi

if ((failed)); then echo "0 passed, 1 failed"; exit 1; fi
echo "1 passed, 0 failed"
