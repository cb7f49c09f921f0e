#!/usr/bin/env bash
# XEDASVR without arguments in a real console: Wine runs it in a tmux pane, whose screen shows
# the banner in bright white on cyan and the key prompt; a key typed into the pane ends it with
# exit code 0. Each case runs a copy of the program under its own Windows version (Wine's
# per-program AppDefaults), so that the operating-system block shows its variants.
set -euo pipefail
source "$(dirname "$0")/terminal_checks.sh"

deadline=$((SECONDS + 150)) # the whole run; every wait ends by then at the latest
socket=xeda-console-$$
work=$(mktemp -d "$build_dir/console-XXXXXX")
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

pane_shows() { tmux -L "$socket" capture-pane -p -t "$1" | grep -qxF "$2"; }

# Cases: name, Windows version, the operating-system block's lines (none for a version the
# names do not cover).
cases=(
  "win10|win10|"
  "winxp|winxp|Operation System=Microsoft Windows XP;Service Pack=Service Pack 3 (Build 2600)"
  "win98|win98|Operation System=Microsoft Windows 98;Edition=SE"
  "winme|winme|Operation System=Microsoft Windows Millennium Edition"
  "nt40|nt40|Operation System=Microsoft Windows NT;Service Pack=Service Pack 6a (Build 1381)"
)

# A copy of the program per Windows version, beside the plus library it imports.
cp "$build_dir/bin/xeda_plus14.dll" "$work/"
{
  printf 'REGEDIT4\n\n'
  for c in "${cases[@]}"; do
    IFS='|' read -r name version _ <<<"$c"
    cp "$build_dir/bin/XEDASVR.exe" "$work/XEDASVR_$name.exe"
    printf '[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\XEDASVR_%s.exe]\n"Version"="%s"\n\n' \
      "$name" "$version"
  done
} >"$work/versions.reg"
wine reg import "$(winepath -w "$work/versions.reg")" </dev/null >"$work/reg.log" 2>&1 ||
  { cat "$work/reg.log" >&2; exit 1; }

tmux_conf=$work/tmux.conf
echo 'set-option -g remain-on-exit on' >"$tmux_conf" # the screen stays readable after the end
for c in "${cases[@]}"; do
  IFS='|' read -r name _ <<<"$c"
  tmux -L "$socket" -f "$tmux_conf" new-session -d -s "$name" -x 120 -y 50 -e "WINEPREFIX=$WINEPREFIX" -e "WINEDEBUG=$WINEDEBUG" \
    -e "WINEDLLOVERRIDES=$WINEDLLOVERRIDES" \
    "wine $(printf %q "$work/XEDASVR_$name.exe"); echo \$? >$(printf %q "$work/$name.status")"
done

rule=' ------------------------------------------------------------- '
title=$(printf ' QUENDO XEDA SERVER       %36s ' 1.4.14.9)
info_re='^ ([A-Za-z() ]{22}) : (.*) $'
bright_on_cyan=$'\e[97m\e[46m'
default_colours=$'\e[39m\e[49m'

