"""labgrid: BenchcoreDriver (the console protocol on a bound console) and BenchcoreStrategy
(states off and greeted, for a simulated handset, a handset on a serial port, or the emulated
ARM machine).

An environment file names this module in its imports (`imports: [labgrid_driver.py]` beside
the file, or `benchstation.labgrid_driver`); sim.yaml and handset.yaml in this folder are
ready to use.
"""

from __future__ import annotations

import enum
import os
import sys
from typing import Any, Callable, List, Optional

import attr

if __package__ in (None, ""):  # loaded by file name from an environment file
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from benchstation.console import Console
    from benchstation.sessions import adb_sigterm, benchsim_sigterm
    from benchstation.sim import SimHandset, find_benchsim
else:
    from .console import Console
    from .sessions import adb_sigterm, benchsim_sigterm
    from .sim import SimHandset, find_benchsim

from labgrid.driver import Driver
from labgrid.factory import target_factory
from labgrid.step import step
from labgrid.strategy import Strategy, StrategyError

# The machine's virtio port whose lines its init turns into SIGTERM to benchd (vm/image.py).
VM_SIGTERM_PORT = "bench.sigterm"


@target_factory.reg_driver
@attr.s(eq=False)
class BenchcoreDriver(Driver):
    """The console protocol of benchcore on the bound console: `run` and the sessions.

    `client` is the benchstation Console; activating the driver brings a fresh prompt.
    """

    bindings = {"console": "ConsoleProtocol"}
    timeout = attr.ib(default=30.0, validator=attr.validators.instance_of(float))

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        self.client: Optional[Console] = None

    def on_activate(self) -> None:
        self.client = Console(self.console, timeout=self.timeout)
        self.client.sync()

    def on_deactivate(self) -> None:
        self.client = None

    @Driver.check_active
    @step(args=["line"], result=True)
    def run(self, line: str, timeout: Optional[float] = None) -> List[str]:
        """Runs one command; its output lines, or CommandError / CommandTimeout."""
        assert self.client is not None
        return self.client.run(line, timeout)

    @Driver.check_active
    def sync(self, timeout: Optional[float] = None) -> None:
        assert self.client is not None
        self.client.sync(timeout)

    @Driver.check_active
    def openmodem(self, kind: Optional[str] = None, timeout: Optional[float] = None) -> Any:
        assert self.client is not None
        return self.client.openmodem(kind, timeout)

    @Driver.check_active
    def opennmea(self, timeout: Optional[float] = None) -> Any:
        assert self.client is not None
        return self.client.opennmea(timeout)

    @Driver.check_active
    def opendiag(self, kind: Optional[str] = None, timeout: Optional[float] = None) -> Any:
        assert self.client is not None
        return self.client.opendiag(kind, timeout)

    @Driver.check_active
    def wifitest(self, stop: Any, timeout: Optional[float] = None) -> Any:
        assert self.client is not None
        return self.client.wifitest(stop, timeout)


class Status(enum.Enum):
    unknown = 0
    off = 1
    greeted = 2


