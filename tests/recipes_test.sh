#!/usr/bin/env bash
# The recipes for many files that the manual page and the README show, run as
# they are written (only their folders moved into a scratch folder) under dash,
# as cron's /bin/sh runs them: over 600 files in nested folders, with a name
# holding a line feed and a link planted by another user. Each file is checked
# once, the planted names are left alone, nothing goes to standard error, and
# the recipe that keeps lists and logs can be run again in the same folder.
# Usage: recipes_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
if ! command -v groff >/dev/null; then echo "skipped: groff is not installed"; exit 77; fi
if ! command -v dash >/dev/null; then echo "skipped: dash is not installed"; exit 77; fi
build=$(cd "$1" && pwd)
srcdir=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }
export PATH="$build:$PATH"

# The texts as a reader sees them, each line without its indentation.
page=$(groff -mandoc -Tascii -rLL=300n "$srcdir/doc/wavlen_32bit.1" 2>/dev/null | sed 's/.\x08//g; s/^ *//')
readme=$(sed 's/^ *//' "$srcdir/README.md")
if ! command -v python3 >/dev/null; then echo "skipped: python3 is not installed"; exit 77; fi
shows() {  # NAME TEXT RECIPE: TEXT holds RECIPE's lines, in a row
  python3 -c 'import sys; t = sys.stdin.read(); sys.exit(0 if sys.argv[1] in t else 1)' \
    "$(sed 's/^ *//' <<<"$3")" <<<"$2" || fail "$1 does not show: $3"
}

put() {  # PATH SIZE-BYTE: a 48-byte file whose data size is SIZE-BYTE (4 is right; the RIFF size is)
  printf 'RIFF\050\000\000\000WAVEfmt \020\000\000\000\001\000\002\000\104\254\000\000\020\261\002\000\004\000\020\000data'"$2"'\000\000\000abcd' > "$1"
}
put "$work/ok.wav" '\004'
sum_ok=$(md5sum < "$work/ok.wav")
ok() { [[ $(md5sum < "$1") == "$sum_ok" ]]; }

# A tree of 600 takes, every other one needing a fix, in three folders; as root,
# what user nobody could leave there: a folder whose name holds a line feed (so
# that find prints a line "/x.wav" of its choosing), a name with a line feed, and
# a link to a file outside.
make_tree() {  # DIR
  local dir=$1 i
  mkdir -p "$dir/a" "$dir/b/c"
  for i in $(seq 0 599); do
    case $((i % 3)) in 0) sub=;; 1) sub=a/;; *) sub=b/c/;; esac
    if ((i % 2)); then put "$dir/${sub}t$i.wav" '\000'; else put "$dir/${sub}t$i.wav" '\004'; fi
  done
  put "$work/victim.wav" '\000'
  if (($(id -u) == 0)); then
    mkdir "$dir/evil"$'\n'
    put "$dir/evil"$'\n'"/x.wav" '\000'
    put "$dir/y"$'\n'".wav" '\000'
    ln -s ../victim.wav "$dir/link.wav"
    chown -R -h nobody "$dir/evil"$'\n' "$dir/y"$'\n'".wav" "$dir/link.wav"
  fi
}
# Every take fixed, the planted names and the victim left alone.
check_tree() {  # WHY DIR
  local why=$1 dir=$2 bad
  bad=$(find "$dir" -name 't*.wav' -exec md5sum {} + | awk -v ok="${sum_ok%% *}" '$1 != ok' | wc -l)
  ((bad == 0)) || fail "$why: $bad takes not fixed"
  ! ok "$work/victim.wav" || fail "$why: the file behind the planted link was written"
  if (($(id -u) == 0)); then
    ! ok "$dir/evil"$'\n'"/x.wav" || fail "$why: the name under a folder with a line feed was checked"
    ! ok "$dir/y"$'\n'".wav" || fail "$why: the name with a line feed was checked"
  fi
}
run() {  # WHY DIR SCRIPT: runs SCRIPT under dash in DIR; its output in $out, its status in $status
  local why=$1
  status=0
  out=$(cd "$2" && dash -c "$3" 2>"$work/err") || status=$?
  [[ ! -s $work/err ]] || fail "$why: standard error: $(cat "$work/err")"
}

