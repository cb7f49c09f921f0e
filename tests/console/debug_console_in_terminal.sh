#!/usr/bin/env bash
# "XEDASVR.exe -d N" in a real console: Wine runs it in a tmux pane against an instance that
# Wine's service control manager starts. Lines typed into the pane come back as "[text]" with
# four time stamps in time order; "$quit" ends the console with exit code 0 and the instance
# then stops by itself (client gone, 109). Also: an instance that is not installed, one that runs
# already, one stopped through the manager under a running console, one that is start pending
# for a while, one whose start fails, and the end of standard input.
set -euo pipefail
source "$(dirname "$0")/terminal_checks.sh"

deadline=$((SECONDS + 200)) # the whole run; every wait ends by then at the latest
socket=xeda-debug-console-$$
work=$(mktemp -d "$build_dir/debug-console-XXXXXX")
program=$(winepath -w "$build_dir/bin/XEDASVR.exe")
# The debug console's fixed start arguments name this driver and installation folder.
install_dir="$WINEPREFIX/drive_c/Program Files/Quendo Reader"
instances=(4201 4203 4204 4205 4206)
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  for n in "${instances[@]}"; do
    wine sc stop "Quendo XEDA Service - $n" </dev/null >/dev/null 2>&1 || true
    wine sc delete "Quendo XEDA Service - $n" </dev/null >/dev/null 2>&1 || true
  done
  rm -f "$install_dir/XEDA_Driver_d14.dll"
  rmdir "$install_dir" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

screen() { tmux -L "$socket" capture-pane -p -S - -t "$1"; }
pane_shows() { screen "$1" | grep -qxF -- "$2"; }
pane_count() { screen "$1" | grep -cxF -- "$2" || true; }
show_pane() { screen "$1" >&2; }
prompt_shown() { screen "$1" | grep -q '^XEDA>'; } # tmux drops the prompt's trailing blank
prompt_count() { screen "$1" | grep -c '^XEDA>' || true; }
prompts_more_than() { [ "$(prompt_count "$1")" -gt "$2" ]; }
sc_state_is() { wine sc query "$1" </dev/null 2>/dev/null | grep -q "STATE *: $2 "; }
echoed_more_than() { [ "$(pane_count "$1" "[$2]")" -gt "$3" ]; }
stamps_after() { # the line after the last "[text]", once it is whole
  stamps=$(screen "$1" | grep -xF -A1 -- "[$2]" | tail -n 1)
  [[ $stamps =~ ^\<([0-9]+),([0-9]+),([0-9]+),([0-9]+)\>$ ]]
}

mkdir -p "$install_dir"
cp "$build_dir/bin/XEDA_TestDriver.dll" "$install_dir/XEDA_Driver_d14.dll"
for n in "${instances[@]}"; do
  wine sc delete "Quendo XEDA Service - $n" </dev/null >/dev/null 2>&1 || true
  wine sc create "Quendo XEDA Service - $n" binpath= "\"$program\" -s" </dev/null >/dev/null 2>&1
done

echo 'set-option -g remain-on-exit on' >"$work/tmux.conf"
start_console() { # name, instance, extra shell redirection
  tmux -L "$socket" -f "$work/tmux.conf" new-session -d -s "$1" -x 150 -y 60 -e "WINEPREFIX=$WINEPREFIX" \
    -e "WINEDEBUG=$WINEDEBUG" -e "WINEDLLOVERRIDES=$WINEDLLOVERRIDES" \
    "wine $(printf %q "$build_dir/bin/XEDASVR.exe") -d $2 $3; echo \$? >$(printf %q "$work/$1.status")"
}

# Waits for the key prompt, presses a key and checks the exit status (255 is -1).
end_with_status() { # session, expected status
  if ! wait_until pane_shows "$1" "Press any key to exit"; then
    fail "no key prompt:"
    show_pane "$1"
    return
  fi
  tmux -L "$socket" send-keys -t "$1" x
  wait_until exited "$1" || { fail "still running after the key"; return; }
  [ "$(<"$work/$1.status")" = "$2" ] || fail "exit status $(<"$work/$1.status"), expected $2"
}

# Types "$quit" and checks that the console ends with exit status 0.
quit_console() { # session
  tmux -L "$socket" send-keys -t "$1" -l -- '$quit'
  tmux -L "$socket" send-keys -t "$1" Enter
  end_with_status "$1" 0
}

# Types a line and checks its echo: "[text]" and four stamps in time order, on the lines
# after the prompt that the text was typed at.
echo_line() { # session, text
  local before
  before=$(pane_count "$1" "[$2]")
  tmux -L "$socket" send-keys -t "$1" -l -- "$2"
  tmux -L "$socket" send-keys -t "$1" Enter
  if ! wait_until echoed_more_than "$1" "$2" "$before"; then
    fail "no echo of [$2]:"
    show_pane "$1"
    return
  fi
  if ! wait_until stamps_after "$1" "$2"; then
    fail "no stamps after [$2]: [$stamps]"
    return
  fi
  local t1=${BASH_REMATCH[1]} t2=${BASH_REMATCH[2]} t3=${BASH_REMATCH[3]} t4=${BASH_REMATCH[4]}
  ((t1 <= t2 && t2 <= t3 && t3 <= t4)) || fail "stamps out of order: $stamps"
}

