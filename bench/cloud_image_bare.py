#!/usr/bin/env python3
"""The floor of the cloud image benchmark: the same qemu invocation as the
QEMU engine's for a VM made from the cloud image (the firmware's two flashes,
the agent's serial port, a screen, a balloon, user networking, the boot disk
and the seed disc read-only), driven by nothing but this script. Prints:

  provisioned <seconds from exec to cloud-init's final line on the console>
  ssh <seconds from exec to the first SSH login>     (with a key)

  cloud_image_bare.py <disk> <seed disc> <variable flash> [<private key> <user>]

With a key the guest's port 22 is forwarded to a loopback port of the
machine (user networking's hostfwd) and ssh logs in with it as the user
the seed makes, tried again half a second after each refusal.

The disk is a fresh raw copy of the image (a first boot), the variable flash
a fresh copy of the firmware's empty one.
"""
import re
import socket
import subprocess
import sys
import threading
import time

import qemu_command

disk, seed, flash = sys.argv[1], sys.argv[2], sys.argv[3]
key, user = (sys.argv[4], sys.argv[5]) if len(sys.argv) > 5 else (None, None)
qmp, serial, agent = socket.socketpair(), socket.socketpair(), socket.socketpair()
fds = [qmp[1].fileno(), serial[1].fileno(), agent[1].fileno()]
netdev = "user,id=net0,restrict=on"
if key:
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    netdev += ",hostfwd=tcp:127.0.0.1:%d-:22" % port
args = qemu_command.firmware_arguments(disk, flash, 2, 1024, fds[0], fds[1], fds[2], read_only_discs=[seed],
                                       netdev=netdev)
started = time.monotonic()
process = subprocess.Popen(args, pass_fds=fds, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
logged_in = []


def first_login():
    while process.poll() is None:
        attempt = subprocess.run(["ssh", "-i", key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                                  "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                  "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=20", "-p", str(port),
                                  user + "@127.0.0.1", "id", "-un"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if attempt.returncode == 0 and attempt.stdout.strip() == user.encode():
            logged_in.append(time.monotonic() - started)
            return
        time.sleep(0.5)


login = threading.Thread(target=first_login, daemon=True) if key else None
if login:
    login.start()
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
if login:
    login.join(300)
    if logged_in:
        print("ssh %.3f" % logged_in[0], flush=True)
monitor.write(b'{"execute": "quit"}\n')
monitor.flush()
process.wait()
