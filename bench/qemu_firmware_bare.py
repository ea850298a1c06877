#!/usr/bin/env python3
"""The floor of the firmware boot benchmark: the same qemu invocation as the
QEMU engine's for a machine that boots through the firmware from its disk,
driven by nothing but this script. Prints:

  ready <seconds from exec to the guest's ready line>
  save <median seconds of the migration of the paused guest to a file>
  restore <median seconds from exec with -incoming defer to a paused guest>
  cpu <CPU seconds of this script itself, user and system>

  qemu_firmware_bare.py [--cpus N] [--repeats N] <disk> <variable flash> <state file>

The variable flash is the firmware's, kept between runs as the engine keeps
a machine's store; the disk is the test guest's bootable disk.
"""
import json
import os
import resource
import socket
import subprocess
import sys
import time

cpus, repeats = "2", 1
while len(sys.argv) > 2 and sys.argv[1] in ("--cpus", "--repeats"):
    if sys.argv[1] == "--cpus":
        cpus = sys.argv[2]
    else:
        repeats = max(1, int(sys.argv[2]))
    del sys.argv[1:3]
disk, flash, state = sys.argv[1], sys.argv[2], sys.argv[3]
code = "/usr/share/AAVMF/AAVMF_CODE.fd"


def spawn(incoming):
    qmp, serial, agent = socket.socketpair(), socket.socketpair(), socket.socketpair()
    fds = [qmp[1].fileno(), serial[1].fileno(), agent[1].fileno()]
    args = ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-smp", cpus, "-m", "512M",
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
            "-device", "virtio-blk-pci,drive=disk0,bootindex=0"]
    if incoming:
        args += ["-incoming", "defer"]
    started = time.monotonic()
    process = subprocess.Popen(args, pass_fds=fds, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for pair in (qmp, serial, agent):
        pair[1].close()
    return process, qmp[0], serial[0], agent[0], started


class Monitor:
    def __init__(self, sock):
        self.sock, self.buffer, self.events = sock, b"", []
        self.read()
        self.execute("qmp_capabilities")

    def read(self):
        while b"\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise SystemExit("qemu closed its monitor")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def execute(self, command, arguments=None, fd=None):
        message = {"execute": command}
        if arguments is not None:
            message["arguments"] = arguments
        data = (json.dumps(message) + "\n").encode()
        if fd is None:
            self.sock.sendall(data)
        else:
            socket.send_fds(self.sock, [data], [fd])
        while True:
            reply = self.read()
            if "event" in reply:
                self.events.append(reply)
                continue
            if "error" in reply:
                raise SystemExit("qemu refused %s: %s" % (command, reply["error"]))
            return reply["return"]

    def wait_migration(self):
        while True:
            for event in self.events:
                if event["event"] == "MIGRATION" and event["data"]["status"] in ("completed", "failed"):
                    self.events = []
                    return event["data"]["status"]
            self.events = []
            self.events.append(self.read())


def wait_for(serial, text):
    seen = b""
    while text not in seen:
        data = serial.recv(65536)
        if not data:
            raise SystemExit("the guest ended before it printed %r" % text)
        seen = (seen + data)[-4096:]


process, qmp, serial, agent, started = spawn(False)
wait_for(serial, b"Corvane test guest ready")
print("ready %.3f" % (time.monotonic() - started), flush=True)

monitor = Monitor(qmp)
monitor.execute("migrate-set-capabilities", {"capabilities": [{"capability": "events", "state": True}]})
monitor.execute("stop")
times = []
for _ in range(repeats):
    began = time.monotonic()
    with open(state, "wb") as out:
        if times:
            monitor.execute("cont")
            monitor.execute("stop")
        monitor.execute("migrate-set-parameters", {"max-bandwidth": 64 << 30})
        monitor.execute("getfd", {"fdname": "state"}, fd=out.fileno())
        monitor.execute("migrate", {"uri": "fd:state"})
        monitor.wait_migration()
        os.fsync(out.fileno())
        times.append(time.monotonic() - began)
print("save %.3f" % sorted(times)[len(times) // 2], flush=True)
monitor.execute("quit")
process.wait()

times = []
for _ in range(repeats):
    process, qmp, serial, agent, started = spawn(True)
    monitor = Monitor(qmp)
    monitor.execute("migrate-set-capabilities", {"capabilities": [{"capability": "events", "state": True}]})
    with open(state, "rb") as source:
        monitor.execute("getfd", {"fdname": "state"}, fd=source.fileno())
        monitor.execute("migrate-incoming", {"uri": "fd:state"})
        monitor.wait_migration()
    times.append(time.monotonic() - started)
    monitor.execute("quit")
    process.wait()
print("restore %.3f" % sorted(times)[len(times) // 2], flush=True)
os.unlink(state)
own = resource.getrusage(resource.RUSAGE_SELF)
print("cpu %.3f" % (own.ru_utime + own.ru_stime), flush=True)
