"""labgrid: BenchcoreDriver (the console protocol on a bound console), BenchcoreStrategy
(states off and greeted) and BenchsimHandset (a simulated handset that the strategy starts).

An environment file names this module in its imports (`imports: [labgrid_driver.py]` beside
the file, or `benchstation.labgrid_driver`); sim.yaml, handset.yaml, network.yaml and vm.yaml in
this folder are ready to use.

The console is whatever ConsoleProtocol driver the target has: labgrid's SerialDriver on a
RawSerialPort or USBSerialPort (a handset on this station), on a NetworkSerialPort (a console
that another process or host serves, a place's exported port), or on a BenchsimHandset (benchsim
started here by the strategy); QEMUDriver for the emulated ARM machine.
"""

from __future__ import annotations

import enum
import os
import subprocess
import sys
from typing import Any, Callable, List, Optional, Tuple

import attr

if __package__ in (None, ""):  # loaded by file name from an environment file
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from benchstation.console import CommandError, Console
    from benchstation.sessions import adb_sigterm, benchsim_sigterm
    from benchstation.sim import SimHandset, find_benchsim
else:
    from .console import CommandError, Console
    from .sessions import adb_sigterm, benchsim_sigterm
    from .sim import SimHandset, find_benchsim

from labgrid.driver import Driver
from labgrid.driver.commandmixin import CommandMixin
from labgrid.factory import target_factory
from labgrid.protocol import CommandProtocol
from labgrid.resource import NetworkSerialPort
from labgrid.step import step, steps
from labgrid.strategy import Strategy, StrategyError

def _registered(kind: str) -> Callable[[Any], Any]:
    """labgrid's registration, once per name: an environment file that imports this module
    by its path runs it again for every environment made in one process."""
    def register(cls: Any) -> Any:
        existing = target_factory.all_classes.get(cls.__name__)
        if existing is not None and existing.__module__ == cls.__module__:
            return existing
        return getattr(target_factory, "reg_" + kind)(cls)
    return register


# The machine's virtio port whose lines its init turns into SIGTERM to benchd (vm/image.py).
VM_SIGTERM_PORT = "bench.sigterm"


@_registered("resource")
@attr.s(eq=False)
class BenchsimHandset(NetworkSerialPort):
    """A simulated handset that BenchcoreStrategy starts on this host: benchsim with its
    console on a raw TCP port (`host`, `port`; port 0: any free one). Being a
    NetworkSerialPort, labgrid's SerialDriver opens its console as any other; while benchsim
    runs, `port` is the one it listens on, and the resource is available only then.

    `benchsim` (default: $BENCHSIM, the build tree beside this package, PATH), `scale` (the
    time scale), `extra` (further benchsim options) and `emulator` (qemu-arm for an ARM
    build) say how it is started.
    """


    host = attr.ib(default="127.0.0.1", validator=attr.validators.instance_of(str))
    port = attr.ib(default=0, validator=attr.validators.instance_of(int))
    speed = attr.ib(default=115200, validator=attr.validators.instance_of(int))
    protocol = attr.ib(default="raw", validator=attr.validators.instance_of(str))
    benchsim = attr.ib(default="", validator=attr.validators.instance_of(str))
    scale = attr.ib(default=100, validator=attr.validators.instance_of(int))
    extra = attr.ib(default=attr.Factory(list), validator=attr.validators.instance_of(list))
    # An emulator to run an ARM build of benchsim under (qemu-arm), as --benchsim-emulator.
    emulator = attr.ib(default="", validator=attr.validators.instance_of(str))

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        self.listen = self.port  # what the environment asked for; `port` is benchsim's
        self.sim: Optional[SimHandset] = None

    def start(self) -> SimHandset:
        benchsim = find_benchsim(self.benchsim or None)
        if not benchsim:
            raise StrategyError("no benchsim: set the resource's benchsim, or $BENCHSIM")
        listen = "%s:%d" % (self.host, self.listen) if self.listen else "0"
        emulator = [self.emulator, "-0", benchsim] if self.emulator else None
        self.sim = SimHandset(benchsim, scale=self.scale, listen=listen, extra=self.extra,
                              emulator=emulator)
        # socket://ADDR:PORT, as benchsim printed it.
        address = self.sim.url.split("://", 1)[1].rstrip("/")
        self.port = int(address.rpartition(":")[2])
        return self.sim

    def stop(self) -> None:
        sim, self.sim = self.sim, None
        self.port = self.listen
        if sim is not None:
            status = sim.stop()
            if status != 0:
                raise StrategyError("benchsim ended with status %s: %s"
                                    % (status, "; ".join(sim.log[-5:])))