# The manual page's example, and the recipe of the manual page and the README.
recipe_example="find WaveFiles -type f -name '*.wav' ! -path '*[[:cntrl:]]*' -printf '%P\n' |
    split -l 512 --filter='wavlen_32bit /dev/stdin WaveFiles/'"
recipe_many="find /srv/takes -type f -name '*.wav' ! -path '*[[:cntrl:]]*' -printf '%P\n' |
    split -l 512 --filter='wavlen_32bit /dev/stdin /srv/takes/'"
shows "the manual page" "$page" "\$ $recipe_example"
shows "the manual page" "$page" "$recipe_many"
shows "the README" "$readme" "$recipe_many"

mkdir "$work/here"
make_tree "$work/here/WaveFiles"
run "the example" "$work/here" "$recipe_example"
[[ $status == 0 ]] || fail "the example exited with $status"
[[ $(grep -c '^Read a list containing' <<<"$out") == 2 ]] || fail "the example: not two batches: $out"
grep -q "Read a list containing 512 files" <<<"$out" || fail "the example: no batch of 512"
check_tree "the example" "$work/here/WaveFiles"

make_tree "$work/srv/takes"
run "the recipe for many files" "$work" "${recipe_many//\/srv\/takes/$work/srv/takes}"
[[ $status == 0 ]] || fail "the recipe for many files exited with $status"
check_tree "the recipe for many files" "$work/srv/takes"
! grep -q "victim\|evil\|^File called" <<<"$out" || fail "the recipe for many files reported a planted name"

# The recipe with parallel batches, as the manual page and the README write it,
# run twice in the same folder.
recipe_xargs_page="rm -rf lists logs && mkdir lists logs
find /mnt/nas/takes -type f -name '*.wav' ! -path '*[[:cntrl:]]*' -printf '%P\n' |
    split -l 512 - lists/part.
ls lists | xargs -P 4 -I PART sh -c \\
    'wavlen_32bit \"lists/\$1\" /mnt/nas/takes/ > \"logs/\$1.log\"' sh PART"
recipe_xargs_readme="rm -rf lists logs && mkdir lists logs
find /mnt/nas/takes -type f -name '*.wav' ! -path '*[[:cntrl:]]*' -printf '%P\n' |
    split -l 512 - lists/part.
ls lists | xargs -P 4 -I PART sh -c 'wavlen_32bit \"lists/\$1\" /mnt/nas/takes/ > \"logs/\$1.log\"' sh PART"
shows "the manual page" "$page" "$recipe_xargs_page"
shows "the README" "$readme" "$recipe_xargs_readme"
for pair in "manual page:$recipe_xargs_page" "README:$recipe_xargs_readme"; do
  name=${pair%%:*}
  recipe=${pair#*:}
  rm -rf "$work/nas" "$work/run"
  make_tree "$work/nas/takes"
  mkdir "$work/run"
  for round in first second; do
    why="the $name's parallel recipe, $round run"
    run "$why" "$work/run" "${recipe//\/mnt\/nas\/takes/$work/nas/takes}"
    [[ $status == 0 ]] || fail "$why exited with $status"
    [[ $(ls "$work/run/lists") == "part.aa
part.ab" ]] || fail "$why: lists/ holds $(ls "$work/run/lists" | tr '\n' ' ')"
    [[ $(ls "$work/run/logs") == "part.aa.log
part.ab.log" ]] || fail "$why: logs/ holds $(ls "$work/run/logs" | tr '\n' ' ')"
    logs=$(cat "$work/run/logs/"*)
    [[ $(grep -c '^Read a list containing' <<<"$logs") == 2 ]] || fail "$why: not two batches"
    [[ $(grep -vc '^Read a list containing' <<<"$logs") == 600 ]] || fail "$why: not 600 report lines"
    if [[ $round == second ]]; then
      [[ $(grep -c 'appears to be correct' <<<"$logs") == 600 ]] || fail "$why: not every take correct"
    fi
  done
  check_tree "the $name's parallel recipe" "$work/nas/takes"
done

if ((failed)); then echo "0 passed, 1 failed"; exit 1; fi
echo "1 passed, 0 failed"
