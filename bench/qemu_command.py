"""The QEMU engine's command line for the test guest booted from its kernel,
shared by the bare scripts that benchmarks set beside the engine
(qemu_bare.py, fabric_bare.py): what the engine gives qemu for a machine of
the benchmarks' shape, its monitor, console and agent channel on descriptors
the caller passes down.

The network device is the engine's NAT attachment without a fabric
(`-netdev user,id=net0,restrict=on`) unless `netdev` names another backend
with the id net0, such as a tap handed over as a descriptor
("tap,id=net0,fd=N")."""
import os


def arguments(guest, cmdline, cpus, memory, qmp_fd, serial_fd, agent_fd, port="org.corvane.agent",
              netdev="user,id=net0,restrict=on", mac="52:54:00:c0:ff:ee"):
    return ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-smp", str(cpus), "-m", str(memory) + "M",
            "-nodefaults", "-no-reboot", "-display", "none", "-no-user-config",
            "-kernel", os.path.join(guest, "vmlinuz"), "-initrd", os.path.join(guest, "initramfs.cpio.gz"),
            "-append", cmdline,
            "-chardev", "socket,id=qmp,fd=%d" % qmp_fd, "-mon", "chardev=qmp,mode=control",
            "-chardev", "socket,id=serial0,fd=%d" % serial_fd, "-serial", "chardev:serial0",
            "-device", "virtio-serial-pci", "-chardev", "socket,id=agent,fd=%d" % agent_fd,
            "-device", "virtserialport,chardev=agent,name=" + port,
            "-device", "virtio-gpu-pci,xres=1280,yres=800", "-device", "virtio-balloon-pci,id=balloon0",
            "-netdev", netdev,
            "-device", "virtio-net-pci,netdev=net0,mac=%s,romfile=" % mac]
