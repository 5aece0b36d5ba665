"""The emulated machine's boot image: a kernel and an initramfs built from the ARM build.

The initramfs holds the handset's files as `make install` lays them out (system/bin with
benchcore, its links and recordkeepd), busybox for the handset's own tools, the kernel modules
the machine needs, our property service stand-in and getprop, and an init generated from the
project's init snippet (packaging/benchcore.rc): its mkdir, start and property triggers, its
services with their options, restarted when they end as init restarts a service.
"""

import hashlib
import lzma
import os
import re
import shlex
import stat
import struct
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# Handset names of the consoles, in the order benchsim gives them.
CONSOLE_ORDER = ["/dev/ttyGS0", "/dev/ttyGS1", "/dev/ttyHSL0", "/dev/ttyHSL1"]
# The one console that is the machine's UART (PL011); every other one is a virtio port.
UART = "/dev/ttyHSL0"

# Directories that get a file system of their own, of this size: an ext4 disk of the machine
# (a virtio disk whose serial is the directory's name), so that a full disk is a real full
# disk and what was written back survives a reset. /data is mounted by the machine before the
# snippet runs, the others when the snippet makes them.
SIZED_DIRS = {"/data": "32m", "/devlog": "12m", "/fataldevlog": "8m"}
# The disk's driver and the file system's, in load order.
DISK_MODULES = ["virtio_blk", "crc16", "mbcache", "jbd2", "crc32c_generic", "ext4"]

# What the property service holds when the machine starts: a factory build of an emulator.
# ro.bootmode and ro.boot.mode come from androidboot.mode on the kernel command line.
BOOT_PROPERTIES = {
    "ro.build.tags": "test-keys",
    "ro.build.description": "vm_armhf-userdebug test-keys",
    "ro.hardware": "vm",
    "ro.lb": "1",
}

# The module the FM bring-up loads: a harmless library module of the kernel package, placed
# at the handset's module path so init_module runs for real.
FM_MODULE_PATH = "system/lib/modules/radio-iris-transport.ko"
HARMLESS_MODULE = "crc4"
# Loaded by init before anything else: the transport of the virtio devices, then the consoles.
BOOT_MODULES = ["virtio_mmio", "virtio_console"]
# The USB gadget serial port on the emulated controller, and the host's driver for it.
USB_MODULES = ["dummy_hcd", "usb_f_acm", "cdc_acm"]
USB_GADGET = "/sys/kernel/config/usb_gadget/bench"
# The modem's ports as USB serial converters on the machine's xhci controller: the
# converter's driver first, so that each converter is bound as the controller finds it, port
# after port, and the kernel numbers their ttyUSB nodes in port order.
USB_SERIAL_MODULES = ["ftdi_sio", "xhci_pci"]
# The virtio port that carries the station's end of the USB cable.
USB_HOST_PORT = "/dev/vm-usb-host"

PROPERTY_DIR = "/dev/__properties__"
PROPERTY_SOCKET = "/dev/socket/property_service"

# Stages of the handset's init, in the order its triggers fire.
STAGES = ["early-init", "init", "late-init", "early-fs", "fs", "post-fs", "late-fs",
          "post-fs-data", "zygote-start", "early-boot", "boot"]


class RcError(Exception):
    pass


def parse_rc(text):
    """Services and action blocks of an init snippet.

    Returns (services, actions): services maps a name to {"argv": [...], "disabled": bool,
    "oneshot": bool, "class": str}; actions is a list of (trigger, [command words...]).
    """
    services = {}
    actions = []
    current = None
    for lineno, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        words = shlex.split(line, posix=True)
        if words[0] == "service":
            if len(words) < 3:
                raise RcError(f"line {lineno}: service needs a name and a program")
            current = {"argv": words[2:], "disabled": False, "oneshot": False,
                       "class": "default", "user": "root", "groups": [], "capabilities": None}
            services[words[1]] = current
        elif words[0] == "on":
            current = (" ".join(words[1:]), [])
            actions.append(current)
        elif current is None:
            raise RcError(f"line {lineno}: '{words[0]}' outside a section")
        elif isinstance(current, dict):
            if words[0] in ("disabled", "oneshot"):
                current[words[0]] = True
            elif words[0] == "class" and len(words) > 1:
                current["class"] = words[1]
            elif words[0] == "user" and len(words) == 2:
                current["user"] = words[1]
            elif words[0] == "group" and len(words) > 1:
                current["groups"] = words[1:]
            elif words[0] == "capabilities":
                current["capabilities"] = words[1:]
            # seclabel, console...: not the machine's to have.
        else:
            current[1].append(words)
    return services, actions


