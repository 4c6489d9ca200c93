#!/usr/bin/env bash
# The configure-time check of the group file's name: what Windows cannot
# create in the Installer folder, or the program cannot open there, is
# refused with a message saying why; the rest is taken as it is, and each
# name taken gets release file names of its own.
#   group_file_names.sh CMAKE SOURCE-DIR
set -uo pipefail
cmake=$1 source=$2
failures=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# name | what the message must say, or "ok"
cases=(
  'group19_figures.txt|ok'
  'group7 figures.txt|ok'
  'CONSOLE.txt|ok'
  'com0.txt|ok'
  "a;b\$x{y}[1]-~'&.txt|ok"
  '|is empty'
  'a/b.txt|folder separator'
  'a\b.txt|folder separator'
  'a<b|forbids'
  'a>b|forbids'
  'c:x.txt|forbids'
  'a"b|forbids'
  'a|b|forbids'
  'a?b|forbids'
  'a*b|forbids'
  $'a\x01b|control character'
  $'a\tb|control character'
  $'a\x1fb|control character'
  'caf\xc3\xa9.txt|outside ASCII'
  '.|is a folder'
  '..|is a folder'
  'figures.|ends in a space or a dot'
  'figures |ends in a space or a dot'
  'CON|device name CON'
  'prn.txt|device name PRN'
  'Aux.tar.gz|device name AUX'
  'nul |ends in a space'
  'NUL .txt|device name NUL'
  'com1|device name COM1'
  'COM9.txt|device name COM9'
  'lpt1.x|device name LPT1'
  'LPT9|device name LPT9'
  'CONIN$|device name CONIN$'
  'conout$.txt|device name CONOUT$'
  'g@PROJECT_VERSION@.txt|ok'
  # The files the release puts beside the group file.
  'append-figures.txt|a file the release puts in the Installer folder'
  'Append-Figures.EXE|a file the release puts in the Installer folder'
  'append-figures.lst|ok'
  # Short (8.3) names Windows may give the release's files or another file
  # in the folder: opening one may open that file.
  'APPEND~1.TXT|short (8.3) name'
  'append~2.exe|short (8.3) name'
  'AP1A2B~1.TXT|short (8.3) name'
  'GROUP7~1|short (8.3) name'
  'grou~12.lst|short (8.3) name'
  'a~b.txt|ok'
  'group~1.text|ok'
  'groupfile~1.txt|ok'
  # Names that a lossy spelling would give one zip; the last two differ in case only.
  'group7$ {~.txt|ok'
  'group7&$}%.txt|ok'
  'group7%20figures.txt|ok'
  'group7_figures.txt|ok'
  'group7_figures.lst|ok'
  'group7_figures|ok'
  'a.b.txt|ok'
  'a.b.lst|ok'
  'a_b.txt|ok'
  'a b.txt|ok'
  '.txt|ok'
  '.lst|ok'
  'GROUP19_FIGURES.TXT|ok'
  'Group7_figures.txt|ok'
  "$(printf 'x%.0s' {1..44}).txt|ok"
  "$(printf 'x%.0s' {1..45}).txt|is 49 characters long"
  "$(printf 'x%.0s' {1..252}).txt|is 256 characters long"
)
declare -A owner  # release tag, in lower case as file names on Windows, -> the name that got it
for entry in "${cases[@]}"; do
  name=${entry%|*} want=${entry##*|}
  [[ $name == *'\x'* ]] && name=$(printf "$name")
  # Standard output: the release tag of a name taken.
  tag=$(APPEND_FIGURES_GROUP_FILE=$name "$cmake" -P "$source/cmake/group_file.cmake" 2>"$scratch/err")
  status=$?
  # CMake wraps its messages.
  output=$(tr -s '\n ' '  ' <"$scratch/err")
  if [[ $want == ok ]]; then
    if ((status != 0)); then
      printf 'FAIL: %q refused:\n%s\n' "$name" "$output"
      failures=$((failures + 1))
    elif [[ -n ${owner[x${tag,,}]+set} ]]; then
      printf 'FAIL: %q and %q share the release name tag "%s", case ignored\n' "${owner[x${tag,,}]}" "$name" "$tag"
      failures=$((failures + 1))
    elif [[ $name == group19_figures.txt && -n $tag || $name != group19_figures.txt && -z $tag ]]; then
      printf 'FAIL: %q: release name tag "%s"; only the default has none\n' "$name" "$tag"
      failures=$((failures + 1))
    fi
    owner[x${tag,,}]=$name
  elif ((status == 0)) || [[ $output != *"$want"* ]]; then
    printf 'FAIL: %q: want a refusal saying "%s", got status %d:\n%s\n' "$name" "$want" "$status" "$output"
    failures=$((failures + 1))
  fi
done

# The build itself refuses a bad name at configure time.
output=$("$cmake" -S "$source" -B "$scratch/build" -DAPPEND_FIGURES_GROUP_FILE=LPT1.txt 2>&1)
status=$?
output=$(tr -s '\n ' '  ' <<<"$output")
if ((status == 0)) || [[ $output != *'APPEND_FIGURES_GROUP_FILE "LPT1.txt" is the reserved Windows device name'* ]]; then
  printf 'FAIL: configuring with LPT1.txt:\n%s\n' "$output"
  failures=$((failures + 1))
fi
((failures == 0))
