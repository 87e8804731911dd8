#!/usr/bin/env python3
"""The road a new user takes, on the installed program: `cmake --install`
into a temporary prefix, a private home, Xvfb with a window manager, real
clicks, keys and wheel turns, each step pictured in build/screens/road-*.png
and checked in the program's database and log.

usage: road_suite.py BUILD_FOLDER TINYMODEL_PROGRAM SCREENS_FOLDER"""

import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from roadlib import Desktop, Home, Program, RoadFailure, sanitizer_report, wait_for  # noqa: E402

# Places on the 1400x900 screen, as openbox places the main window there
# (measured from the pictures this suite writes).
GET_STARTED = (916, 633)
CONTINUE = (925, 637)
POWER_USER = (844, 551)
SKIP_ACCESS = (930, 623)
CONTINUE_TO_MODELS = (888, 597)
SKIP_AGENTS = (786, 805)
MODEL_MENU = (240, 138)
FIRST_LIBRARY_MODEL = (222, 193)
LOAD_MODEL = (946, 760)
NEW_CHAT = (245, 212)
TRANSCRIPT = (680, 450)


class Road:
    def __init__(self, build, tinymodel, screens):
        self.build = Path(build)
        self.tinymodel = Path(tinymodel)
        self.screens = Path(screens)
        self.work = Path(tempfile.mkdtemp(prefix="orvane-road-"))
        self.prefix = self.work / "prefix"
        self.home = Home(self.work / "user")
        self.desktop = None
        self.program = None
        self.step = 0

    def picture(self, name):
        self.step += 1
        path = self.screens / f"road-{self.step:02d}-{name}.png"
        self.desktop.picture(path)
        print("picture", path, flush=True)

    def click(self, where, then=None):
        self.desktop.click(*where)
        if then:
            wait_for(then[0], then[1], timeout=30)

    def install(self):
        subprocess.run(["cmake", "--install", str(self.build), "--prefix", str(self.prefix)], check=True,
                       stdout=subprocess.DEVNULL)
        helpers = list((self.prefix / "share/orvane/helpers/mlx").glob("*/orvane-mlx-helper"))
        if len(helpers) != 1:
            raise RoadFailure("the install holds no helper where the program looks: " + str(helpers))
        self.model = self.work / "models" / "tiny-qwen"
        subprocess.run([str(self.tinymodel), "--out", str(self.model), "--family", "qwen2"], check=True,
                       stdout=subprocess.DEVNULL)

    def start(self):
        self.program = Program(self.prefix / "bin" / "orvane", self.desktop, self.home,
                               {"ASAN_OPTIONS": "detect_leaks=1:abort_on_error=0:exitcode=23",
                                "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1"})
        wait_for("the main window", lambda: self.desktop.windows("Orvane") or self.desktop.windows("Models"), 90)

    def settled(self, seconds=1.0):
        # The window draws after its state changes; a picture waits a moment
        # of quiet (an animation's end), not for a condition of the model.
        time.sleep(seconds)

    def first_run(self):
        self.start()
        self.settled(2)
        self.picture("welcome")
        log = self.home.log_text()
        if "Engine mlx" not in log or str(self.prefix) not in log:
            raise RoadFailure("the start did not log the helper it found:\n" + log)
        for where, name in [(GET_STARTED, "computer"), (CONTINUE, "mode"), (POWER_USER, "access"),
                            (SKIP_ACCESS, "import")]:
            self.click(where)
            self.settled()
            self.picture(name)
        self.click(CONTINUE_TO_MODELS)
        self.settled(2)
        self.picture("agents")
        self.click(SKIP_AGENTS)
        self.settled(2)
        self.picture("models-catalogue")

        # The tiny model through Open Model… (Ctrl+O): its folder's config.json.
        self.desktop.key("ctrl+o")
        self.settled()
        self.picture("open-model-dialog")
        self.desktop.key("ctrl+l")
        self.desktop.type(str(self.model / "config.json"))
        self.desktop.key("Return")
        wait_for("the model in the library",
                 lambda: self.home.query("select id from local_model where root_path = ?", str(self.model)), 30)
        self.click(MODEL_MENU)
        self.settled()
        self.picture("model-menu")
        self.click(FIRST_LIBRARY_MODEL)
        self.settled(2)
        self.picture("load-sheet")
        self.click(LOAD_MODEL)
        wait_for("the helper to serve the model", lambda: self.program.helpers(), 60)
        self.settled(3)
        self.picture("model-loaded")

        self.click(NEW_CHAT)
        self.settled()
        self.desktop.type("Hello there, tell me a long story")
        self.desktop.key("Return")
        stored = wait_for("the reply stored", lambda: self.home.query(
            "select content from message where role = 'assistant' and length(content) > 0"), 60)
        self.settled(2)
        self.picture("reply")
        print("stored reply of", len(stored[0][0]), "characters", flush=True)
        self.desktop.wheel(*TRANSCRIPT, down=False, times=5)
        self.settled()
        self.picture("transcript-wheel")

    def quit_with_ctrl_q(self):
        helpers = self.program.helpers()
        self.desktop.key("ctrl+q")
        status = self.program.wait_exit(60)
        self.check_ended(status, helpers, "Ctrl+Q")

    def quit_with_sigterm(self):
        self.start()
        self.settled(2)
        self.picture("second-start")
        helpers = self.program.helpers()
        self.program.process.send_signal(signal.SIGTERM)
        status = self.program.wait_exit(60)
        self.check_ended(status, helpers, "SIGTERM")

    def check_ended(self, status, helpers, how):
        report = sanitizer_report(self.program.stderr_text())
        if report:
            raise RoadFailure(f"after {how}: a sanitizer report:\n{report}")
        if status != 0:
            raise RoadFailure(f"after {how}: exit status {status}")
        left = [pid for pid in helpers if Path(f"/proc/{pid}").exists()]
        if left:
            raise RoadFailure(f"after {how}: helper processes left: {left}")

    def run(self):
        self.install()
        self.desktop = Desktop()
        try:
            self.first_run()
            self.quit_with_ctrl_q()
            self.quit_with_sigterm()
        finally:
            if self.program:
                self.program.stop()
            self.desktop.close()
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    try:
        Road(*sys.argv[1:]).run()
    except RoadFailure as failure:
        print("road: FAILED:", failure, flush=True)
        return 1
    print("road: every step passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
