"""The wine session that the tests of quiz.exe run in: with WINEPREFIX set, the caller's prefix and
its running server are used as they are; otherwise a fresh prefix is made in a temporary folder,
its server started once for all runs and ended at the end."""

import os
import shutil
import subprocess
import tempfile

SERVER_TIMEOUT_SECONDS = 300


class WineSession:
    """The environment every run gets; owns a prefix and its server only when it made them."""

    def __init__(self):
        self.environment = dict(os.environ, WINEDEBUG="-all")
        self.scratch = None

    def start(self, program):
        if "WINEPREFIX" not in os.environ:
            self.make_prefix()
        # The first program of a session starts wine's background services, which keep the
        # standard streams they inherit open: given a test's pipes, the test would wait on them.
        subprocess.run(["wine", program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=self.environment,
                       timeout=SERVER_TIMEOUT_SECONDS)

    def make_prefix(self):
        self.scratch = tempfile.mkdtemp(prefix="quiz-wine-")
        self.environment["WINEPREFIX"] = os.path.join(self.scratch, "prefix")
        for command in (["wineboot", "-i"], ["wineserver", "-w"]):
            subprocess.run(command, env=self.environment, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=SERVER_TIMEOUT_SECONDS, check=True)
        # A server that stays up makes each run cost tens of milliseconds instead of seconds.
        subprocess.Popen(["wineserver", "-p"], env=self.environment,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        if self.scratch is None:
            return
        subprocess.run(["wineserver", "-k"], env=self.environment, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=SERVER_TIMEOUT_SECONDS)
        shutil.rmtree(self.scratch, ignore_errors=True)
