#!/usr/bin/env python3
"""The floor of the network fabric's benchmark: a shared network made by
nothing but this script, in a network namespace of its own (`unshare -n`,
so nothing of the machine's own network is touched), with two test guests
on it run by the QEMU engine's command line (qemu_command.py).

The network is what the fabric makes for a shared vmnet network: a Linux
bridge with the gateway at the subnet's first address, one tap per guest
(opened here with IFF_TAP|IFF_NO_PI|IFF_VNET_HDR and handed to qemu as a
descriptor, `-netdev tap,fd=N`), dnsmasq answering DHCP only (a pool, and a
reservation by MAC for the first guest), and an nftables table with the
masquerade of the shared mode and a DNAT rule forwarding a port of the
namespace's host side (127.0.0.1 and its other addresses) to the first
guest, all in the shape of the fabric daemon's. Prints:

  lease reserved <seconds from qemu's exec to the first guest's lease in dnsmasq's lease file>
  lease pool <the same for the second guest>
  address reserved <address> / address pool <address>
  tcp <MB/s of --mib MiB (default 256) from the first guest's HTTP server to the second guest, median of three>
  forward <MB/s of the same from the first guest to the namespace's host side, through the forwarded port>
  cpu <CPU seconds of this script itself>

  fabric_bare.py [--cpus N] [--mib N] [--netdev-options OPTIONS] <test guest folder>

--netdev-options adds options to each `-netdev tap,id=net0,fd=N` (as the
engine adds them, for example "vhost=on"). The script runs itself again
inside `unshare -n` and leaves nothing behind: the bridge, the taps and the
table go with the namespace, and qemu and dnsmasq are ended by their pid.
"""
import fcntl
import os
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import qemu_command

SUBNET = "192.168.64"
GATEWAY = SUBNET + ".1"
RESERVED = SUBNET + ".50"
MACS = ("52:54:00:c0:ff:01", "52:54:00:c0:ff:02")
FORWARDED_PORT = 8022
GUEST_PORT = 7000


def options():
    cpus, mib, extra = "2", 256, ""
    args = sys.argv[1:]
    while len(args) > 1 and args[0].startswith("--"):
        if args[0] == "--cpus":
            cpus = args[1]
        elif args[0] == "--mib":
            mib = int(args[1])
        elif args[0] == "--netdev-options":
            extra = args[1]
        else:
            raise SystemExit("unknown option " + args[0])
        args = args[2:]
    if len(args) != 1:
        raise SystemExit(__doc__)
    return cpus, mib, extra, args[0]


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


TUNSETIFF = 0x400454CA
IFF_TAP, IFF_NO_PI, IFF_VNET_HDR = 0x0002, 0x1000, 0x4000


def open_tap(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_CLOEXEC)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TAP | IFF_NO_PI | IFF_VNET_HDR))
    return fd