def trigger_at(trigger, stage):
    """Whether a trigger may fire at a stage, and then the property parts that must hold
    there, as (name, value) ('*' for any value): every part of an '&&' must hold. A property
    trigger alone fires once the properties are set: at boot. The properties are looked at
    when the machine boots (the boot mode is its kernel command line's)."""
    parts = [p.strip() for p in trigger.split("&&")]
    stages = [p for p in parts if not p.startswith("property:")]
    props = [p[len("property:"):].partition("=")[::2] for p in parts if p.startswith("property:")]
    if len(stages) > 1 or (stages and stages[0] != stage) or (not stages and stage != "boot"):
        return None
    return props


def sh(words):
    return " ".join(shlex.quote(w) for w in words)


def init_script(rc_text, consoles, virtio_ports=(), kernel_release="", properties=None,
                modem=False, usb_gadget=False, sigterm_port=None, disks=True, usb_serial=(),
                usb_modules=None, control_nodes=()):
    """The machine's /init, a busybox shell script, generated from the init snippet.

    consoles: the handset console names benchd gets as -t, in order; virtio_ports: the node
    names of the virtio console ports in the order of their devices (hvc0, hvc1, ...);
    modem: the modem ports are among them; usb_gadget: /dev/ttyGS0 is the kernel's USB gadget
    serial port, and USB_HOST_PORT the station's end of its cable; disks: SIZED_DIRS are the
    machine's disks (else tmpfs of their size); usb_serial: the node names of the USB serial
    converters on the xhci controller's ports 1, 2, ...; usb_modules: the USB modules to load,
    in order, each after what it needs (by default the gadget's and the converters' own);
    control_nodes: the nodes that show a modem attachment is up where they are not its port
    (the modem table's, as vm_devices names them), made plain files.
    """
    if usb_modules is None:
        usb_modules = (USB_SERIAL_MODULES if usb_serial else []) + (USB_MODULES if usb_gadget else [])
    properties = dict(BOOT_PROPERTIES if properties is None else properties)
    services, actions = parse_rc(rc_text)
    if "benchd" not in services:
        raise RcError("the snippet has no benchd service")
    out = []
    w = out.append
    w("#!/bin/busybox sh")
    w("# Generated from the init snippet by vm/image.py; do not edit.")
    w("/bin/busybox --install -s /bin")
    w("export PATH=/sbin:/system/sbin:/system/bin:/system/xbin:/bin")
    w("mount -t proc proc /proc")
    w("mount -t sysfs sysfs /sys")
    w("mount -t devtmpfs devtmpfs /dev")
    w("mkdir -p /dev/pts /dev/socket /run")
    w("mount -t devpts devpts /dev/pts")
    w("mount -t tmpfs -o size=8m tmpfs /run")
    # Console output of the kernel: only what is worse than an error, as on a handset.
    w("echo 1 > /proc/sys/kernel/printk")
    w("vm_say() { echo \"vm: $*\" > /dev/kmsg; }")
    for m in BOOT_MODULES + (DISK_MODULES if disks else []):
        w(f"insmod /lib/modules/{kernel_release}/{m}.ko || vm_say 'cannot load {m}'")
    # A directory's own file system: its disk, found by serial (no udev here to name it).
    w("mount_dir() {  # mount_dir DIR SIZE MODE")
    w("    grep -qs \" $1 \" /proc/mounts && return 0")
    if disks:
        w("    for b in /sys/block/vd*; do")
        w("        if [ \"$(cat \"$b/serial\" 2>/dev/null)\" = \"${1#/}\" ]; then")
        w("            mount -t ext4 -o noatime \"/dev/${b##*/}\" \"$1\" && return 0")
        w("        fi")
        w("    done")
        w("    vm_say \"no disk for $1; a tmpfs of $2 stands in\"")
    w("    mount -t tmpfs -o size=$2,mode=$3 tmpfs \"$1\"")
    w("}")
    w(f"mount_dir /data {SIZED_DIRS['/data']} 0771")
    # The UART under the handset's name: the same device, a node of its own.
    w("uart_node() {  # uart_node NAME")
    w("    read -r dev < /sys/class/tty/ttyAMA0/dev && mknod \"$1\" c \"${dev%%:*}\" \"${dev##*:}\"")
    w("}")
    virtio = list(virtio_ports)
    w(f"uart_node {UART}")
    w("i=0")
    w(f"for name in {sh(virtio)}; do")
    w("    n=0")
    w("    while [ ! -e /sys/class/tty/hvc$i/dev ] && [ $n -lt 200 ]; do sleep 0.01; n=$((n+1)); done")
    w("    if read -r dev < /sys/class/tty/hvc$i/dev; then")
    w("        mkdir -p \"${name%/*}\"; mknod \"$name\" c \"${dev%%:*}\" \"${dev##*:}\"")
    w("    else vm_say \"no virtio port for $name\"; fi")
    w("    i=$((i+1))")
    w("done")
    for m in usb_modules:
        w(f"insmod /lib/modules/{kernel_release}/{m}.ko || vm_say 'cannot load {m}'")
    if usb_serial:
        # Each modem port is the ttyUSB node of the converter on its controller port, under
        # the handset's name: a link, so that the name goes while the converter is unplugged
        # (devtmpfs removes its node) and works again once it is back (the kernel gives a
        # replugged converter the lowest free number: its own). A handset name that is itself
        # a ttyUSB name must be the kernel's own node, which the port order sees to.
        w("usb_serial_node() {  # usb_serial_node PORT NAME")
        w("    n=0")
        w("    while :; do")
        w("        for t in /sys/bus/usb/devices/*-$1:1.0/ttyUSB*; do [ -e \"$t\" ] && break 2; done")
        w("        [ $n -ge 1000 ] && { vm_say \"no USB serial converter on port $1 for $2\"; return 1; }")
        w("        sleep 0.01; n=$((n+1))")
        w("    done")
        w("    t=/dev/${t##*/}")
        w("    [ \"$t\" = \"$2\" ] && return 0")
        w("    case \"$2\" in /dev/ttyUSB*) vm_say \"$2 is $t, the converter on port $1\"; return 1 ;; esac")
        w("    mkdir -p \"${2%/*}\"; ln -sf \"$t\" \"$2\"")
        w("}")
        for i, name in enumerate(usb_serial):
            w(f"usb_serial_node {i + 1} {shlex.quote(name)}")
    if usb_gadget:
        # The USB device side: the dummy controller's gadget end with a serial function
        # (/dev/ttyGS0), made through configfs so that the function outlives an unbind (the
        # cable pull of vmcase unplug), and its host end with the ACM driver (/dev/ttyACM0),
        # the port a station PC would see; usbhost joins that port to the station's virtio port.
        w("mount -t configfs configfs /sys/kernel/config")
        w(f"G={USB_GADGET}")
        w("mkdir -p $G/strings/0x409 $G/configs/c.1/strings/0x409 $G/functions/acm.GS0")
        w("echo 0x0525 > $G/idVendor; echo 0xa4a7 > $G/idProduct")
        w("echo benchvm > $G/strings/0x409/manufacturer; echo 'Gadget Serial' > $G/strings/0x409/product")
        w("echo 'CDC ACM' > $G/configs/c.1/strings/0x409/configuration")
        w("ln -s $G/functions/acm.GS0 $G/configs/c.1/")
        w("ls /sys/class/udc > $G/UDC")
        w("n=0; while [ ! -e /dev/ttyGS0 ] && [ $n -lt 500 ]; do sleep 0.01; n=$((n+1)); done")
        w(f"( while :; do /vm/bin/usbhost {USB_HOST_PORT} /dev/ttyACM </dev/null >/dev/null 2>&1; sleep 1; done ) &")
    # What shows the modems are up where the kernel cannot have it: each control node that
    # is not a port as a plain file, and the 9k modem's serial number on a tmpfs over
    # /sys/module (the kernel's own module entries are hidden then). /proc/mdm9k_status
    # cannot be made in a real procfs, so the 9k modem counts as absent.
    for node in control_nodes:
        w(f"mkdir -p {shlex.quote(os.path.dirname(node))}; printf '' > {shlex.quote(node)}")
    if modem:
        w("mount -t tmpfs -o size=64k,mode=0755 tmpfs /sys/module")
        w("mkdir -p /sys/module/mdm/parameters")
        w("printf VM0000001 > /sys/module/mdm/parameters/debug")
    # The property service, with the boot properties in place before it answers.
    w(f"mkdir -p {PROPERTY_DIR}")
    for k, v in properties.items():
        w(f"printf %s {shlex.quote(v)} > {PROPERTY_DIR}/{k}")
    # The boot mode, as the handset's init takes it: androidboot.mode of the kernel command
    # line (the last one given), "unknown" without it.
    w("bootmode=unknown")
    w("for word in $(cat /proc/cmdline); do")
    w("    case \"$word\" in androidboot.mode=*) bootmode=${word#androidboot.mode=} ;; esac")
    w("done")
    w(f"printf %s \"$bootmode\" > {PROPERTY_DIR}/ro.boot.mode")
    w(f"printf %s \"$bootmode\" > {PROPERTY_DIR}/ro.bootmode")
    w("prop_is() {  # prop_is NAME VALUE: set, and to VALUE unless that is *")
    w(f"    [ -e {PROPERTY_DIR}/$1 ] || return 1")
    w(f"    [ \"$2\" = '*' ] || [ \"$(cat {PROPERTY_DIR}/$1)\" = \"$2\" ]")
    w("}")
    w(f"( while :; do /vm/bin/propsvc {PROPERTY_SOCKET} {PROPERTY_DIR} </dev/null >/dev/null 2>&1; sleep 1; done ) &")
    w(f"n=0; while [ ! -S {PROPERTY_SOCKET} ] && [ $n -lt 200 ]; do sleep 0.01; n=$((n+1)); done")

    # Services: started once, started again when they end (a pause first, so a service that
    # cannot run does not spin), unless oneshot. Each is a session leader with its own process
    # group, with the snippet's user, groups and capabilities (svcstart); its pid is kept for
    # the SIGTERM watch: the program runs as that very process.
    w("start_service() {  # start_service NAME ONESHOT USER GROUPS CAPS ARGV...")
    w("    name=$1 oneshot=$2; shift 2")
    w("    [ -e /run/started.$name ] && return 0")
    w("    : > /run/started.$name")
    w("    ( while :; do")
    w("        /vm/bin/svcstart /run/pid.$name \"$@\" </dev/null >/dev/null 2>/run/stderr.$name")
    w("        status=$?")
    w("        [ -s /run/stderr.$name ] && vm_say \"service $name: $(cat /run/stderr.$name)\"")
    w("        [ \"$oneshot\" = 1 ] && break")
    w("        vm_say \"service $name ended (status $status); starting it again\"")
    w("        sleep 1")
    w("      done ) &")
    w("}")
    seen_start = set()

    def command(words):
        op, args = words[0], words[1:]
        if op == "mkdir" and args:
            path = args[0]
            mode = args[1] if len(args) > 1 else "0755"
            lines = [f"mkdir -p {shlex.quote(path)}"]
            if path in SIZED_DIRS and path != "/data":
                lines.append(f"mount_dir {shlex.quote(path)} {SIZED_DIRS[path]} {mode}")
            lines.append(f"chmod {mode} {shlex.quote(path)}")
            if len(args) > 2:
                lines.append(f"chown {shlex.quote(args[2])}:{shlex.quote(args[3] if len(args) > 3 else args[2])} "
                             f"{shlex.quote(path)} 2>/dev/null")
            return lines
        if op == "start" and args:
            svc = services.get(args[0])
            if svc is None:
                return [f"vm_say 'start {args[0]}: no such service'"]
            seen_start.add(args[0])
            caps = "-" if svc["capabilities"] is None else ",".join(svc["capabilities"])
            return [f"start_service {shlex.quote(args[0])} {1 if svc['oneshot'] else 0} "
                    f"{sh([svc['user'], ','.join(svc['groups']), caps])} {sh(svc['argv'])}"]
        if op == "class_start" and args:
            return [line for n, s in services.items()
                    if s["class"] == args[0] and not s["disabled"]
                    for line in command(["start", n])]
        if op == "write" and len(args) == 2:
            return [f"printf %s {shlex.quote(args[1])} > {shlex.quote(args[0])}"]
        if op == "chmod" and len(args) == 2:
            return [f"chmod {shlex.quote(args[0])} {shlex.quote(args[1])}"]
        if op == "chown" and len(args) == 3:
            return [f"chown {shlex.quote(args[0])}:{shlex.quote(args[1])} {shlex.quote(args[2])} 2>/dev/null"]
        if op == "symlink" and len(args) == 2:
            return [f"ln -sf {shlex.quote(args[0])} {shlex.quote(args[1])}"]
        if op == "setprop" and len(args) == 2:
            return [f"printf %s {shlex.quote(args[1])} > {PROPERTY_DIR}/{shlex.quote(args[0])}"]
        return [f"vm_say {shlex.quote('init: ignored: ' + ' '.join(words))}"]

    for stage in STAGES:
        for trigger, cmds in actions:
            props = trigger_at(trigger, stage)
            if props is None:
                continue
            w(f"# on {trigger}")
            if props:
                w("if " + " && ".join(f"prop_is {sh([n, v])}" for n, v in props) + "; then")
            for c in cmds:
                for line in command(c):
                    w(line)
            if props:
                w("fi")
        if stage == "boot":
            # The handset's init starts the classes at boot: every service not disabled.
            for name, svc in services.items():
                if not svc["disabled"] and name not in seen_start:
                    for line in command(["start", name]):
                        w(line)
    if sigterm_port:
        # A station ends a Wi-Fi test with SIGTERM to the service: each line on this virtio
        # port sends it to benchd alone (not its process group).
        # No udev here to name the port's node: it is found by the name sysfs gives it.
        w("sigterm_port=; n=0")
        w("while [ -z \"$sigterm_port\" ] && [ $n -lt 200 ]; do")
        w("    for p in /sys/class/virtio-ports/*; do")
        w(f"        [ \"$(cat \"$p/name\" 2>/dev/null)\" = {sh([sigterm_port])} ] && sigterm_port=/dev/${{p##*/}}")
        w("    done")
        w("    [ -n \"$sigterm_port\" ] || sleep 0.01; n=$((n+1))")
        w("done")
        w("[ -n \"$sigterm_port\" ] || vm_say 'no virtio port for SIGTERM to benchd'")
        w("[ -n \"$sigterm_port\" ] && ( exec 3< \"$sigterm_port\" || exit")
        w("  while :; do")
        w("    if read -r _ <&3; then")
        w("      pid=$(cat /run/pid.benchd 2>/dev/null)")
        w("      if [ -n \"$pid\" ] && kill -TERM \"$pid\"; then vm_say \"init: SIGTERM to benchd ($pid)\"; fi")
        w("    else sleep 0.2; fi")
        w("  done ) &")
    w("vm_say 'init: boot done'")
    # init never ends; it reaps what is orphaned to it.
    w("while :; do wait; sleep 1; done")
    return "\n".join(out) + "\n", services