# --- An installed instance: start-up lines, echoes, "$quit", then the instance stops by itself.
case_name=session
start_console session 4201 ""
name="Quendo XEDA Service - 4201"
if wait_until pane_shows session "Yes, $name is started." && wait_until prompt_shown session; then
  for line in "Opening $name ..." "$name is opened." "Starting $name ..." "Is $name started ?"; do
    pane_shows session "$line" || fail "no line [$line]"
  done
  echo_line session "hello there"
  echo_line session ""
  echo_line session '$quit '
  quit_console session
  stopped_by_itself() { wine sc query "$name" </dev/null 2>/dev/null | grep -q 'WIN32_EXIT_CODE *: 109 '; }
  wait_until stopped_by_itself || fail "the instance did not stop with 109: $(wine sc query "$name" </dev/null 2>&1)"
else
  fail "the console did not reach its prompt:"
  show_pane session
fi
[ $failures -ne 0 ] || echo "ok [$case_name]"

# --- An instance that is not installed: the system's text, the key wait, exit code -1.
case_name=not-installed
failures_before=$failures
start_console missing 4202 ""
if wait_until pane_shows missing "Press any key to exit"; then
  screen missing | grep -q 'ERROR 1060> ' || { fail "no report of the missing service:"; show_pane missing; }
fi
end_with_status missing 255
[ $failures -ne $failures_before ] || echo "ok [$case_name]"

# --- Standard input ends after one line: that line is echoed, then the console ends as "$quit".
case_name=end-of-input
failures_before=$failures
printf 'only line\n' >"$work/input.txt"
start_console eof 4203 "<$(printf %q "$work/input.txt")"
# Lines read from a file are not shown, so each output follows its prompt on the same line.
if wait_until pane_shows eof "XEDA> Press any key to exit"; then
  # (The key wait that follows reads the exhausted input, so the pane is left to the clean-up.)
  [ "$(pane_count eof "XEDA> [only line]")" = 1 ] || { fail "the one line was not echoed once:"; show_pane eof; }
else
  fail "the console did not end at the end of its input:"
  show_pane eof
fi
[ $failures -ne $failures_before ] || echo "ok [$case_name]"

# --- An instance that runs already cannot be started by a second console (the system's text,
# exit code -1). Stopped through the manager, it leaves the first console prompting again
# without output for every line, until "$quit".
case_name=running-then-stopped
failures_before=$failures
name="Quendo XEDA Service - 4204"
start_console first 4204 ""
if wait_until pane_shows first "Yes, $name is started." && wait_until prompt_shown first; then
  echo_line first "before the stop"
  start_console second 4204 ""
  if wait_until pane_shows second "Press any key to exit"; then
    screen second | grep -q 'ERROR 1056> ' || { fail "no report of the running service:"; show_pane second; }
    pane_shows second "Yes, $name is started." && fail "the second console went on"
  fi
  end_with_status second 255

  wine sc stop "$name" </dev/null >/dev/null 2>&1 || fail "sc stop failed"
  wait_until sc_state_is "$name" 1 || fail "not stopped: $(wine sc query "$name" </dev/null 2>&1)"
  for line in "after the stop" "once more"; do
    prompts=$(prompt_count first)
    tmux -L "$socket" send-keys -t first -l -- "$line"
    tmux -L "$socket" send-keys -t first Enter
    wait_until prompts_more_than first "$prompts" || fail "no new prompt after [$line]"
    [ "$(pane_count first "[$line]")" = 0 ] || fail "[$line] was echoed by a stopped instance"
  done
  quit_console first
else
  fail "the first console did not reach its prompt:"
  show_pane first
fi
[ $failures -ne $failures_before ] || echo "ok [$case_name]"

# --- An instance whose driver takes three seconds to load is start pending meanwhile: the console
# waits and then says how long it has actually waited, not the wait hint.
case_name=slow-start
failures_before=$failures
cp "$build_dir/bin/XEDA_SlowStartDriver.dll" "$install_dir/XEDA_Driver_d14.dll"
name="Quendo XEDA Service - 4206"
started_at=$SECONDS
start_console slow 4206 ""
if wait_until pane_shows slow "Yes, $name is started." && wait_until prompt_shown slow; then
  seen_after=$((SECONDS - started_at + 1)) # whole seconds, rounded up
  pane_shows slow "No, $name is not started. Waiting for 60000 ms ..." ||
    { fail "no wait announced:"; show_pane slow; }
  waited=$(screen slow | sed -n "s/^After \([0-9]*\) ms, is $name started ?\$/\1/p")
  if [ -z "$waited" ]; then
    fail "no line after the wait:"
    show_pane slow
  elif ((waited < 100 || waited > seen_after * 1000)); then
    fail "After $waited ms: the console waited at least one poll and at most ${seen_after} s"
  fi
  quit_console slow
else
  fail "the console did not reach its prompt:"
  show_pane slow
fi
[ $failures -ne $failures_before ] || echo "ok [$case_name]"

# --- An instance whose driver cannot be loaded stops in its start: "Unable to be started",
# exit code -1.
case_name=start-fails
failures_before=$failures
rm -f "$install_dir/XEDA_Driver_d14.dll"
start_console failing 4205 ""
if wait_until pane_shows failing "Press any key to exit"; then
  screen failing | grep -q 'ERROR 1000> Unable to be started' || { fail "no report of the failed start:"; show_pane failing; }
  pane_shows failing "Yes, Quendo XEDA Service - 4205 is started." && fail "the console went on"
fi
end_with_status failing 255
[ $failures -ne $failures_before ] || echo "ok [$case_name]"

[ $failures -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
