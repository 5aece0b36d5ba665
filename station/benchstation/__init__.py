"""Station software for benchcore: a client of its console protocol.

    from benchstation import Console
    con = Console("socket://127.0.0.1:5000")
    con.sync()
    print(con.run("sysattr read /proc/cmdline"))

`benchstation.pytest_plugin` gives pytest a simulated handset per test, and
`benchstation.labgrid_driver` a labgrid driver and strategy.
"""

from .console import (GREETING, MAX_LINE, PROMPT, SESSION_WORDS, CommandError, CommandTimeout,
                      Console, ConsoleClosed, ConsoleError, ConsoleRestarted, LineRefused,
                      Transcript, check_line)
from .sessions import (DiagFrameError, DiagSession, EmapiFailed, EmapiReply, FmSession,
                       RelaySession, WifiSession, adb_sigterm, benchsim_sigterm, hdlc_decode,
                       hdlc_encode)

__all__ = [
    "GREETING", "MAX_LINE", "PROMPT", "SESSION_WORDS", "CommandError", "CommandTimeout",
    "Console", "ConsoleClosed", "ConsoleError", "ConsoleRestarted", "LineRefused", "Transcript",
    "check_line", "DiagFrameError", "DiagSession", "EmapiFailed", "EmapiReply", "FmSession",
    "RelaySession", "WifiSession", "adb_sigterm", "benchsim_sigterm", "hdlc_decode",
    "hdlc_encode",
]
