"""`make` stops at once when PYTHON= names a missing interpreter, one of another version,
or another one than an existing environment was made with."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
pytestmark = pytest.mark.skipif(shutil.which("make") is None, reason="needs make")


def make(*args, python=None):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHON", "MAKEFLAGS", "MFLAGS")}
    if python is not None:
        args += (f"PYTHON={python}",)
    return subprocess.run(["make", "-s", "-C", str(ROOT), *args], env=env, capture_output=True, text=True,
                          timeout=120)


def fake_venv(tmp_path, executable):
    venv = tmp_path / "venv"
    venv.mkdir()
    (venv / "pyvenv.cfg").write_text(f"home = {Path(executable).parent}\nexecutable = {executable}\n")
    return venv


@pytest.mark.parametrize("python", ["/nonexistent/python3.11", sys.executable + "-missing", "/bin/false"])
def test_a_missing_or_wrong_interpreter_stops_the_set_up(tmp_path, python):
    venv = tmp_path / "venv"
    for target in ("build", "native-test"):
        run = make(target, f"VENV={venv}", python=python)
        assert run.returncode != 0
        assert "needs CPython 3.11" in run.stderr and python in run.stderr
        assert not venv.exists()  # stopped before anything was made
    # Also when the environment exists already: it is not reused with another interpreter.
    venv = fake_venv(tmp_path, os.path.realpath(sys._base_executable))
    run = make("build", f"VENV={venv}", python=python)
    assert run.returncode != 0 and "needs CPython 3.11" in run.stderr


def test_an_environment_made_with_another_interpreter_is_not_reused(tmp_path):
    venv = fake_venv(tmp_path, "/opt/elsewhere/bin/python3.11")
    run = make("python-check", f"VENV={venv}", python=sys.executable)
    assert run.returncode != 0
    assert "/opt/elsewhere/bin/python3.11" in run.stderr and "make clean" in run.stderr
    # The interpreter it was made with passes, however it is named.
    (tmp_path / "same").mkdir()
    ours = fake_venv(tmp_path / "same", os.path.realpath(sys._base_executable))
    assert make("python-check", f"VENV={ours}", python=sys.executable).returncode == 0
    # Without PYTHON= an existing environment is used as it is.
    assert make("python-check", f"VENV={venv}").returncode == 0
