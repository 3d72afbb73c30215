#!/usr/bin/env bash
# The conformance suite's entry point for the Windows client: the same
# command line, run by wine. VANDREL_WINDOWS_CONFORMANCE_CLIENT names the
# client's .exe; WINEPREFIX and TMPDIR come from the caller.
exec wine "${VANDREL_WINDOWS_CONFORMANCE_CLIENT:?}" "$@"
