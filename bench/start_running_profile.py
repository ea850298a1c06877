#!/usr/bin/env python3
"""Where a start's time goes: runs corvane_start_running_bench (its path is the
one argument) under `perf record` with scheduler and system-call trace points,
then prints, per start, the medians of each step from the service's start
request to the runner's machine booting, and, per start, each program's CPU
time, context switches and fsync calls, which the machine's load changes far
less than the times.

Steps: the bench's start request -> the `open` stand-in's exec -> the runner's
exec (`open -W` execs the runner in its own process, so its line counts what
that process did before the second exec) -> the runner's first thread (its main has begun) -> the runner's first
main-thread timer (the simulated boot) -> the next request the bench sends
(its powerOff, once the reply and the event came: 200 ms of boot plus the
way back). Needs perf with access to trace points (root, or
perf_event_paranoid -1)."""
import collections
import os
import re
import statistics
import subprocess
import sys
import tempfile

EVENTS = ",".join([
    "sched:sched_process_exec", "sched:sched_process_fork", "sched:sched_stat_runtime", "sched:sched_switch",
    "syscalls:sys_enter_connect", "syscalls:sys_enter_timerfd_settime", "syscalls:sys_enter_fsync",
])
LINE = re.compile(r"\s*(.+?)\s+(\d+)/(\d+)\s+([\d.]+):\s+(\S+):\s*(.*)")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: start_running_profile.py <path of corvane_start_running_bench>")
    bench = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as folder:
        data = os.path.join(folder, "perf.data")
        subprocess.run(["perf", "record", "-q", "-o", data, "-e", EVENTS, "--", bench],
                       cwd=os.path.dirname(bench), check=False)
        script = subprocess.run(["perf", "script", "-i", data, "-F", "comm,pid,tid,time,event,trace"],
                                capture_output=True, text=True, check=True).stdout
    kinds, runs = {}, []
    bench_pid = runner = last_request = None
    cpu, switches, voluntary, fsyncs = (collections.Counter() for _ in range(4))
    for line in script.splitlines():
        match = LINE.match(line)
        if not match:
            continue
        _, pid, tid, when, event, trace = match.groups()
        pid, tid, when = int(pid), int(tid), float(when) * 1000
        if event == "sched:sched_process_exec":
            name = re.search(r"filename=(\S+)", trace).group(1)
            if name.endswith("corvane_start_running_bench"):
                bench_pid, kinds[pid] = pid, "service"
            elif name.endswith("/open"):
                kinds[pid] = "open"
                runs.append({"request": last_request, "open": when})
            elif name.endswith("/CorvaneVMRunner") and runs:
                kinds[pid], runner = "runner", pid
                runs[-1]["runner"] = when
            continue
        kind = kinds.get(pid)
        if event == "sched:sched_stat_runtime" and kind:
            cpu[kind] += int(re.search(r"runtime=(\d+)", trace).group(1))
        elif event == "sched:sched_switch" and kind:
            switches[kind] += 1
            voluntary[kind] += bool(re.search(r"prev_state=(S|D)", trace))
        elif event == "syscalls:sys_enter_fsync" and kind:
            fsyncs[kind] += 1
        elif event == "syscalls:sys_enter_connect" and pid == bench_pid and tid == bench_pid:
            last_request = when
            if runs and "boot" in runs[-1] and "next" not in runs[-1]:
                runs[-1]["next"] = when
        if pid == runner and runs:
            run = runs[-1]
            if event == "sched:sched_process_fork":
                run.setdefault("main", when)
            elif event == "syscalls:sys_enter_timerfd_settime" and tid == runner:
                run.setdefault("boot", when)
    steps = [("request", "open", "service: start request -> open's exec"),
             ("open", "runner", "open: exec -> runner's exec"),
             ("runner", "main", "runner: exec -> its main"),
             ("main", "boot", "runner: main -> boot begins"),
             ("request", "boot", "start request -> boot begins"),
             ("boot", "next", "boot begins -> next request")]
    print("starts:", len(runs))
    for first, second, label in steps:
        values = [run[second] - run[first] for run in runs if run.get(first) and run.get(second)]
        if values:
            print("%-38s median %6.1f ms  (%s)" % (label, statistics.median(values),
                                                   " ".join("%.0f" % v for v in values)))
    count = len(runs) or 1
    for kind in ("service", "open", "runner"):
        print("%-8s CPU %6.2f ms, context switches %5.1f (%5.1f voluntary), fsync %4.1f, per start" %
              (kind, cpu[kind] / 1e6 / count, switches[kind] / count, voluntary[kind] / count, fsyncs[kind] / count))


if __name__ == "__main__":
    main()
