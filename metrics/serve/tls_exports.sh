#!/bin/sh
# tls_exports.sh NM MODULE LIST: the linker's dynamic list of what a program
# exports for the TLS module: the module's undefined symbols and the data it
# defines weakly or uniquely (template statics, function-local statics),
# which then resolve to the program's one copy.
set -eu
nm=$1 module=$2 list=$3
{
    echo "{"
    "$nm" -D "$module" | awk '$1 == "U" || $1 == "w" { print $2 } $2 ~ /^[Vvu]$/ { print $3 }' |
        sed 's/@.*//' | sort -u | sed 's/.*/  "&";/'
    echo "};"
} >"$list.new"
mv "$list.new" "$list"