class _StepSession:
    """A session as a labgrid step: the step reporter shows it from its start to its end."""

    def __init__(self, session: Any, title: str, source: Any) -> None:
        self.session = session
        self._step = steps.get_new(title, None, source)

    def __enter__(self) -> Any:
        self._step.start()
        try:
            return self.session.__enter__()
        except BaseException as e:
            self._step.exception = e
            self._step.stop()
            raise

    def __exit__(self, *exc: Any) -> bool:
        try:
            return bool(self.session.__exit__(*exc))
        finally:
            if exc[1] is not None:
                self._step.exception = exc[1]
            self._step.stop()


@_registered("driver")
@attr.s(eq=False)
class BenchcoreDriver(CommandMixin, Driver, CommandProtocol):
    """The console protocol of benchcore on the bound console.

    As labgrid's CommandProtocol: `run(cmd)` gives (output lines, [], result) with result 0
    for "[OK]", the errno of "[ERROR] Errno: N", 1 for another "[ERROR]" line; `run_check`
    gives the lines or raises ExecutionError; `wait_for`, `poll_until_success`. The sessions
    (`openmodem`, `opennmea`, `opendiag`, `wifitest`, `fmrouter`) are steps. `client` is the
    benchstation Console; activating the driver brings a fresh prompt.
    """

    bindings = {"console": "ConsoleProtocol"}
    timeout = attr.ib(default=30.0, validator=attr.validators.instance_of(float))

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        self.client: Optional[Console] = None
        # Set by the strategy when the console has seen the handset from its power-on.
        self.booting = False

    def on_activate(self) -> None:
        self.client = Console(self.console, timeout=self.timeout)
        if self.booting:
            # Nothing goes to a handset that is still booting: until the service has the
            # console, what is sent reaches the kernel's console and the boot, and the
            # greeting says when the service has it.
            self.booting = False
            self.client.wait_greeting()
        self.client.sync()

    def on_deactivate(self) -> None:
        self.client = None

    def _run(self, cmd: str, *, timeout: Optional[float] = None, codec: str = "utf-8",
             decodeerrors: str = "strict") -> Tuple[List[str], List[str], int]:
        assert self.client is not None
        try:
            return self.client.run(cmd, timeout), [], 0
        except CommandError as e:
            return e.lines, [str(e)], e.errno if e.errno else 1

    @Driver.check_active
    @step(args=["cmd"], result=True)
    def run(self, cmd: str, timeout: Optional[float] = None, codec: str = "utf-8",
            decodeerrors: str = "strict") -> Tuple[List[str], List[str], int]:
        return self._run(cmd, timeout=timeout)

    def get_status(self) -> int:
        """1 once the console answered at its prompt."""
        return 1 if self.client is not None and self.client._synced else 0

    @Driver.check_active
    def sync(self, timeout: Optional[float] = None) -> None:
        assert self.client is not None
        self.client.sync(timeout)

    def _session(self, title: str, session: Any) -> Any:
        return _StepSession(session, title, self)

    @Driver.check_active
    def openmodem(self, kind: Optional[str] = None, timeout: Optional[float] = None) -> Any:
        assert self.client is not None
        return self._session("openmodem", self.client.openmodem(kind, timeout))

    @Driver.check_active
    def opennmea(self, timeout: Optional[float] = None) -> Any:
        assert self.client is not None
        return self._session("opennmea", self.client.opennmea(timeout))

    @Driver.check_active
    def opendiag(self, kind: Optional[str] = None, timeout: Optional[float] = None) -> Any:
        assert self.client is not None
        return self._session("opendiag", self.client.opendiag(kind, timeout))

    @Driver.check_active
    def wifitest(self, stop: Any, timeout: Optional[float] = None) -> Any:
        assert self.client is not None
        return self._session("wifitest", self.client.wifitest(stop, timeout))

    @Driver.check_active
    def fmrouter(self, stop: Any, skip_audio: bool = True,
                 timeout: Optional[float] = None) -> Any:
        assert self.client is not None
        return self._session("fmrouter", self.client.fmrouter(stop, skip_audio, timeout))


