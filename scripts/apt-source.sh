#!/usr/bin/env bash
# Prints the address of the Debian archive that this machine's own apt configuration uses for
# bookworm's main component, so that no script of ours names an archive of its own choosing.
# Both formats are read: one-line entries (sources.list, *.list) and deb822 stanzas (*.sources).
set -euo pipefail

suite=${1:-bookworm}
dir=${XEDA_APT_DIR:-/etc/apt}

one_line() {
  awk -v suite="$suite" '
    $1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
      uri = $(i); dist = $(i + 1)
      if (dist != suite) next
      for (j = i + 2; j <= NF; j++) if ($j == "main") { print uri; exit }
    }' "$@"
}

deb822() {
  awk -v suite="$suite" '
    function words(field, list,   n, k, a) { n = split(field, a, /[ \t]+/); for (k = 1; k <= n; k++) if (a[k] != "") list[a[k]] = 1 }
    function stanza_end() {
      if (("deb" in types) && (suite in suites) && ("main" in comps) && enabled != "no" && uri != "") { print uri; found = 1; exit }
      delete types; delete suites; delete comps; uri = ""; enabled = ""
    }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { stanza_end(); next }
    {
      key = tolower($1); sub(/:$/, "", key); value = $0; sub(/^[^:]*:[ \t]*/, "", value)
      if (key == "types") words(value, types)
      else if (key == "suites") words(value, suites)
      else if (key == "components") words(value, comps)
      else if (key == "enabled") enabled = tolower(value)
      else if (key == "uris") { split(value, u, /[ \t]+/); uri = u[1] }
    }
    END { if (!found) stanza_end() }' "$@"
}

uri=
shopt -s nullglob
for list in "$dir/sources.list" "$dir"/sources.list.d/*.list; do
  [ -f "$list" ] && uri=$(one_line "$list") && [ -n "$uri" ] && break
done
if [ -z "$uri" ]; then
  for sources in "$dir"/sources.list.d/*.sources; do
    uri=$(deb822 "$sources") && [ -n "$uri" ] && break
  done
fi
if [ -z "$uri" ]; then
  echo "apt-source: no entry of $dir serves $suite main; add one to the machine's apt configuration" >&2
  exit 1
fi
echo "${uri%/}"