def benchd_argv(services, consoles):
    """benchd's command line from the snippet, with its -t consoles replaced by the machine's
    when they differ (--consoles)."""
    argv = list(services["benchd"]["argv"])
    kept = []
    i = 0
    while i < len(argv):
        if argv[i] == "-t" and i + 1 < len(argv):
            i += 2
            continue
        kept.append(argv[i])
        i += 1
    out = kept[:1]
    # -i and -l stay where the snippet has them; the consoles follow.
    out += kept[1:]
    for c in consoles:
        out += ["-t", c]
    return out


def snippet_consoles(rc_text):
    services, _ = parse_rc(rc_text)
    argv = services["benchd"]["argv"]
    return [argv[i + 1] for i in range(len(argv) - 1) if argv[i] == "-t"]


def with_consoles(rc_text, consoles):
    """The snippet with benchd's -t consoles set to the given list."""
    out = []
    for line in rc_text.splitlines():
        words = line.split()
        if len(words) >= 3 and words[0] == "service" and words[1] == "benchd":
            services, _ = parse_rc(line)
            line = "service benchd " + sh(benchd_argv(services, consoles))
        out.append(line)
    return "\n".join(out) + "\n"


class Cpio:
    """A newc archive written in memory: what the kernel unpacks as its initramfs."""

    def __init__(self):
        self.parts = []
        self.ino = 1
        self.names = set()

    def _entry(self, name, mode, data=b"", rdev=(0, 0)):
        name = name.lstrip("/")
        self.names.add(name)
        nb = name.encode() + b"\0"
        hdr = b"070701" + b"".join(b"%08X" % v for v in (
            self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(nb), 0))
        self.ino += 1
        blob = hdr + nb
        blob += b"\0" * (-len(blob) % 4)
        blob += data
        blob += b"\0" * (-len(blob) % 4)
        self.parts.append(blob)

    def dir(self, name, mode=0o755):
        parts = name.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d not in self.names:
                self._entry(d, stat.S_IFDIR | mode)

    def file(self, name, data, mode=0o644):
        self.dir(os.path.dirname(name.strip("/")))
        self._entry(name, stat.S_IFREG | mode, data)

    def symlink(self, name, target):
        self.dir(os.path.dirname(name.strip("/")))
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def chardev(self, name, major, minor, mode=0o600):
        self.dir(os.path.dirname(name.strip("/")))
        self._entry(name, stat.S_IFCHR | mode, rdev=(major, minor))

    def bytes(self):
        self._entry("TRAILER!!!", 0)
        return b"".join(self.parts)


