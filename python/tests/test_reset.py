"""A reset gives what a fresh start gives, whatever ran before it."""

import pytest

import runs
from runs import compared_run, everything, faults, frozen, moves, simulated_errors, time_scale
from vornsim import Simulator


@pytest.fixture(scope="module")
def fresh_run():
    """The compared run on a freshly started process with seed 42."""
    return runs.fresh_run(42)


def test_the_compared_run_draws(fresh_run):
    replies, state, history = fresh_run
    assert "asdf !!" in replies and any(reply.endswith(" !!") and reply != "asdf !!" for reply in replies)
    assert state["decker"] > 0 and state["prism"] > 0
    garbled = sum(entry.get("fault") == "garble" for entry in history)
    assert 0 < garbled < len(replies) // 2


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


def test_a_plain_reset_after_a_reset_with_a_seed_goes_back_to_the_start_seed(fresh_run):
    with Simulator(seed=42) as sim:
        sim.reset(7)
        assert sim.seed == 7
        assert compared_run(sim) == runs.fresh_run(7)
        sim.reset()
        assert sim.seed == 42
        assert compared_run(sim) == fresh_run
