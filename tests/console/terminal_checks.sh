# Shared by the terminal tests: failure counting and waits with the run's deadline.
# The sourcing script sets $deadline (in $SECONDS) and $case_name.

failures=0
fail() {
  echo "FAIL [$case_name] $*" >&2
  failures=$((failures + 1))
}

# Polls a condition until it holds or the run's deadline passes.
wait_until() {
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