def module_index(modules_dir):
    """Every module file of the kernel package by module name (dashes as underscores), with
    what it depends on, read from the module's own information section."""
    index = {}
    for d, _, files in os.walk(modules_dir):
        for f in files:
            if f.endswith(".ko"):
                path = os.path.join(d, f)
                with open(path, "rb") as fh:
                    data = fh.read()
                m = re.search(rb"\x00depends=([^\x00]*)\x00", data)
                deps = [x.replace("-", "_") for x in m.group(1).decode().split(",") if x] if m else []
                index[f[:-3].replace("-", "_")] = (path, deps)
    return index


SIGNATURE_MARK = b"~Module signature appended~\n"


def unsigned(module):
    """A module file without the signature appended to it: the signature's record (12
    bytes, its length big-endian at the end) and the signature sit before the mark."""
    if not module.endswith(SIGNATURE_MARK):
        return module
    rec = module[-len(SIGNATURE_MARK) - 12:-len(SIGNATURE_MARK)]
    sig_len = struct.unpack(">I", rec[8:12])[0]
    return module[:len(module) - len(SIGNATURE_MARK) - 12 - sig_len]


def with_dependencies(index, names):
    """The modules in load order: each after what it depends on."""
    order = []

    def visit(n):
        if n in order:
            return
        if n not in index:
            raise RcError(f"kernel module {n} is not in the kernel package")
        for d in index[n][1]:
            visit(d)
        order.append(n)

    for n in names:
        visit(n)
    return order


