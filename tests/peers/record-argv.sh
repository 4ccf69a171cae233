#!/bin/sh
# Stands in for a program that a desktop starts: writes its own path and arguments, each ended by
# a NUL byte, to the file named by ORV_ARGV_RECORD (whole, by renaming).
set -eu
printf '%s\0' "$0" "$@" >"$ORV_ARGV_RECORD.part"
mv -f "$ORV_ARGV_RECORD.part" "$ORV_ARGV_RECORD"
