"""Runs of the simulator shared by the reset tests and the plugin's: one
whose every draw is fixed by the seed, and ones that leave it dirty."""

import time

from vornsim import CommandClient, Simulator

WORDS = ["C00000101", "C01000001", "C00001010", "C", "C00100110"]


def compared_run(sim):
    """A run whose every draw is fixed by the seed: motion only on step,
    simulated errors at rate 3, garbles by chance, "C" replies 1 ms late.
    Its replies, final state and history (without the times)."""
    ctl = sim.control
    ctl.freeze()
    ctl.time(0.01)
    ctl.set("error_rate", 3)
    # Faults by chance draw from the seed too.
    ctl.fault("garble", chance=0.3)
    replies = []
    with CommandClient(sim.port) as command:
        for word in WORDS:
            for _ in range(4):
                ctl.step(3)
                replies.append(command.request(word))
        replies.append(command.version())
    history = [{key: value for key, value in entry.items() if key != "t"} for entry in ctl.history(1000)]
    return replies, ctl.get(), history


def fresh_run(seed):
    """The compared run on a freshly started process with that seed."""
    with Simulator(seed=seed) as sim:
        return compared_run(sim)


def moves(sim):
    """Both axes set moving up, and turned round once both are under way, on
    a clock ten times the pace (the pass running as it is set still takes
    the time it had). Frozen, nothing moves: they are turned round at once."""
    ctl = sim.control
    ctl.time(0.1)
    with CommandClient(sim.port) as command:
        command.request("C00000101")
        before = ctl.get()
        end = time.monotonic() + 2
        while not before["frozen"] and time.monotonic() < end:
            now = ctl.get()
            if min(now["decker"] - before["decker"], now["prism"] - before["prism"]) >= 5:
                break
            time.sleep(0.005)
        command.request("C00001010")


def faults(sim):
    """Faults that draw, fire and wait; the unit left dark for a minute. The
    "C" replies come on a quick clock: their own 100 ms are not the point."""
    sim.control.time(0.01)
    for fault in ("delay 0 jitter 5 chance 0.5", "delay 0 jitter 5 times 3", "error", "silence", "delay 100", "garble",
                  "split 2 0 always", "drop"):
        sim.control("fault " + fault)
    with CommandClient(sim.port) as command:
        for _ in range(4):
            command.request("C")
    sim.control.power_off(60000)


def time_scale(sim):
    sim.control.time(0.05)
    sim.control.set("prism_plus", 1)
    time.sleep(0.05)


def simulated_errors(sim):
    sim.control.time(0.01)
    sim.control.set("error_rate", 7)
    with CommandClient(sim.port) as command:
        for _ in range(20):
            command.request("C01000001")


def frozen(sim):
    ctl = sim.control
    ctl.freeze()
    for name, value in (("decker", 500), ("prism", 3), ("shutter_open", 1), ("lamp_neon", 1),
                        ("decker_minus", 1), ("prism_plus", 1)):
        ctl.set(name, value)
    ctl.step(50)


def everything(sim):
    # The quick clock of the simulated errors first: the motion then needs
    # no pass at the normal pace to get under way.
    for dirty in (simulated_errors, moves, faults, time_scale, frozen):
        dirty(sim)
