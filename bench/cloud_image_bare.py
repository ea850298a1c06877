#!/usr/bin/env python3
"""The floor of the cloud image benchmark: the same qemu invocation as the
QEMU engine's for a VM made from the cloud image (the firmware's two flashes,
the agent's serial port, a screen, a balloon, user networking, the boot disk
and the seed disc read-only), driven by nothing but this script. Prints:

  provisioned <seconds from exec to cloud-init's final line on the console>

  cloud_image_bare.py <disk> <seed disc> <variable flash>

The disk is a fresh raw copy of the image (a first boot), the variable flash
a fresh copy of the firmware's empty one.
"""
import re
import socket
import subprocess
import sys
import time

import qemu_command

disk, seed, flash = sys.argv[1], sys.argv[2], sys.argv[3]
qmp, serial, agent = socket.socketpair(), socket.socketpair(), socket.socketpair()
fds = [qmp[1].fileno(), serial[1].fileno(), agent[1].fileno()]
args = qemu_command.firmware_arguments(disk, flash, 2, 1024, fds[0], fds[1], fds[2], read_only_discs=[seed])
started = time.monotonic()
process = subprocess.Popen(args, pass_fds=fds, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
for pair in (qmp, serial, agent):
    pair[1].close()
# The monitor's greeting and capabilities, as any client of qemu's.
monitor = qmp[0].makefile("rwb")
monitor.readline()
monitor.write(b'{"execute": "qmp_capabilities"}\n')
monitor.flush()
monitor.readline()
seen = b""
FINAL = re.compile(rb"Cloud-init v\. \S+ finished at ")
while True:
    data = serial[0].recv(65536)
    if not data:
        raise SystemExit("qemu closed the console")
    seen = (seen + data)[-8192:]
    if FINAL.search(seen):
        break
print("provisioned %.3f" % (time.monotonic() - started), flush=True)
monitor.write(b'{"execute": "quit"}\n')
monitor.flush()
process.wait()