def make_fabric(folder):
    run("ip", "link", "set", "lo", "up")
    run("ip", "link", "add", "bridge100", "type", "bridge")
    run("ip", "addr", "add", GATEWAY + "/24", "dev", "bridge100")
    run("ip", "link", "set", "bridge100", "up")
    taps = []
    for index in range(len(MACS)):
        name = "vmtap%d" % index
        taps.append(open_tap(name))
        run("ip", "link", "set", name, "master", "bridge100", "up")
    # The shape of the fabric's table: a forward reached from outside the
    # bridge and from any of the host's own addresses (127.0.0.1 among
    # them, routed onto the bridge), the shared mode's masquerade.
    ruleset = """
table ip corvane_bench {
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    iifname != "bridge100" tcp dport %(port)d dnat to %(guest)s:%(guest_port)d
  }
  chain output {
    type nat hook output priority -100; policy accept;
    fib daddr type local tcp dport %(port)d dnat to %(guest)s:%(guest_port)d
  }
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    ip saddr %(subnet)s.0/24 ip daddr != %(subnet)s.0/24 oifname != "bridge100" masquerade
    oifname "bridge100" ip saddr 127.0.0.0/8 masquerade
  }
}
""" % {"port": FORWARDED_PORT, "guest": RESERVED, "guest_port": GUEST_PORT, "subnet": SUBNET}
    for path in ("/proc/sys/net/ipv4/ip_forward", "/proc/sys/net/ipv4/conf/bridge100/route_localnet"):
        with open(path, "w") as switch:
            switch.write("1")
    subprocess.run(["nft", "-f", "-"], input=ruleset.encode(), check=True)
    leases = os.path.join(folder, "dnsmasq.leases")
    dnsmasq = subprocess.Popen(["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0", "--no-resolv",
                                "--no-hosts", "--interface=bridge100", "--bind-interfaces", "--dhcp-authoritative",
                                "--dhcp-leasefile=" + leases, "--pid-file=" + os.path.join(folder, "dnsmasq.pid"),
                                "--log-facility=" + os.path.join(folder, "dnsmasq.log"),
                                "--dhcp-range=%s.2,%s.254,255.255.255.0,12h" % (SUBNET, SUBNET),
                                "--dhcp-option=option:router," + GATEWAY, "--dhcp-host=%s,%s" % (MACS[0], RESERVED)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return taps, dnsmasq, leases


class Console:
    """A guest's serial console, read all along (a console nobody reads stalls
    the guest); wait_for finds a text after the last one found and answers
    when it arrived."""

    def __init__(self, sock):
        self.sock, self.seen, self.consumed = sock, b"", 0
        self.arrivals = []
        self.changed = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            data = self.sock.recv(65536)
            if not data:
                return
            with self.changed:
                self.seen += data
                self.arrivals.append((len(self.seen), time.monotonic()))
                self.changed.notify_all()

    def type(self, line):
        self.sock.sendall(line.encode())

    def wait_for(self, text, limit=120, anywhere=False):
        """With `anywhere`, the text found anywhere in what arrived."""
        text = text.encode()
        deadline = time.monotonic() + limit
        with self.changed:
            while True:
                at = self.seen.find(text, 0 if anywhere else self.consumed)
                if at >= 0:
                    self.consumed = at + len(text)
                    return next(when for end, when in self.arrivals if end >= self.consumed)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SystemExit("the guest never printed %r; its console:\n%s" % (text, self.seen[-2000:].decode(errors="replace")))
                self.changed.wait(left)

    def line_after(self, text, limit=120):
        """The rest of the line that follows `text`, anywhere."""
        self.wait_for(text, limit, anywhere=True)
        with self.changed:
            while b"\n" not in self.seen[self.consumed:]:
                self.changed.wait(limit)
            line = self.seen[self.consumed:self.seen.index(b"\n", self.consumed)]
            return line.decode(errors="replace").strip()


def lease_of(leases, mac):
    try:
        for line in open(leases):
            fields = line.split()
            if len(fields) >= 3 and fields[1].lower() == mac:
                return fields[2]
    except FileNotFoundError:
        pass
    return None


def main():
    cpus, mib, extra, guest = options()
    if os.environ.get("CORVANE_FABRIC_BARE_NAMESPACE") != str(os.getpid()):
        # Again inside a network namespace of its own; the marker holds the
        # pid the script has there, unshare's own (it execs the script).
        if not shutil.which("unshare") or not shutil.which("dnsmasq") or not shutil.which("nft"):
            raise SystemExit("unshare, dnsmasq and nft are needed (scripts/install-deps.sh)")
        child = subprocess.Popen(["unshare", "-n", "--", "sh", "-c",
                                  'CORVANE_FABRIC_BARE_NAMESPACE=$$ exec "$0" "$@"', sys.executable] + sys.argv)
        sys.exit(child.wait())
    cmdline = open(os.path.join(guest, "cmdline")).read().strip()
    folder = tempfile.mkdtemp(prefix="corvane-fabric-bare-")
    processes = []
    try:
        taps, dnsmasq, leases = make_fabric(folder)
        processes.append(dnsmasq)
        consoles, started = [], []
        for index, mac in enumerate(MACS):
            qmp, serial, agent = socket.socketpair(), socket.socketpair(), socket.socketpair()
            netdev = "tap,id=net0,fd=%d" % taps[index] + ("," + extra if extra else "")
            args = qemu_command.arguments(guest, cmdline, cpus, 512, qmp[1].fileno(), serial[1].fileno(),
                                          agent[1].fileno(), netdev=netdev, mac=mac)
            started.append(time.monotonic())
            processes.append(subprocess.Popen(args, pass_fds=[qmp[1].fileno(), serial[1].fileno(), agent[1].fileno(),
                                                              taps[index]],
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            for pair in (qmp, serial, agent):
                pair[1].close()
            os.close(taps[index])
            consoles.append((Console(serial[0]), qmp[0], agent[0]))
        leased = [None, None]
        while None in leased:
            for index, mac in enumerate(MACS):
                if leased[index] is None and lease_of(leases, mac):
                    leased[index] = time.monotonic() - started[index]
            if time.monotonic() - started[0] > 120:
                raise SystemExit("no lease within 120 s")
            time.sleep(0.02)
        print("lease reserved %.3f" % leased[0], flush=True)
        print("lease pool %.3f" % leased[1], flush=True)
        first, second = consoles[0][0], consoles[1][0]
        addresses = [first.line_after("Corvane test guest lease: ").split()[0],
                     second.line_after("Corvane test guest lease: ").split()[0]]
        print("address reserved %s" % addresses[0], flush=True)
        print("address pool %s" % addresses[1], flush=True)
        if addresses[0] != RESERVED:
            raise SystemExit("the reserved guest got %s, not %s" % (addresses[0], RESERVED))
        for console in (first, second):
            console.wait_for("Corvane test guest ready", anywhere=True)
        size = mib << 20
        median = lambda values: sorted(values)[len(values) // 2]

        # The first guest serves a sparse file of that size (busybox httpd
        # sends it with sendfile); wget into /dev/null takes it, so what is
        # timed is the network's and the guests' TCP, not a copy through a
        # program under emulation (busybox nc moves 2 to 4 MB/s even over
        # the guest's own loopback).
        first.type("truncate -s %dM /tmp/served; mkdir -p /www; ln -sf /tmp/served /www/served; httpd -p %d -h /www;"
                   " echo serving-$((4+4))\n" % (mib, GUEST_PORT))
        first.wait_for("serving-8")
        rates = []
        for _ in range(3):
            second.type("echo tcp-go-$((1+1)); wget -q -O /dev/null http://%s:%d/served && echo tcp-done-$((1+2))\n"
                        % (RESERVED, GUEST_PORT))
            began = second.wait_for("tcp-go-2")
            rates.append(size / 1e6 / (second.wait_for("tcp-done-3") - began))
        print("tcp %.1f" % median(rates), flush=True)

        # The forwarded port, from the namespace's host side.
        rates = []
        for _ in range(3):
            began = time.monotonic()
            for _ in range(100):
                try:
                    stream = socket.create_connection(("127.0.0.1", FORWARDED_PORT), timeout=30)
                    break
                except OSError:
                    time.sleep(0.2)
            else:
                raise SystemExit("the forwarded port never answered")
            stream.sendall(b"GET /served HTTP/1.0\r\n\r\n")
            got = 0
            while True:
                data = stream.recv(1 << 20)
                if not data:
                    break
                got += len(data)
            stream.close()
            ended = time.monotonic()
            if got < size:
                raise SystemExit("the forwarded port gave %d bytes, not %d" % (got, size))
            rates.append(size / 1e6 / (ended - began))
        print("forward %.1f" % median(rates), flush=True)
    finally:
        for process in processes:
            process.kill()
            process.wait()
        shutil.rmtree(folder, ignore_errors=True)
    own = resource.getrusage(resource.RUSAGE_SELF)
    print("cpu %.3f" % (own.ru_utime + own.ru_stime), flush=True)


if __name__ == "__main__":
    main()