def build(pkgs, arm, rc_text, consoles, virtio_ports=(), modem=False, usb_gadget=False,
          extra_modules=(), extra_files=None, sigterm_port=None, usb_serial=(), control_nodes=()):
    """The initramfs as bytes and the init script. pkgs: the unpacked packages (kernel/,
    busybox/); arm: the ARM build directory (bin/, vm/)."""
    kroot = os.path.join(pkgs, "kernel")
    releases = sorted(os.listdir(os.path.join(kroot, "lib/modules")))
    release = releases[-1]
    mdir = os.path.join(kroot, "lib/modules", release)
    index = module_index(mdir)
    boot = with_dependencies(index, BOOT_MODULES)
    if boot != BOOT_MODULES or with_dependencies(index, DISK_MODULES) != DISK_MODULES:
        raise RcError(f"boot modules need others first: {boot}")
    rc_text = with_consoles(rc_text, consoles)
    # init loads them in this order: every module after what it needs, each once.
    usb = with_dependencies(index, (USB_SERIAL_MODULES if usb_serial else []) +
                            (USB_MODULES if usb_gadget else []))
    script, _ = init_script(rc_text, consoles, virtio_ports, kernel_release=release,
                            modem=modem, usb_gadget=usb_gadget, sigterm_port=sigterm_port,
                            usb_serial=usb_serial, usb_modules=usb, control_nodes=control_nodes)

    c = Cpio()
    for d in ("proc", "sys", "dev", "data", "run", "tmp", "sbin", "system/xbin", "vm/bin"):
        c.dir(d)
    c.chardev("dev/console", 5, 1)
    c.chardev("dev/null", 1, 3, 0o666)
    c.file("init", script.encode(), 0o755)
    with open(os.path.join(pkgs, "busybox/bin/busybox"), "rb") as fh:
        c.file("bin/busybox", fh.read(), 0o755)
    c.symlink("bin/sh", "busybox")
    for m in BOOT_MODULES + DISK_MODULES:
        with open(index[m][0], "rb") as fh:
            c.file(f"lib/modules/{release}/{m}.ko", fh.read())
    for m in with_dependencies(index, list(extra_modules) + usb):
        with open(index[m][0], "rb") as fh:
            c.file(f"lib/modules/{release}/{m}.ko", fh.read())
    with open(index[HARMLESS_MODULE][0], "rb") as fh:
        harmless = fh.read()
    c.file(FM_MODULE_PATH, harmless)
    c.file(f"vm/modules/{HARMLESS_MODULE}.ko", harmless)
    c.file("etc/init/benchcore.rc", rc_text.encode())

    # The handset's files, as make install lays them out.
    bindir = os.path.join(arm, "bin")
    for name in sorted(os.listdir(bindir)):
        p = os.path.join(bindir, name)
        if os.path.islink(p):
            c.symlink(f"system/bin/{name}", os.readlink(p))
        elif os.path.isfile(p):
            with open(p, "rb") as fh:
                c.file(f"system/bin/{name}", fh.read(), 0o755)
    # The handset's own tools: the shell, the compressor.
    for tool in ("sh", "gzip"):
        c.symlink(f"system/bin/{tool}", "/bin/busybox")
    # The platform's system logger is not ours to have: a stand-in that takes its options
    # and waits, so recordkeepd -s starts it as it would the real one.
    c.file("system/bin/logcat2", b"#!/bin/sh\nwhile :; do sleep 3600; done\n", 0o755)
    with open(os.path.join(HERE, "vmcase"), "rb") as fh:
        c.file("vm/bin/vmcase", fh.read(), 0o755)
    # A module the kernel refuses with an error of its own: the harmless one without its
    # signature (a changed signed module is refused without a word) and with its version
    # magic changed (one character), so the kernel logs what it expected.
    with open(index[HARMLESS_MODULE][0], "rb") as fh:
        good = unsigned(fh.read())
    # With symbol versions the kernel skips the release, the first word: change the second.
    at = good.index(b" ", good.index(b"vermagic=")) + 1
    c.file("vm/modules/bad-vermagic.ko", good[:at] + b"X" + good[at + 1:])
    with open(os.path.join(arm, "vm", "getprop"), "rb") as fh:
        c.file("system/bin/getprop", fh.read(), 0o755)
    for tool in ("propsvc", "pty_reply", "kmsgburst", "usbhost", "svcstart"):
        with open(os.path.join(arm, "vm", tool), "rb") as fh:
            c.file(f"vm/bin/{tool}", fh.read(), 0o755)
    for name, data in (extra_files or {}).items():
        c.file(name, data, 0o755)
    return c.bytes(), script


