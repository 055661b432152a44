#!/usr/bin/env bash
# The recipes for many files that the manual page and the README show, run as
# they are written (only their folders, and /usr/local/bin where the program is
# installed, moved into a scratch folder) under dash with cron's environment,
# `env -i PATH=/usr/bin:/bin`: over 600 files in nested folders, one named as a
# recorder names it (ZOOM0001.WAV), with a name holding a line feed and a link
# planted by another user. Each file is checked once, the planted names are left
# alone, nothing goes to standard error, and the recipe that keeps lists and
# logs works in a folder of its own and can be run again at once.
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
  put "$dir/a/ZOOM0001.WAV" '\000'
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
  ok "$dir/a/ZOOM0001.WAV" || fail "$why: ZOOM0001.WAV was not fixed"
  ! ok "$work/victim.wav" || fail "$why: the file behind the planted link was written"
  if (($(id -u) == 0)); then
    ! ok "$dir/evil"$'\n'"/x.wav" || fail "$why: the name under a folder with a line feed was checked"
    ! ok "$dir/y"$'\n'".wav" || fail "$why: the name with a line feed was checked"
  fi
}
# As cron runs a script: nothing in the environment but cron's PATH, which
# lacks /usr/local/bin; the recipes' /usr/local/bin stands for the build folder.
run() {  # WHY DIR SCRIPT: runs SCRIPT under dash in DIR; its output in $out, its status in $status
  local why=$1 script=${3//\/usr\/local\/bin/$build}
  status=0
  out=$(cd "$2" && env -i PATH=/usr/bin:/bin dash -c "$script" 2>"$work/err") || status=$?
  [[ ! -s $work/err ]] || fail "$why: standard error: $(cat "$work/err")"
}

# The manual page's example, typed at a prompt where the program is on the PATH,
# and the recipe of the manual page and the README.
recipe_example="find WaveFiles -type f \( -iname '*.wav' -o -iname '*.bwf' -o -iname '*.rf64' \) \\
    ! -path '*[[:cntrl:]]*' -printf '%P\n' |
    split -l 512 --filter='wavlen_32bit /dev/stdin WaveFiles/'"
recipe_many="PATH=/usr/local/bin:\$PATH
find /srv/takes -type f \( -iname '*.wav' -o -iname '*.bwf' -o -iname '*.rf64' \) \\
    ! -path '*[[:cntrl:]]*' -printf '%P\n' |
    split -l 512 --filter='wavlen_32bit /dev/stdin /srv/takes/'"
shows "the manual page" "$page" "\$ $recipe_example"
shows "the manual page" "$page" "$recipe_many"
shows "the README" "$readme" "$recipe_many"

mkdir "$work/here"
make_tree "$work/here/WaveFiles"
run "the example" "$work/here" "PATH=/usr/local/bin:\$PATH; $recipe_example"
[[ $status == 0 ]] || fail "the example exited with $status"
[[ $(grep -c '^Read a list containing' <<<"$out") == 2 ]] || fail "the example: not two batches: $out"
grep -q "Read a list containing 512 files" <<<"$out" || fail "the example: no batch of 512"
check_tree "the example" "$work/here/WaveFiles"

make_tree "$work/srv/takes"
# Cron's PATH does not lead to the program by itself: without its PATH line the
# recipe finds no wavlen_32bit (unless a package put one in /usr/bin).
if [[ ! -e /usr/bin/wavlen_32bit && ! -e /bin/wavlen_32bit ]]; then
  bare=${recipe_many#*$'\n'}
  (cd "$work" && env -i PATH=/usr/bin:/bin dash -c "${bare//\/srv\/takes/$work/srv/takes}" >/dev/null 2>"$work/err") ||
    true
  grep -q 'wavlen_32bit: not found' "$work/err" || fail "without its PATH line the recipe ran: $(cat "$work/err")"
fi
run "the recipe for many files" "$work" "${recipe_many//\/srv\/takes/$work/srv/takes}"
[[ $status == 0 ]] || fail "the recipe for many files exited with $status"
check_tree "the recipe for many files" "$work/srv/takes"
! grep -q "victim\|evil\|^File called" <<<"$out" || fail "the recipe for many files reported a planted name"

# The recipe with parallel batches, as the manual page and the README write it,
# run twice from the same folder: each run works in a new folder of its own,
# which its first line of output names.
recipe_xargs_page="PATH=/usr/local/bin:\$PATH
cd \"\$(mktemp -d)\" && mkdir lists logs && pwd
find /mnt/nas/takes -type f \( -iname '*.wav' -o -iname '*.bwf' -o -iname '*.rf64' \) \\
    ! -path '*[[:cntrl:]]*' -printf '%P\n' |
    split -l 512 - lists/part.
ls lists | xargs -P 4 -I PART sh -c \\
    'wavlen_32bit \"lists/\$1\" /mnt/nas/takes/ > \"logs/\$1.log\"' sh PART"
recipe_xargs_readme="PATH=/usr/local/bin:\$PATH
cd \"\$(mktemp -d)\" && mkdir lists logs && pwd
find /mnt/nas/takes -type f \( -iname '*.wav' -o -iname '*.bwf' -o -iname '*.rf64' \) \\
    ! -path '*[[:cntrl:]]*' -printf '%P\n' |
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
  folders=()
  for round in first second; do
    why="the $name's parallel recipe, $round run"
    # mktemp -d makes its folder beneath /tmp, as cron's environment leaves it;
    # the scratch folder's own are removed with it.
    run "$why" "$work/run" "${recipe//\/mnt\/nas\/takes/$work/nas/takes}"
    [[ $status == 0 ]] || fail "$why exited with $status"
    at=$out
    folders+=("$at")
    [[ -d $at && $at != "$work/run" ]] || { fail "$why: no folder of its own: $out"; continue; }
    [[ -z $(ls -A "$work/run") ]] || fail "$why: left $(ls -A "$work/run" | tr '\n' ' ') in the folder it ran in"
    [[ $(ls "$at/lists") == "part.aa
part.ab" ]] || fail "$why: lists/ holds $(ls "$at/lists" | tr '\n' ' ')"
    [[ $(ls "$at/logs") == "part.aa.log
part.ab.log" ]] || fail "$why: logs/ holds $(ls "$at/logs" | tr '\n' ' ')"
    logs=$(cat "$at/logs/"*)
    [[ $(grep -c '^Read a list containing' <<<"$logs") == 2 ]] || fail "$why: not two batches"
    [[ $(grep -vc '^Read a list containing' <<<"$logs") == 601 ]] || fail "$why: not 601 report lines"
    if [[ $round == second ]]; then
      [[ $(grep -c 'appears to be correct' <<<"$logs") == 601 ]] || fail "$why: not every take correct"
    fi
  done
  [[ ${folders[0]} != "${folders[1]:-}" ]] || fail "the $name's parallel recipe ran twice in one folder"
  for at in "${folders[@]}"; do [[ $at == /tmp/* && -d $at ]] && rm -rf "$at"; done
  check_tree "the $name's parallel recipe" "$work/nas/takes"
done

# wavlen's recipes, as the README writes them: a walk of the folder it is run
# from, and the same for a share with 32 files in flight; each then without
# --check, as it says to repair. The walk passes over the link planted by
# another user, and a name with a line feed is a name like any other here.
recipe_walk="PATH=/usr/local/bin:\$PATH
cd /srv/takes && wavlen -r -q --check ."
recipe_jobs="PATH=/usr/local/bin:\$PATH
cd /mnt/nas/takes && wavlen -r -j 32 -q --check ."
shows "the README" "$readme" "$recipe_walk"
shows "the README" "$readme" "$recipe_jobs"
count_ok() { find "$work/nas/takes" -iname '*.wav' -type f -exec md5sum {} + | awk -v ok="${sum_ok%% *}" '$1 == ok' | wc -l; }
# wavlen's page shows the same survey, run from the archive.
wavlen_page=$(groff -mandoc -Tascii -rLL=300n "$srcdir/doc/wavlen.1" 2>/dev/null | sed 's/.\x08//g; s/^ *//')
shows "wavlen's manual page" "$wavlen_page" "cd /archive && wavlen -r -q --check ."
# As root, and (where setpriv is there) as user nobody over a tree of nobody's.
users=(root)
if (($(id -u) == 0)) && command -v setpriv >/dev/null; then users+=(nobody); fi
for who in "${users[@]}"; do
for recipe in "$recipe_walk" "$recipe_jobs"; do
  rm -rf "$work/nas" "$work/srv"
  make_tree "$work/nas/takes"
  as=
  bin=$build
  if [[ $who == nobody ]]; then
    # The build folder may be closed to other users: nobody runs a copy.
    chmod 755 "$work"
    mkdir -p "$work/bin"
    cp "$build/wavlen" "$work/bin/"
    chmod 755 "$work/bin" "$work/bin/wavlen"
    bin=$work/bin
    chown -R nobody "$work/nas"
    as="setpriv --reuid=nobody --regid=nogroup --clear-groups"
  fi
  for round in check repair; do
    why="wavlen's recipe $(tail -n 1 <<<"$recipe") as $who, $round"
    script=${recipe//\/mnt\/nas\/takes/$work/nas/takes}
    script=${script//\/srv\/takes/$work/nas/takes}
    [[ $round == repair ]] && script=${script//--check /}
    status=0
    out=$(cd "$work" && env -i PATH=/usr/bin:/bin $as dash -c "${script//\/usr\/local\/bin/$bin}" 2>"$work/err") ||
      status=$?
    [[ ! -s $work/err ]] || fail "$why: standard error: $(cat "$work/err")"
    if [[ $round == check ]]; then
      [[ $status == 1 ]] || fail "$why exited with $status"
      [[ $(grep -c ': needs repair: ' <<<"$out") -ge 301 ]] || fail "$why: not every take needing a repair said so"
      [[ $(count_ok) == 300 ]] || fail "$why: a file changed"
    else
      [[ $status == 0 ]] || fail "$why exited with $status"
      [[ $(grep -c ': fixed: ' <<<"$out") -ge 301 ]] || fail "$why: not every take fixed said so"
      bad=$(find "$work/nas/takes" -name 't*.wav' -exec md5sum {} + | awk -v ok="${sum_ok%% *}" '$1 != ok' | wc -l)
      ((bad == 0)) || fail "$why: $bad takes not fixed"
      ok "$work/nas/takes/a/ZOOM0001.WAV" || fail "$why: ZOOM0001.WAV was not fixed"
      ! ok "$work/victim.wav" || fail "$why: the file behind the planted link was written"
    fi
  done
done
done

# The README's recipe for a record and a way back: a survey, a repair with a
# log, an undo of one file (./a/t1.wav in place of ./take1.wav), and of all.
recipe_log="cd /srv/archive && wavlen -r -q --check .
cd /srv/archive && wavlen -r -q --log=/var/log/wavlen/changes.log .
wavlen --undo=/var/log/wavlen/changes.log ./take1.wav
wavlen --undo=/var/log/wavlen/changes.log"
shows "the README" "$readme" "$recipe_log"
rm -rf "$work/archive" "$work/logs"
make_tree "$work/archive"
mkdir -p "$work/logs"
sums() { (cd "$work/archive" && find . -type f -print0 | sort -z | xargs -0 md5sum); }
before=$(sums)
step=0
while IFS= read -r line; do
  step=$((step + 1))
  line=${line//\/srv\/archive/$work/archive}
  line=${line//\/var\/log\/wavlen/$work/logs}
  line=${line//.\/take1.wav/.\/a\/t1.wav}
  status=0
  out=$(cd "$work" && env -i PATH="$build:/usr/bin:/bin" dash -c "$line" 2>"$work/err") || status=$?
  why="the README's log recipe, line $step"
  [[ ! -s $work/err ]] || fail "$why: standard error: $(cat "$work/err")"
  case $step in
    1) [[ $status == 1 && $(sums) == "$before" ]] || fail "$why: exited with $status, or changed a file";;
    2) [[ $status == 0 && $(grep -c '"event":"repair"' "$work/logs/changes.log") -ge 301 ]] ||
         fail "$why: exited with $status, or logged too few repairs"
       ok "$work/archive/a/t1.wav" || fail "$why: a/t1.wav was not fixed";;
    3) [[ $status == 0 && $out == "./a/t1.wav: restored" ]] || fail "$why: exited with $status: $out"
       ! ok "$work/archive/a/t1.wav" || fail "$why: a/t1.wav was not restored"
       ok "$work/archive/a/ZOOM0001.WAV" || fail "$why: another file was restored";;
    4) [[ $status == 0 && $(sums) == "$before" ]] || fail "$why: exited with $status, or left a file changed"
       [[ $(grep -c ': restored$' <<<"$out") -ge 300 ]] || fail "$why: too few restored";;
  esac
done <<<"$recipe_log"

if ((failed)); then echo "0 passed, 1 failed"; exit 1; fi
echo "1 passed, 0 failed"
