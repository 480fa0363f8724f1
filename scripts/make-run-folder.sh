#!/usr/bin/env bash
# Makes an agent's run folder from an ini file:
#
#     scripts/make-run-folder.sh <ini-file> <folder> [parameter ...]
#
# tobrel writes the .asc texts into the folder (the parameters stand for %1,
# %2, ... of the ini file; %0 is the ini file's full path), then loftin loads
# each text under the store name the agent opens it by:
#   dicts.asc     -> dicts  (the database descriptions)
#   blrec.asc     -> blrec  (the configuration keys)
#   startup.asc   -> the record named under table StartupTable of ConfigDBase
#   agtacrec.asc  -> the record named under table AgentAccess of PermissionDBase
# as the ini's [database definitions] give them. PermissionDBase must be the
# second database defined: the agent reads its description under 4.1.1.2.
# The four fixed tables (aurolrec.asc, ...) are read by nothing and stay text.
#
# The programs are taken from $QOR_BIN, else from build/release/bin.
# Parameters end up in the process list: keep passwords in the ini file.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath -m -- "${QOR_BIN:-$root/build/release/bin}")

if (($# < 2)); then
    echo "usage: $0 <ini-file> <folder> [parameter ...]" >&2
    exit 1
fi
ini=$(realpath -- "$1")
folder=$2
shift 2
for program in tobrel loftin; do
    if [[ ! -x $bin/$program ]]; then
        echo "$0: $bin/$program is missing (build first, or set QOR_BIN)" >&2
        exit 1
    fi
done
if [[ ! -r $ini ]]; then
    echo "$0: cannot read $ini" >&2
    exit 1
fi

# The record names of the start-up and access tables, and the place of
# PermissionDBase among the databases, from the first [database definitions]
# section (names may come from %N parameters).
names=$(awk '
    function trim(s) { sub(/[ \t\r\n]+$/, "", s); return s }
    function param(s,  n) {
        if (s !~ /^%[0-9]+$/) return s
        n = substr(s, 2) + 0
        return (n in p) ? p[n] : s
    }
    BEGIN {
        p[0] = ARGV[1]
        for (i = 2; i < ARGC; i++) { p[i - 1] = ARGV[i]; delete ARGV[i] }
    }
    {
        line = $0
        sub(/^[ \t]+/, "", line)
        if (line == "" || substr(line, 1, 1) == "#") next
        if (substr(line, 1, 1) == "[") {
            section = substr(line, 2)
            sub(/\].*$/, "", section)
            if (section == "database definitions") sections++
            next
        }
        if (section != "database definitions" || sections != 1) next
        eq = index(line, "=")
        if (eq == 0) next
        key = param(trim(substr(line, 1, eq - 1)))
        split(substr(line, eq + 1), values, ",")
        kind = param(trim(values[1]))
        if (kind == "database") {
            database = key; databases++; table = ""
            if (key == "PermissionDBase") permission = databases
        } else if (kind == "table") {
            table = key
        } else if (kind == "record") {
            if (database == "ConfigDBase" && table == "StartupTable") startup = key
            if (database == "PermissionDBase" && table == "AgentAccess") access = key
        }
    }
    END { printf "%s\n%s\n%s\n", startup, access, permission }
' "$ini" "$@")
mapfile -t found <<<"$names"
startup=${found[0]-}
access=${found[1]-}
permission=${found[2]-}

plain() { [[ -n $1 && $1 != */* && $1 != . && $1 != .. && $1 != -* ]]; }
if ! plain "$startup"; then
    echo "$0: $ini names no record of table StartupTable in database ConfigDBase" >&2
    exit 1
fi
if ! plain "$access"; then
    echo "$0: $ini names no record of table AgentAccess in database PermissionDBase" >&2
    exit 1
fi
if [[ $permission != 2 ]]; then
    echo "$0: PermissionDBase must be the second database of $ini" >&2
    exit 1
fi

mkdir -p -- "$folder"
cd -- "$folder"
status=0
"$bin/tobrel" "$ini" "$@" || status=$?
if ((status != 0)); then
    echo
    echo "$0: tobrel failed with exit status $status" >&2
    exit 1
fi
load() {  # store name, text file
    # loftin makes the store afresh; what it prints matters only when it fails.
    local out
    if ! out=$("$bin/loftin" "$1" "$2" 2>&1); then
        echo "$out" >&2
        echo "$0: loftin could not load $2 into $1" >&2
        exit 1
    fi
}
load dicts dicts.asc
load blrec blrec.asc
load "$startup" startup.asc
load "$access" agtacrec.asc
