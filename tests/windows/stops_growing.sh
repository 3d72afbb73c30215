#!/usr/bin/env bash
# Whether a test program's sign of life has stopped: the file it adds a line
# to five times a second keeps its length for a second, within 20 seconds
# (wine's server may end a process a moment after what ended it).
#   stops_growing.sh <file>
file=$1
for ((i = 0; i < 20; i++)); do
  before=$(wc -l <"$file")
  sleep 1
  [ "$(wc -l <"$file")" = "$before" ] && exit 0
done
exit 1