for c in "${cases[@]}"; do
  IFS='|' read -r case_name version os_lines <<<"$c"
  failures_before=$failures
  if ! wait_until pane_shows "$case_name" 'Press any key to exit'; then
    fail "no key prompt; the pane shows:"
    tmux -L "$socket" capture-pane -p -t "$case_name" >&2
    continue
  fi

  # The screen up to the prompt, trailing blanks kept, with and without colours.
  mapfile -t screen < <(tmux -L "$socket" capture-pane -p -N -t "$case_name")
  mapfile -t coloured < <(tmux -L "$socket" capture-pane -p -e -t "$case_name")
  first=-1 prompt=-1
  for i in "${!screen[@]}"; do
    ((first >= 0)) || [ "${screen[$i]}" != "$rule" ] || first=$i
    [ "${screen[$i]}" != 'Press any key to exit' ] || { prompt=$i; break; }
  done
  if ((first < 0 || prompt < 0)); then
    fail "no banner before the prompt:"
    printf '%s\n' "${screen[@]}" >&2
    continue
  fi
  banner=("${screen[@]:first:prompt-first}")

  # The line sequence, by label; values checked by shape, since the processor is qemu's.
  expected="rule|title|rule|Processor Architecture=x86|Processor Revision|Number of Processors|Page Size=4096|rule"
  if [ -n "$os_lines" ]; then
    expected+="|${os_lines//;/|}|rule"
  fi
  expected+="|CPU Manufacturer|CPU Brand|CPU Frequency|rule|Physical Memory  (use)|Virtual Memory   (use)"
  expected+="|Page File        (use)|rule|notice|rule"
  IFS='|' read -r -a want <<<"$expected"
  if [ ${#banner[@]} -ne ${#want[@]} ]; then
    fail "banner has ${#banner[@]} lines, expected ${#want[@]}:"
    printf '%s\n' "${banner[@]}" >&2
    continue
  fi
  for i in "${!want[@]}"; do
    line=${banner[$i]}
    label=${want[$i]%%=*}
    [ "$label" = "${want[$i]}" ] && value= || value=${want[$i]#*=}
    if [ ${#line} -lt 63 ]; then
      fail "line $i is ${#line} characters wide: [$line]"
      continue
    fi
    case $label in
    rule) [ "$line" = "$rule" ] || fail "line $i is not a rule: [$line]" ;;
    title) [ "$line" = "$title" ] || fail "line $i is not the title: [$line]" ;;
    notice)
      notice=${line#"${line%%[! ]*}"}
      notice=${notice%"${notice##*[! ]}"}
      left=$(((${#line} - ${#notice}) / 2))
      centred=$(printf '%*s%s%*s' $left '' "$notice" $((63 - left - ${#notice})) '')
      if ((${#line} != 63)) || [ -z "$notice" ] || [ "$line" != "$centred" ]; then
        fail "line $i is not a centred notice: [$line]"
      fi
      ;;
    *)
      if [[ ! $line =~ $info_re ]] || [ "${BASH_REMATCH[1]}" != "$(printf '%-22s' "$label")" ]; then
        fail "line $i is not the '$label' line: [$line]"
        continue
      fi
      got=${BASH_REMATCH[2]#"${BASH_REMATCH[2]%%[! ]*}"}
      if [ -n "$value" ]; then
        [ "$got" = "$value" ] || fail "'$label' is [$got], expected [$value]"
      fi
      case $label in
      'Processor Revision') [[ $got =~ ^Model\ [0-9]+,\ Stepping\ [0-9]+$ ]] || fail "revision [$got]" ;;
      'Number of Processors') [[ $got =~ ^[1-9][0-9]*$ ]] || fail "processor count [$got]" ;;
      'CPU Manufacturer') [ ${#got} -eq 12 ] || fail "vendor [$got] is not 12 characters" ;;
      'CPU Brand') [ -n "$got" ] || fail "empty brand" ;;
      'CPU Frequency') [[ $got =~ ^Benchmark\ 50\ ms,\ [0-9]+\.[0-9]{2}GHz$ ]] || fail "frequency [$got]" ;;
      *'(use)') [[ $got =~ ^[0-9]+\.[0-9]{2}/[0-9]+\.[0-9]{2}\ \(MB\)\ +[0-9]+\.[0-9]{2}%$ ]] || fail "use [$got]" ;;
      esac
      ;;
    esac
  done

  # Bright white on cyan from the first banner line on, the old colours back for the prompt.
  [[ ${coloured[$first]} == "$bright_on_cyan"* ]] || fail "banner does not start bright white on cyan: $(printf %q "${coloured[$first]}")"
  for ((i = first + 1; i < prompt; ++i)); do
    [[ ${coloured[$i]} != *$'\e'* ]] || fail "colour changes inside the banner: $(printf %q "${coloured[$i]}")"
  done
  [[ ${coloured[$prompt]} == "$default_colours"* ]] || fail "prompt not in the old colours: $(printf %q "${coloured[$prompt]}")"

  # One key ends it: exit code 0, and the key is not echoed.
  tmux -L "$socket" send-keys -t "$case_name" x
  if ! wait_until exited "$case_name"; then
    fail "still running after a key; the pane shows:"
    tmux -L "$socket" capture-pane -p -t "$case_name" >&2
    continue
  fi
  status=$(<"$work/$case_name.status")
  [ "$status" = 0 ] || fail "exit status [$status], expected 0"
  pane_shows "$case_name" 'Press any key to exit' || fail "the prompt line changed after the key"
  [ $failures -ne $failures_before ] || echo "ok [$case_name] ${#banner[@]} banner lines, exit status $status"
done

[ $failures -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
