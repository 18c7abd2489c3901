"""The wine prefix that every test of quiz.exe runs in, and its server: made afresh and started once
before the tests (a CTest fixture's setup), ended and removed after them (its cleanup). A server
that stays up makes each run of quiz.exe cost tens of milliseconds instead of seconds.

Usage: wine_prefix.py start <prefix> <quiz.exe>
       wine_prefix.py stop <prefix>
"""

import os
import shutil
import subprocess
import sys

TIMEOUT_SECONDS = 300


def wine_environment(prefix):
    return dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")


def run_quietly(command, environment):
    # Wine's background services keep the standard streams they inherit open, so nothing that
    # starts them is given a stream that anyone waits on.
    subprocess.run(command, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=TIMEOUT_SECONDS, check=True)


def stop(prefix):
    if os.path.isdir(prefix):
        subprocess.run(["wineserver", "-k"], env=wine_environment(prefix),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=TIMEOUT_SECONDS)
    shutil.rmtree(prefix, ignore_errors=True)


def start(prefix, program):
    stop(prefix)  # what an interrupted earlier run left behind
    environment = wine_environment(prefix)
    run_quietly(["wineboot", "-i"], environment)
    run_quietly(["wineserver", "-w"], environment)
    # The server puts itself in the background and stays until it is told to end.
    run_quietly(["wineserver", "-p"], environment)
    # The first program of a session starts wine's background services.
    run_quietly(["wine", program], environment)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "start":
        start(os.path.abspath(sys.argv[2]), sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "stop":
        stop(os.path.abspath(sys.argv[2]))
    else:
        sys.exit(__doc__)