def kernel_path(pkgs):
    boot = os.path.join(pkgs, "kernel", "boot")
    names = sorted(n for n in os.listdir(boot) if n.startswith("vmlinuz-"))
    if not names:
        raise RcError(f"no kernel in {boot}")
    return os.path.join(boot, names[-1])


# Where qemu's virt machine has its RAM. An uncompressed 32-bit ARM kernel must sit at its
# TEXT_OFFSET above a 16 MiB-aligned RAM base: it takes its physical offset from where it runs.
RAM_BASE = 0x40000000
ZIMAGE_MAGIC = 0x016F2818  # at offset 0x24 of a zImage
XZ_MAGIC = b"\xfd7zXZ\x00"


def zimage_payload(zimage):
    """The kernel a zImage carries, decompressed, or None when this is not an xz zImage that
    says its own size. The decompressor's code holds the xz magic too, as a constant: the
    payload is the stream that decodes, followed by the 32-bit little-endian length that the
    kernel's build appends to it, which must match."""
    if len(zimage) < 0x30 or struct.unpack_from("<I", zimage, 0x24)[0] != ZIMAGE_MAGIC:
        return None
    at = zimage.find(XZ_MAGIC)
    while at >= 0:
        d = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
        try:
            kernel = d.decompress(zimage[at:])
        except lzma.LZMAError:
            kernel = None
        if kernel and d.eof and len(d.unused_data) >= 4 and \
                struct.unpack_from("<I", d.unused_data)[0] == len(kernel):
            return kernel
        at = zimage.find(XZ_MAGIC, at + 1)
    return None