class Status(enum.Enum):
    unknown = 0
    off = 1
    greeted = 2


@_registered("driver")
@attr.s(eq=False)
class BenchcoreStrategy(Strategy):
    """Brings a handset from off to greeted (its console at the prompt), and back.

    Bound when the target has them: a BenchsimHandset is started in greeted and stopped in
    off; a PowerProtocol driver (QEMUDriver for the emulated machine, a power switch for a
    handset) powers the handset on in greeted and off in off, and a ResetProtocol driver
    resets it on the way to greeted when no power driver is there. Any other console is one
    that is already there. `force(state)` takes the state as it is: off drops the console,
    greeted only attaches to a console that is up. (labgrid binds what the file names
    before the strategy: name a power or reset driver above it.)

    SIGTERM to the service (`sigterm()`): benchsim's control file, `sigterm_command` when
    given, for the machine a line on its virtio port (the socket `vm_dir`/sigterm.sock,
    which vm.yaml hands to qemu), else adb (`adb_serial`).
    """

    bindings = {
        "console": "ConsoleProtocol",
        "benchcore": "BenchcoreDriver",
        "handset": {"BenchsimHandset", None},
        "qemu": {"QEMUDriver", None},
        "power": {"PowerProtocol", None},
        "reset": {"ResetProtocol", None},
    }
    adb_serial = attr.ib(default="", validator=attr.validators.instance_of(str))
    sigterm_command = attr.ib(default="", validator=attr.validators.instance_of(str))
    # The emulated machine: its boot image is made from the ARM build and the kernel and
    # busybox packages (make vm; defaults: build/arm and build/vm/pkgs of this tree), with
    # benchd on the consoles named here, into vm_dir, where vm.yaml's qemu arguments and
    # images look for it.
    arm_build = attr.ib(default="", validator=attr.validators.instance_of(str))
    vm_packages = attr.ib(default="", validator=attr.validators.instance_of(str))
    vm_consoles = attr.ib(default="/dev/ttyHSL0", validator=attr.validators.instance_of(str))
    vm_dir = attr.ib(default="/tmp/benchstation-vm", validator=attr.validators.instance_of(str))
    status = attr.ib(default=Status.unknown)

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        import atexit

        # Whatever the strategy started ends with the process, also when a test run ends
        # without taking the target to off.
        atexit.register(self.cleanup)

    @property
    def sim(self) -> Optional[SimHandset]:
        return self.handset.sim if self.handset is not None else None

    def _prepare_vm(self) -> None:
        """The machine's boot image, made afresh from the ARM build into vm_dir."""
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
        data, _ = image.build(pkgs, arm, rc, self.vm_consoles.split(),
                              sigterm_port=VM_SIGTERM_PORT)
        os.makedirs(self.vm_dir, exist_ok=True)
        initrd = os.path.join(self.vm_dir, "initrd.cpio")
        with open(initrd + ".new", "wb") as f:
            f.write(data)
        os.replace(initrd + ".new", initrd)
        # The kernel benchvm boots: the package's, uncompressed once and kept by its digest
        # (in vm_dir where the package tree cannot take it), or its zImage as it is.
        kernel = os.path.join(self.vm_dir, "vmlinuz")
        if os.path.lexists(kernel):
            os.unlink(kernel)
        os.symlink(image.boot_kernel(pkgs, self.vm_dir), kernel)

    def _remove_vm_files(self) -> None:
        for name in ("initrd.cpio", "vmlinuz", "sigterm.sock"):
            try:
                os.unlink(os.path.join(self.vm_dir, name))
            except OSError:
                pass

    def _off(self) -> None:
        """Every step of the way to off, each tried even when one before it failed."""
        errors = []
        for action in (lambda: self.target.deactivate(self.benchcore),
                       lambda: self.target.deactivate(self.console),
                       self._power_off, self._stop_sim):
            try:
                action()
            except Exception as e:  # pylint: disable=broad-except
                errors.append(e)
        if errors:
            raise errors[0]

    def _power_off(self) -> None:
        if self.power is not None:
            self.target.activate(self.power)
            self.power.off()
        if self.qemu is not None:
            self.target.deactivate(self.qemu)
            self._remove_vm_files()

    def _stop_sim(self) -> None:
        if self.handset is not None:
            self.handset.stop()

    def _on(self) -> None:
        if self.handset is not None:
            self.handset.start()
        if self.qemu is not None:
            self._prepare_vm()
        if self.power is not None:
            self.target.activate(self.power)
            self.power.on()
        elif self.reset is not None:
            self.target.activate(self.reset)
            self.reset.reset()
        self.target.activate(self.console)
        # The emulated machine's console is qemu's own and sees its whole boot, so its
        # greeting cannot be missed: the console is taken once it has come. (A power switch
        # or a reset leaves a port that may open after the greeting: sync alone there.)
        self.benchcore.booting = self.qemu is not None and self.console is self.qemu
        self.target.activate(self.benchcore)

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
            self.status = Status.unknown  # until every step is done
            self._off()
        else:
            self.transition(Status.off)  # pylint: disable=missing-kwoa
            try:
                self._on()
            except BaseException:
                # A failed start leaves nothing running that it started.
                self.status = Status.unknown
                try:
                    self._off()
                except Exception:  # pylint: disable=broad-except
                    pass
                self.status = Status.off
                raise
        self.status = status

    @step(args=["status"])
    def force(self, status: Any, *, step: Any) -> None:  # pylint: disable=redefined-outer-name
        """Takes the state as given, without the way there: off drops the console (and
        stops a simulated handset); greeted attaches to a handset that is up."""
        if not isinstance(status, Status):
            status = Status[status]
        if status == Status.unknown:
            raise StrategyError("can not force state %s" % status)
        if status == Status.off:
            self._off()
        else:
            if self.handset is not None and self.handset.sim is None:
                self.handset.start()
            self.target.activate(self.console)
            self.target.activate(self.benchcore)
        self.status = status

    def cleanup(self) -> None:
        """Stops what the strategy started (benchsim, the machine)."""
        if self.status != Status.off and (self.sim is not None or self.qemu is not None):
            try:
                self._off()
            except Exception:  # pylint: disable=broad-except
                pass
            self.status = Status.off
        elif self.sim is not None:
            self._stop_sim()

    def sigterm(self) -> None:
        """SIGTERM to the console service, the way this kind of handset takes it."""
        self._sigterm_way()()

    def _sigterm_way(self) -> Callable[[], None]:
        if self.sim is not None:
            return benchsim_sigterm(self.sim.root or "")
        if self.sigterm_command:
            command = self.sigterm_command
            return lambda: subprocess.run(command, shell=True, check=True, timeout=30)
        if self.qemu is None:
            return adb_sigterm(self.adb_serial or None)
        path = os.path.join(self.vm_dir, "sigterm.sock")

        def vm_sigterm() -> None:
            import socket

            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(10)
                s.connect(path)
                s.sendall(b"TERM\n")

        return vm_sigterm
