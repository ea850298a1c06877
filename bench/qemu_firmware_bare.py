#!/usr/bin/env python3
"""The floor of the firmware boot benchmark: the same qemu invocation as the
QEMU engine's for a machine that boots through the firmware from its disk,
driven by nothing but this script. Prints:

  loader <seconds from the firmware starting the boot loader to the kernel's stub leaving it>
  kernel <seconds from exec to the kernel's first line>
  ready <seconds from exec to the guest's ready line>
  save <median seconds of the migration of the paused guest to a file>
  restore <median seconds from exec with -incoming defer to a paused guest>
  cpu <CPU seconds of this script itself, user and system>

  qemu_firmware_bare.py [--cpus N] [--repeats N] <disk> <variable flash> <state file>

The variable flash is the firmware's, kept between runs as the engine keeps
a machine's store; the disk is the test guest's bootable disk.
"""
import os
import resource
import socket
import subprocess
import sys
import time

import qemu_command
from qemu_monitor import save_and_restore, wait_for

cpus, repeats = "2", 1
while len(sys.argv) > 2 and sys.argv[1] in ("--cpus", "--repeats"):
    if sys.argv[1] == "--cpus":
        cpus = sys.argv[2]
    else:
        repeats = max(1, int(sys.argv[2]))
    del sys.argv[1:3]
disk, flash, state = sys.argv[1], sys.argv[2], sys.argv[3]


def spawn(incoming):
    qmp, serial, agent = socket.socketpair(), socket.socketpair(), socket.socketpair()
    fds = [qmp[1].fileno(), serial[1].fileno(), agent[1].fileno()]
    args = qemu_command.firmware_arguments(disk, flash, cpus, 512, fds[0], fds[1], fds[2])
    if incoming:
        args += ["-incoming", "defer"]
    started = time.monotonic()
    process = subprocess.Popen(args, pass_fds=fds, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for pair in (qmp, serial, agent):
        pair[1].close()
    return process, qmp[0], serial[0], agent[0], started


process, qmp, serial, agent, started = spawn(False)
# The console's marks, each timed when it arrives: the firmware starts the
# boot loader, the kernel's stub leaves the firmware (kernel and initramfs
# read in between), the kernel's first line.
marks = [b"BdsDxe: starting", b"EFI stub: Exiting boot services", b"[    0.000000] Booting Linux"]
seen, times = b"", []
while len(times) < len(marks):
    data = serial.recv(65536)
    if not data:
        raise SystemExit("the guest ended before it printed %r" % marks[len(times)])
    now = time.monotonic()
    seen = (seen + data)[-8192:]
    while len(times) < len(marks) and marks[len(times)] in seen:
        seen = seen[seen.index(marks[len(times)]) + len(marks[len(times)]):]
        times.append(now)
print("loader %.3f" % (times[1] - times[0]), flush=True)
print("kernel %.3f" % (times[2] - started), flush=True)
wait_for(serial, b"Corvane test guest ready")
print("ready %.3f" % (time.monotonic() - started), flush=True)

save_and_restore(spawn, qmp, process, state, repeats)
own = resource.getrusage(resource.RUSAGE_SELF)
print("cpu %.3f" % (own.ru_utime + own.ru_stime), flush=True)
