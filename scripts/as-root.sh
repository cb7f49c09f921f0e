# Sourced by the scripts whose steps need root: as_root runs a command as root, through sudo
# when the caller is another user, and fails saying so when neither is at hand.
as_root() {
  if [ "$(id -u)" = 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "${0##*/}: this step needs root, or sudo: $*" >&2
    return 1
  fi
}