@target_factory.reg_driver
@attr.s(eq=False)
class BenchcoreStrategy(Strategy):
    """Brings a handset from off to greeted (its console at the prompt).

    What is bound decides the kind: a NetworkSerialPort is a simulated handset (benchsim
    started with --listen on the port's host and port, 0 for any free one, and the port
    pointed at it); a RawSerialPort a handset on a serial or USB port, already running;
    a QEMUDriver the emulated ARM machine, switched on.
    SIGTERM to the service (`sigterm()`): benchsim's control file, adb for a handset
    (`adb_serial`), for the machine a line on its virtio port `bench.sigterm`, whose init
    sends benchd SIGTERM (as benchvm's Ctrl-\\); `sigterm_command` instead, when given.
    """

    bindings = {
        "console": "ConsoleProtocol",
        "benchcore": "BenchcoreDriver",
        "network_port": {"NetworkSerialPort", None},
        "qemu": {"QEMUDriver", None},
    }
    benchsim = attr.ib(default="", validator=attr.validators.instance_of(str))
    scale = attr.ib(default=100, validator=attr.validators.instance_of(int))
    adb_serial = attr.ib(default="", validator=attr.validators.instance_of(str))
    sigterm_command = attr.ib(default="", validator=attr.validators.instance_of(str))
    # The emulated machine: its boot image is made from the ARM build and the kernel and
    # busybox packages (make vm; defaults: build/arm and build/vm/pkgs of this tree), with
    # benchd on the consoles named here.
    arm_build = attr.ib(default="", validator=attr.validators.instance_of(str))
    vm_packages = attr.ib(default="", validator=attr.validators.instance_of(str))
    vm_consoles = attr.ib(default="/dev/ttyHSL0", validator=attr.validators.instance_of(str))
    status = attr.ib(default=Status.unknown)

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        self.sim: Optional[SimHandset] = None
        self._vm_dir: Optional[str] = None
        self._qemu_args: Optional[str] = None

    def _start_sim(self) -> None:
        benchsim = find_benchsim(self.benchsim or None)
        if not benchsim:
            raise StrategyError("no benchsim: set the strategy's benchsim, or $BENCHSIM")
        port = self.network_port
        listen = "%s:%d" % (port.host, port.port) if port.port else "0"
        self.sim = SimHandset(benchsim, scale=self.scale, listen=listen)
        # socket://ADDR:PORT, as benchsim printed it; the driver opens what the port says.
        address = self.sim.url.split("://", 1)[1].rstrip("/")
        host, _, number = address.rpartition(":")
        port.host, port.port = host.strip("[]"), int(number)

    def _prepare_vm(self) -> None:
        """A fresh boot image for QEMUDriver: the initramfs and the kernel of make vm."""
        import tempfile

        tree = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                             "..", ".."))
        sys.path.insert(0, os.path.join(tree, "vm"))
        try:
            import image  # the emulated machine's image maker (vm/image.py)
        finally:
            sys.path.pop(0)
        pkgs = self.vm_packages or os.path.join(tree, "build", "vm", "pkgs")
        arm = self.arm_build or os.path.join(tree, "build", "arm")
        with open(os.path.join(tree, "packaging", "benchcore.rc")) as f:
            rc = f.read()
        data, _ = image.build(pkgs, arm, rc, self.vm_consoles.split(), sigterm_port=VM_SIGTERM_PORT)
        if self._vm_dir is None:
            self._vm_dir = tempfile.mkdtemp(prefix="benchstation-vm.")
        initrd = os.path.join(self._vm_dir, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(data)
        if self._qemu_args is None:
            self._qemu_args = self.qemu.extra_args
        # The port the machine's init watches for SIGTERM to benchd; qemu listens on its host end.
        self.qemu.extra_args = (
            "%s -initrd %s -device virtio-serial-device -chardev socket,id=term,path=%s,"
            "server=on,wait=off -device virtserialport,chardev=term,name=%s"
            % (self._qemu_args, initrd, self._vm_sigterm_path(), VM_SIGTERM_PORT))
        self.target.env.config.data.setdefault("images", {})[self.qemu.kernel or "kernel"] = \
            image.kernel_path(pkgs)

    def _stop_sim(self) -> None:
        if self.sim is not None:
            sim, self.sim = self.sim, None
            status = sim.stop()
            if status != 0:
                raise StrategyError("benchsim ended with status %s: %s"
                                    % (status, "; ".join(sim.log[-5:])))

    @step(args=["status"])
    def transition(self, status: Any, *, step: Any) -> None:  # pylint: disable=redefined-outer-name
        if not isinstance(status, Status):
            status = Status[status]
        if status == Status.unknown:
            raise StrategyError("can not transition to %s" % status)
        if status == self.status:
            step.skip("nothing to do")
            return
        if status == Status.off:
            self.target.deactivate(self.benchcore)
            self.target.deactivate(self.console)
            if self.qemu is not None:
                self.target.deactivate(self.qemu)  # powers it off
            self._stop_sim()
        elif status == Status.greeted:
            self.transition(Status.off)  # pylint: disable=missing-kwoa
            if self.network_port is not None:
                self._start_sim()
            if self.qemu is not None:
                self._prepare_vm()
                self.target.activate(self.qemu)
                self.qemu.on()
            self.target.activate(self.console)
            self.target.activate(self.benchcore)
        self.status = status

    def sigterm(self) -> None:
        """SIGTERM to the console service, the way this kind of handset takes it."""
        self._sigterm_way()()

    def _sigterm_way(self) -> Callable[[], None]:
        if self.sim is not None:
            return benchsim_sigterm(self.sim.root or "")
        if self.sigterm_command:
            import subprocess

            command = self.sigterm_command
            return lambda: subprocess.run(command, shell=True, check=True, timeout=30)
        if self.qemu is None:
            return adb_sigterm(self.adb_serial or None)
        path = self._vm_sigterm_path()

        def vm_sigterm() -> None:
            import socket

            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(10)
                s.connect(path)
                s.sendall(b"TERM\n")

        return vm_sigterm

    def _vm_sigterm_path(self) -> str:
        import tempfile

        if self._vm_dir is None:
            self._vm_dir = tempfile.mkdtemp(prefix="benchstation-vm.")
        return os.path.join(self._vm_dir, "sigterm.sock")
