"""A reset gives what a fresh start gives, whatever ran before it."""

import time

import pytest

from vornsim import CommandClient, Simulator

WORDS = ["C00000101", "C01000001", "C00001010", "C", "C00100110"]


def compared_run(sim):
    """A run whose every draw is fixed by the seed: motion only on step,
    simulated errors at rate 3, "C" replies 1 ms late. Its replies, final
    state and history (without the times)."""
    ctl = sim.control
    ctl.freeze()
    ctl.time(0.01)
    ctl.set("error_rate", 3)
    replies = []
    with CommandClient(sim.port) as command:
        for word in WORDS:
            for _ in range(4):
                ctl.step(3)
                replies.append(command.request(word))
        replies.append(command.version())
    history = [{key: value for key, value in entry.items() if key != "t"} for entry in ctl.history(1000)]
    return replies, ctl.get(), history


def moves(sim):
    with CommandClient(sim.port) as command:
        command.request("C00000101")
        time.sleep(0.3)
        command.request("C00001010")


def faults(sim):
    for fault in ("error", "silence", "delay 100", "garble", "drop"):
        sim.control("fault " + fault)
    with CommandClient(sim.port) as command:
        command.request("C")


def time_scale(sim):
    sim.control.time(0.05)
    sim.control.set("prism_plus", 1)
    time.sleep(0.2)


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
    for dirty in (moves, simulated_errors, faults, time_scale, frozen):
        dirty(sim)


@pytest.fixture(scope="module")
def fresh_run():
    """The compared run on a freshly started process with seed 42."""
    with Simulator(seed=42) as sim:
        return compared_run(sim)


def test_the_compared_run_draws(fresh_run):
    replies, state, _ = fresh_run
    assert "asdf !!" in replies and any(reply.endswith(" !!") and reply != "asdf !!" for reply in replies)
    assert state["decker"] > 0 and state["prism"] > 0


@pytest.mark.parametrize("dirty, start_seed, reset", [
    (moves, 42, "reset"),
    (faults, 42, "reset"),
    (time_scale, 42, "reset 42"),
    (simulated_errors, 42, "reset"),
    (frozen, 42, "reset"),
    (everything, 7, "reset 42"),  # another start seed: reset with the seed
    (everything, None, "reset 42"),  # seeded from the clock at start
], ids=["moves", "faults", "time-scale", "simulated-errors", "frozen", "all-from-seed-7", "all-from-clock"])
def test_a_run_after_reset_is_the_run_of_a_fresh_start(fresh_run, dirty, start_seed, reset):
    with Simulator(seed=start_seed) as sim:
        dirty(sim)
        sim.control(reset)
        assert compared_run(sim) == fresh_run


def test_a_plain_reset_goes_back_to_the_seed_from_the_clock():
    with Simulator(seed=None) as sim:
        first = compared_run(sim)
        everything(sim)
        sim.control("reset 42")
        everything(sim)
        sim.control("reset")
        assert compared_run(sim) == first