def text_offset(kernel):
    """The TEXT_OFFSET an uncompressed ARM kernel was linked for, read from its own entry code:
    among its first instructions, `sub r8, r8, #TEXT_OFFSET` turns where it runs into the
    start of RAM. It is not always 0x8000 (a multiplatform kernel with some platforms built
    in is linked 2 or 3 MiB higher), and a kernel placed wrong runs on with a wrong offset
    until its first interrupt. None when the instruction is not there or the value is not
    one a kernel is linked for."""
    for at in range(0, min(len(kernel), 256), 4):
        word = struct.unpack_from("<I", kernel, at)[0]
        if word & 0xFFFFF000 == 0xE2488000:  # sub r8, r8, #imm (ARM, always)
            rot, imm = 2 * ((word >> 8) & 0xF), word & 0xFF
            value = ((imm >> rot) | (imm << (32 - rot))) & 0xFFFFFFFF if rot else imm
            return value if value & 0xFFFFF == 0x8000 and value < 0x1000000 else None
    return None


def uimage(kernel, load):
    """A legacy boot image of an uncompressed Linux ARM kernel: the 64-byte header that
    qemu's loader reads (it loads the payload at the load address and, the OS being Linux,
    starts it with the device tree in r2, as it starts a zImage)."""
    fields = [0x27051956, 0, 0, len(kernel), load, load, zlib.crc32(kernel),
              5, 2, 2, 0, b"Linux"]  # os Linux, arch ARM, type kernel, not compressed
    hdr = struct.pack(">7I4B32s", *fields)
    fields[1] = zlib.crc32(hdr)
    return struct.pack(">7I4B32s", *fields) + kernel


