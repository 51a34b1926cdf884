#!/usr/bin/env python3
"""The benchmark behind bench/run.sh: TrelliOS side by side with nginx.

Started by bench/run.sh, which installs the tools, builds the release binary
and the disk-floor program and passes their paths in TRELLIOS_BIN and
BENCH_FLOOR_BIN. Everything runs on 127.0.0.1:

  - a fake forecast service (bench/fake_weather.py),
  - the server with a fixed data set made through its own API (24 apps, the
    apps key, a saved place whose weather is then a cache hit),
  - nginx serving the same answer bytes as static files (and the same
    preflight headers),
  - wrk, interleaved rounds against both, medians reported,
  - the store write (PUT /api/settings) against the bare durable write of the
    same bytes on the same disk (bench/fsync_floor.c),
  - system calls per keep-alive request and memory per idle connection,
  - memory, start-up time, and how GET /api/apps grows with apps and users.

Prints progress on standard error and the result as Markdown tables on
standard output; writes the tables (report.md) and every single run
(runs.tsv) to BENCH_OUT. Every process it starts is ended by its PID when it
finishes or is interrupted. The phases are in the package trellios_bench
beside this file.
"""

import sys

from trellios_bench.main import main

if __name__ == "__main__":
    sys.exit(main())
