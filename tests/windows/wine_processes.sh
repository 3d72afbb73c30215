#!/usr/bin/env bash
# Lists the processes of the wine prefix $WINEPREFIX (the server, its
# background programs, tests), for the report of something that hung.
echo "wine processes of $WINEPREFIX:"
for p in /proc/[0-9]*; do
  if tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
    ps -o pid=,etime=,stat=,args= -p "${p#/proc/}" 2>/dev/null || true
  fi
done