def uimage_is_whole(path):
    """Whether the file is a boot image as uimage makes one, header and payload whole. A
    cached image is read back before it is booted: one cut short or damaged (a disk that
    filled, a copy by hand, a host that went down before the data reached its disk) would
    otherwise be handed to qemu, which loads what it can of it and starts a machine that
    never greets."""
    try:
        with open(path, "rb") as fh:
            data = fh.read()
    except OSError:
        return False
    if len(data) < 64:
        return False
    magic, hcrc, _, size, _, _, dcrc = struct.unpack_from(">7I", data)
    hdr = bytearray(data[:64])
    hdr[4:8] = bytes(4)
    return (magic == 0x27051956 and hcrc == zlib.crc32(hdr) and size == len(data) - 64
            and dcrc == zlib.crc32(data[64:]))


# Raise when boot_kernel makes its file differently.
BOOT_KERNEL_FORM = 1


def boot_kernel(pkgs, fallback_dir):
    """The kernel qemu boots: the package's zImage decompressed once, ahead of the boot, as a
    uImage at RAM_BASE + its TEXT_OFFSET (under emulation, the zImage's own decompressor takes
    about a second and a half of every boot). It is kept beside the packages, named after
    the zImage's digest, so a new kernel package gets its own; where that cannot be written,
    in fallback_dir. The zImage itself when its payload cannot be found."""
    zpath = kernel_path(pkgs)
    with open(zpath, "rb") as fh:
        zimage = fh.read()
    # The form's number is part of the name: a change to how the boot kernel is made must not
    # find the files an earlier form left.
    name = (f"{os.path.basename(zpath)}-{hashlib.sha256(zimage).hexdigest()[:16]}"
            f"-f{BOOT_KERNEL_FORM}.uimg")
    cached = os.path.join(pkgs, "boot-cache", name)
    if uimage_is_whole(cached):
        return cached
    kernel = zimage_payload(zimage)
    offset = text_offset(kernel) if kernel else None
    if offset is None:
        return zpath
    data = uimage(kernel, RAM_BASE + offset)
    for d in (os.path.dirname(cached), fallback_dir):
        tmp = None
        try:
            os.makedirs(d, exist_ok=True)
            # Whole or not at all: several machines may start at once from one package tree.
            fd, tmp = tempfile.mkstemp(dir=d, prefix=".uimg-")
            os.fchmod(fd, 0o644)
            with os.fdopen(fd, "wb") as fh:
                fh.write(data)
            path = os.path.join(d, name)
            os.replace(tmp, path)
            return path
        except OSError:
            if tmp is not None and os.path.exists(tmp):
                os.unlink(tmp)
    return zpath
