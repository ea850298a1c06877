#!/usr/bin/env python3
"""The floor of the QEMU engine's benchmark: the same qemu invocation as the
engine's, driven by nothing but this script. Prints three lines:

  ready <seconds from exec to the guest's ready line>
  save <seconds of the migration of the paused guest to a file>
  restore <seconds from exec with -incoming defer to a paused guest>
  cpu <CPU seconds of this script itself, user and system>

  qemu_bare.py [--cpus N] [--repeats N] [--ready] <test guest folder> <state file> [memory MiB]

With --ready it prints the ready line alone and ends the guest there (the
state file's name is not used).

With --repeats N the guest is saved N times over and restored N times, and
the save and restore lines give the medians.

With --plain it copies <MiB> through the virtio-serial port's chardev
instead, read in the guest by dd into its /tmp, and prints

  plain <seconds from the first byte to dd's end>
  plain-cpu <busy> <idle>   (the guest processors' clock ticks during dd)

With --plain-out the same bytes go the other way: dd in the guest writes a
file of its /tmp to the port, and the script reads them from the chardev
("plain" from the line typed to the last byte).

  qemu_bare.py [--cpus N] <test guest folder> --plain|--plain-out <MiB> [memory MiB]
"""
import os
import resource
import socket
import subprocess
import sys
import threading
import time

import qemu_command
from qemu_monitor import save_and_restore, wait_for

# --cpus N first: the guest's vCPUs (default 2, as the engine's benchmark).
cpus = "2"
if len(sys.argv) > 2 and sys.argv[1] == "--cpus":
    cpus = sys.argv[2]
    del sys.argv[1:3]
repeats = 1
if len(sys.argv) > 2 and sys.argv[1] == "--repeats":
    repeats = max(1, int(sys.argv[2]))
    del sys.argv[1:3]
ready_only = False
if len(sys.argv) > 1 and sys.argv[1] == "--ready":
    ready_only = True
    del sys.argv[1]
guest, state = sys.argv[1], sys.argv[2]
plain = state in ("--plain", "--plain-out")
outward = state == "--plain-out"
if plain:
    size = int(sys.argv[3])
    memory = sys.argv[4] if len(sys.argv) > 4 else "512"
else:
    memory = sys.argv[3] if len(sys.argv) > 3 else "512"
cmdline = open(os.path.join(guest, "cmdline")).read().strip()


def spawn(incoming, port="org.corvane.agent"):
    qmp, serial, agent = socket.socketpair(), socket.socketpair(), socket.socketpair()
    fds = [qmp[1].fileno(), serial[1].fileno(), agent[1].fileno()]
    args = qemu_command.arguments(guest, cmdline, cpus, memory, fds[0], fds[1], fds[2], port)
    if incoming:
        args += ["-incoming", "defer"]
    started = time.monotonic()
    process = subprocess.Popen(args, pass_fds=fds, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for pair in (qmp, serial, agent):
        pair[1].close()
    return process, qmp[0], serial[0], agent[0], started


if plain:
    # The port under another name, so the guest's agent leaves it alone; dd
    # in the guest reads it whole as the bytes arrive. The console is read
    # all along, as the engine's pump does: a guest whose console isn't read
    # stalls.
    process, qmp, serial, agent, started = spawn(False, "org.corvane.plain")
    wait_for(serial, b"Corvane test guest ready")
    done = threading.Event()
    shown = []

    def watch():
        seen = b""
        while not done.is_set():
            data = serial.recv(65536)
            if not data:
                return
            seen = (seen + data)[-65536:]
            if b"plain-2-done" in seen:
                shown.append(seen)
                done.set()

    if outward:
        serial.sendall(b"dd if=/dev/zero of=/tmp/plain bs=1M count=%d 2>/dev/null; echo made-$((2+2))\n" % size)
        while not shown or b"made-4" not in shown[-1]:
            data = serial.recv(65536)
            if not data:
                raise SystemExit("the guest ended before its file was made")
            shown = [(shown[-1] if shown else b"") + data]
        shown = []
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    # The guest's processor times before and after dd.
    if outward:
        began = time.monotonic()
        serial.sendall(b"head -1 /proc/stat; dd if=/tmp/plain of=/dev/virtio-ports/org.corvane.plain bs=1M"
                       b" 2>/dev/null; head -1 /proc/stat; echo plain-$((1+1))-done\n")
        left = size << 20
        while left > 0:
            data = agent.recv(1 << 20)
            if not data:
                break
            left -= len(data)
        print("plain %.3f" % (time.monotonic() - began), flush=True)
        done.wait(600)
    else:
        serial.sendall(b"head -1 /proc/stat; dd if=/dev/virtio-ports/org.corvane.plain of=/tmp/plain bs=1M count=%d"
                       b" iflag=fullblock 2>/dev/null; head -1 /proc/stat; echo plain-$((1+1))-done\n" % size)
        chunk = b"p" * (1 << 20)
        began = time.monotonic()
        for _ in range(size):
            agent.sendall(chunk)
        done.wait(600)
    if not outward:
        print("plain %.3f" % (time.monotonic() - began), flush=True)
    times = [[int(v) for v in line.split()[1:8]] for line in (shown[0] if shown else b"").decode(errors="replace").splitlines()
             if line.startswith("cpu ")]
    if len(times) >= 2:
        busy = lambda t: t[0] + t[1] + t[2] + t[5] + t[6]
        idle = lambda t: t[3] + t[4]
        print("plain-cpu %d %d" % (busy(times[-1]) - busy(times[0]), idle(times[-1]) - idle(times[0])), flush=True)
    process.kill()
    process.wait()
    sys.exit(0)

process, qmp, serial, agent, started = spawn(False)
wait_for(serial, b"Corvane test guest ready")
print("ready %.3f" % (time.monotonic() - started), flush=True)
if ready_only:
    process.kill()
    process.wait()
    sys.exit(0)

save_and_restore(spawn, qmp, process, state, repeats)
own = resource.getrusage(resource.RUSAGE_SELF)
print("cpu %.3f" % (own.ru_utime + own.ru_stime), flush=True)
