"""A short station test plan, as a factory line runs it against a handset's console.

    pytest -n auto examples                                        # a fresh benchsim per test
    pytest -n auto examples --lg-env station/benchstation/sim.yaml  # the same through labgrid
"""


def test_modem_ready(console):
    assert console.run("waitfor modem") == []


def test_kernel_command_line(console):
    (cmdline,) = console.run("sysattr read /proc/cmdline")
    assert "console=" in cmdline


def test_modem_answers_at(console):
    with console.openmodem() as modem:
        assert modem.command("AT") == ["OK"]
    assert console.run("waitfor modem") == []


def test_wifi_channel(console, sigterm):
    # No EMAPI request ends the Wi-Fi server: SIGTERM to the service does, and it greets again.
    with console.wifitest(stop=sigterm) as wifi:
        assert wifi.request("emapiInit").ok
        assert wifi.request("emapiChannel 6").ok
        assert not wifi.request("emapiChannel 0").ok
    assert console.run("waitfor modem") == []
