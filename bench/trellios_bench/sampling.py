"""CPU time, memory and sockets of processes, read from /proc."""

import os


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def proc_stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def start_time(pid):
    try:
        return int(proc_stat_fields(pid)[19])
    except (OSError, IndexError, ValueError):
        return None


def children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if int(proc_stat_fields(int(entry))[1]) == pid:
                    kids.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return kids


def cpu_ticks(pids):
    """utime+stime of the processes (all their threads), in clock ticks."""
    total = 0
    for pid in pids:
        try:
            fields = proc_stat_fields(pid)
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total


def machine_ticks():
    """(busy, steal, all) clock ticks of the whole machine from /proc/stat."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    user, nice, system, idle, iowait, irq, softirq, steal = (v + [0] * 8)[:8]
    busy = user + nice + system + irq + softirq
    return busy, steal, busy + idle + iowait + steal


def memory_kb(pids):
    """(VmRSS, Pss) summed over the processes, in kB."""
    rss = pss = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1])
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def tcp_sockets(port):
    """(state, inode) of every TCP socket on the local port, from
    /proc/net/tcp and tcp6 (state "0A" listening, "01" established)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if int(parts[1].rsplit(":", 1)[1], 16) == port:
                        yield parts[3], parts[9]
        except OSError:
            pass


def listening_inodes(port):
    return {inode for state, inode in tcp_sockets(port) if state == "0A"}


def connections_held(pids, port):
    """Established connections on the local port whose sockets the processes
    hold: accepted ones (one still in the accept queue belongs to no
    process). Inodes, not lines, are counted: a table read while it changes
    can show a line twice."""
    established = {inode for state, inode in tcp_sockets(port) if state == "01" and inode != "0"}
    held = set()
    for pid in pids:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    link = os.readlink(f"/proc/{pid}/fd/{fd}")
                except OSError:
                    continue
                if link.startswith("socket:[") and link[8:-1] in established:
                    held.add(link[8:-1])
        except OSError:
            pass
    return len(held)
