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

disk, seed, flash = sys.argv[1], sys.argv[2], sys.argv[3]
code = "/usr/share/AAVMF/AAVMF_CODE.fd"
qmp, serial, agent = socket.socketpair(), socket.socketpair(), socket.socketpair()
fds = [qmp[1].fileno(), serial[1].fileno(), agent[1].fileno()]
args = ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-smp", "2", "-m", "1024M",
        "-nodefaults", "-no-reboot", "-display", "none", "-no-user-config",
        "-chardev", "socket,id=qmp,fd=%d" % fds[0], "-mon", "chardev=qmp,mode=control",
        "-chardev", "socket,id=serial0,fd=%d" % fds[1], "-serial", "chardev:serial0",
        "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + code,
        "-drive", "if=pflash,format=raw,unit=1,file=" + flash,
        "-device", "virtio-serial-pci", "-chardev", "socket,id=agent,fd=%d" % fds[2],
        "-device", "virtserialport,chardev=agent,name=org.corvane.agent",
        "-device", "virtio-gpu-pci,xres=1280,yres=800", "-device", "virtio-balloon-pci,id=balloon0",
        "-netdev", "user,id=net0,restrict=on", "-device", "virtio-net-pci,netdev=net0,mac=52:54:00:c0:ff:ee,romfile=",
        "-drive", "file=" + disk + ",format=raw,discard=unmap,if=none,id=disk0",
        "-device", "virtio-blk-pci,drive=disk0,bootindex=0",
        "-drive", "file=" + seed + ",format=raw,discard=unmap,readonly=on,if=none,id=disk1",
        "-device", "virtio-blk-pci,drive=disk1"]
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
