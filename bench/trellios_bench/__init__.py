"""The benchmark behind bench/run.sh, by phase.

  settings     the BENCH_* settings and the paths bench/run.sh passes in
  data         the data set, the requests of the cases, the store file's bytes
  procs        starting and ending processes, by their PIDs
  sampling     CPU time, memory and sockets of processes, from /proc
  client       a raw HTTP/1.1 client on loopback, and held connections
  servers      the server under test, the fake forecast service, start-up time
  nginx        nginx serving the same bytes, on a socket bound here
  load         wrk runs and the disk floor's runs
  syscalls     system calls per request, counted with perf (or strace)
  connections  system calls and memory per connection
  throughput   interleaved rounds against the server and nginx, growth runs
  figures      number formats, medians and Markdown tables
  report       the report's sections, report.md and runs.tsv
  bench        the state of one run: the runs recorded, warnings, the machine
  main         the order of the phases

Standard library only, besides tests/support/trellios_server.py.
"""
