"""The QEMU engine's command lines for the benchmarks' machines, shared by
the bare scripts that benchmarks set beside the engine (qemu_bare.py,
fabric_bare.py, qemu_firmware_bare.py, cloud_image_bare.py): what the engine
gives qemu for a machine of the benchmarks' shape, its monitor, console and
agent channel on descriptors the caller passes down.

`arguments` boots the test guest from its kernel; `firmware_arguments`
boots a disk through the firmware, its variable flash a plain file.

The network device is the engine's NAT attachment without a fabric
(`-netdev user,id=net0,restrict=on`) unless `netdev` names another backend
with the id net0, such as a tap handed over as a descriptor
("tap,id=net0,fd=N")."""
import os

FIRMWARE_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"


def _machine(cpus, memory):
    return ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-smp", str(cpus), "-m", str(memory) + "M",
            "-nodefaults", "-no-reboot", "-display", "none", "-no-user-config"]


def _channels(qmp_fd, serial_fd):
    return ["-chardev", "socket,id=qmp,fd=%d" % qmp_fd, "-mon", "chardev=qmp,mode=control",
            "-chardev", "socket,id=serial0,fd=%d" % serial_fd, "-serial", "chardev:serial0"]


def _devices(agent_fd, port, netdev, mac):
    return ["-device", "virtio-serial-pci", "-chardev", "socket,id=agent,fd=%d" % agent_fd,
            "-device", "virtserialport,chardev=agent,name=" + port,
            "-device", "virtio-gpu-pci,xres=1280,yres=800", "-device", "virtio-balloon-pci,id=balloon0",
            "-netdev", netdev,
            "-device", "virtio-net-pci,netdev=net0,mac=%s,romfile=" % mac]


def arguments(guest, cmdline, cpus, memory, qmp_fd, serial_fd, agent_fd, port="org.corvane.agent",
              netdev="user,id=net0,restrict=on", mac="52:54:00:c0:ff:ee"):
    return (_machine(cpus, memory)
            + ["-kernel", os.path.join(guest, "vmlinuz"), "-initrd", os.path.join(guest, "initramfs.cpio.gz"),
               "-append", cmdline]
            + _channels(qmp_fd, serial_fd)
            + _devices(agent_fd, port, netdev, mac))


def firmware_arguments(disk, flash, cpus, memory, qmp_fd, serial_fd, agent_fd, read_only_discs=(),
                       port="org.corvane.agent", netdev="user,id=net0,restrict=on", mac="52:54:00:c0:ff:ee"):
    args = (_machine(cpus, memory)
            + _channels(qmp_fd, serial_fd)
            + ["-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + FIRMWARE_CODE,
               "-drive", "if=pflash,format=raw,unit=1,file=" + flash]
            + _devices(agent_fd, port, netdev, mac)
            + ["-drive", "file=" + disk + ",format=raw,discard=unmap,if=none,id=disk0",
               "-device", "virtio-blk-pci,drive=disk0,bootindex=0"])
    for index, disc in enumerate(read_only_discs, start=1):
        args += ["-drive", "file=%s,format=raw,discard=unmap,readonly=on,if=none,id=disk%d" % (disc, index),
                 "-device", "virtio-blk-pci,drive=disk%d" % index]
    return args
