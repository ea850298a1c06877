"""What the bare scripts do with a qemu they started, as any client of
qemu's would: its monitor (QMP) over the socket they passed down, a wait for
a line of its console, and the save and restore of a paused machine to a
file by migration, timed as the engine's are."""
import json
import os
import socket
import time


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


def _median(times):
    return sorted(times)[len(times) // 2]


def save_and_restore(spawn, qmp, process, state, repeats):
    """Saves the running machine of `process` (monitor socket `qmp`) to
    `state` `repeats` times over, quits it, then restores it `repeats` times
    in machines `spawn(True)` starts with -incoming defer; prints the
    medians as "save" and "restore" lines and removes the file."""
    monitor = Monitor(qmp)
    monitor.execute("migrate-set-capabilities", {"capabilities": [{"capability": "events", "state": True}]})
    monitor.execute("stop")
    times = []
    for _ in range(repeats):
        # Timed from the file's making (its truncation, when saved over), as
        # the engine's save is.
        began = time.monotonic()
        with open(state, "wb") as out:
            if times:
                # qemu migrates a machine once; it must run before the next.
                monitor.execute("cont")
                monitor.execute("stop")
            monitor.execute("migrate-set-parameters", {"max-bandwidth": 64 << 30})
            monitor.execute("getfd", {"fdname": "state"}, fd=out.fileno())
            monitor.execute("migrate", {"uri": "fd:state"})
            monitor.wait_migration()
            os.fsync(out.fileno())
            times.append(time.monotonic() - began)
    print("save %.3f" % _median(times), flush=True)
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
    print("restore %.3f" % _median(times), flush=True)
    os.unlink(state)
