"""The installed program under a private X server, driven by real input.

Everything a road step needs: a private home with its XDG folders, Xvfb on a
display of its own with a window manager, the program started from the
installed prefix, xdotool for keys, clicks and the wheel, pictures of the
screen, and waits on conditions (never fixed sleeps)."""

import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path


class RoadFailure(AssertionError):
    pass


def wait_for(what, condition, timeout=30.0, interval=0.1):
    """Polls `condition` until it returns something true; fails after `timeout`."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise RoadFailure("timed out waiting for " + what)
        time.sleep(interval)


class Desktop:
    """Xvfb on a display found free by the server itself, with openbox."""

    def __init__(self, width=1400, height=900):
        read, write = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RoadFailure("Xvfb did not start")
        self.display = ":" + number
        env = dict(os.environ, DISPLAY=self.display)
        self.manager = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        # Openbox announces itself on the root window once it manages windows;
        # a window mapped before then stays undecorated where it was put.
        wait_for("the window manager", lambda: "window id" in (
            self.run_ok(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]) or ""), timeout=30)

    def env(self):
        return {"DISPLAY": self.display}

    def run_ok(self, args):
        done = subprocess.run(args, env=dict(os.environ, DISPLAY=self.display), capture_output=True, text=True)
        return done.stdout if done.returncode == 0 else None

    def xdotool(self, *args):
        done = subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.display),
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RoadFailure("xdotool " + " ".join(args) + ": " + done.stderr)
        return done.stdout.strip()

    def windows(self, name):
        out = self.run_ok(["xdotool", "search", "--onlyvisible", "--name", name])
        return [w for w in (out or "").split()]

    def key(self, *keys):
        self.xdotool("key", "--clearmodifiers", *keys)

    def focus(self, name):
        """Raises and focuses the visible window named `name`."""
        found = wait_for("a window named " + name, lambda: self.windows(name), 30)
        self.xdotool("windowactivate", "--sync", found[0])

    def type(self, text):
        self.xdotool("type", "--delay", "20", text)

    def click(self, x, y, button=1):
        self.xdotool("mousemove", "--sync", str(x), str(y))
        self.xdotool("click", str(button))

    def wheel(self, x, y, down=True, times=5):
        self.xdotool("mousemove", "--sync", str(x), str(y))
        self.xdotool("click", "--repeat", str(times), "--delay", "30", "5" if down else "4")

    def picture(self, path):
        path.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-display", self.display, "-window", "root", str(path)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def close(self):
        for process in (self.manager, self.server):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def differing_pixels(first, second, box):
    """How many pixels of `box` (x, y, width, height) differ between two
    pictures of the screen."""
    x, y, width, height = box
    crop = f"[{width}x{height}+{x}+{y}]"
    done = subprocess.run(["compare", "-metric", "AE", str(first) + crop, str(second) + crop, "null:"],
                          capture_output=True, text=True)
    if done.returncode > 1:
        raise RoadFailure("compare: " + done.stderr)
    return int(float(done.stderr.split()[0]))


def colour_pixels(picture, box, colour):
    """How many pixels of `box` in a picture have exactly `colour`, an
    (r, g, b) triple."""
    x, y, width, height = box
    shade = "rgb({},{},{})".format(*colour)
    done = subprocess.run(["convert", str(picture), "-crop", f"{width}x{height}+{x}+{y}", "+repage", "-fill", "black",
                           "+opaque", shade, "-fill", "white", "-opaque", shade, "-format", "%[fx:mean*w*h]", "info:"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RoadFailure("convert: " + done.stderr)
    return round(float(done.stdout))


def contains_picture(picture, source, box):
    """Whether the part `box` of `source` appears unchanged anywhere in the
    same columns of `picture` (moved up or down)."""
    x, y, width, height = box
    with tempfile.TemporaryDirectory() as scratch:
        column, part = Path(scratch) / "column.png", Path(scratch) / "part.png"
        subprocess.run(["convert", str(picture), "-crop", f"{width}x100000+{x}+0", "+repage", str(column)], check=True)
        subprocess.run(["convert", str(source), "-crop", f"{width}x{height}+{x}+{y}", "+repage", str(part)], check=True)
        done = subprocess.run(["compare", "-metric", "AE", "-dissimilarity-threshold", "1", "-subimage-search",
                               str(column), str(part), "null:"], capture_output=True, text=True)
    if "too dissimilar" in done.stderr:
        return False
    if done.returncode > 1:
        raise RoadFailure("compare: " + done.stderr)
    return float(done.stderr.split()[0]) == 0


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Hub:
    """The hub stand-in program serving model folders on 127.0.0.1; the
    requests it saw are read when it ends."""

    def __init__(self, program, repos):
        args = [str(program)]
        for repo, folder in repos.items():
            args += ["--repo", f"{repo}={folder}"]
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.url = self.process.stdout.readline().strip()
        if not self.url.startswith("http://127.0.0.1:"):
            self.process.kill()
            raise RoadFailure("the hub stand-in did not start")
        self.seen = None

    def close(self):
        """Ends the hub; returns every request line it saw."""
        if self.seen is None:
            out, _ = self.process.communicate(timeout=30)
            self.seen = out.splitlines()
        return self.seen


class Home:
    """A private home and XDG folders; the program's database inside it."""

    def __init__(self, root):
        self.root = Path(root)
        self.folders = {name: self.root / sub for name, sub in
                        [("HOME", "home"), ("XDG_CONFIG_HOME", "home/.config"), ("XDG_DATA_HOME", "home/.local/share"),
                         ("XDG_STATE_HOME", "home/.local/state"), ("XDG_CACHE_HOME", "home/.cache"),
                         ("XDG_RUNTIME_DIR", "runtime")]}
        for folder in self.folders.values():
            folder.mkdir(parents=True, exist_ok=True)
        os.chmod(self.folders["XDG_RUNTIME_DIR"], 0o700)

    def env(self):
        return {name: str(path) for name, path in self.folders.items()}

    def database(self):
        return self.folders["XDG_DATA_HOME"] / "orvane" / "orvane.sqlite"

    def query(self, sql, *args):
        if not self.database().exists():
            return []
        with sqlite3.connect(f"file:{self.database()}?mode=ro", uri=True, timeout=5) as db:
            return db.execute(sql, args).fetchall()

    def settings(self):
        path = self.folders["XDG_CONFIG_HOME"] / "orvane" / "settings.json"
        return json.loads(path.read_text()) if path.exists() else {}

    def write_settings(self, values):
        path = self.folders["XDG_CONFIG_HOME"] / "orvane" / "settings.json"
        path.parent.mkdir(parents=True, exist_ok=True)
        current = self.settings()
        current.update(values)
        path.write_text(json.dumps(current))

    def log_text(self):
        logs = self.folders["XDG_STATE_HOME"] / "orvane" / "logs"
        return "\n".join(p.read_text(errors="replace") for p in sorted(logs.glob("*.log"))) if logs.exists() else ""


class Program:
    """The installed `orvane`, its standard error kept for sanitizer reports."""

    def __init__(self, executable, desktop, home, extra_env=None, args=()):
        self.stderr_path = home.root / f"orvane-stderr-{int(time.time() * 1000)}.txt"
        env = dict(os.environ)
        for name in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(name, None)
        env.update(desktop.env())
        env.update(home.env())
        env.update({"ORVANE_SECRET_STORE": "file", "QT_QUICK_BACKEND": "software", "LANG": "C.UTF-8"})
        env.update(extra_env or {})
        self.env = env
        self.stderr = open(self.stderr_path, "w")
        self.process = subprocess.Popen([str(executable), *args], env=env, stdout=subprocess.DEVNULL,
                                        stderr=self.stderr, cwd=home.folders["HOME"])

    def alive(self):
        return self.process.poll() is None

    def wait_exit(self, timeout=60):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise RoadFailure("the program did not end in time")

    def stderr_text(self):
        self.stderr.flush()
        return self.stderr_path.read_text(errors="replace")

    def helpers(self, name="orvane-mlx"):
        """PIDs of helper processes (or other engine programs whose name
        starts with `name`) whose parent is this program."""
        found = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                stat = (entry / "stat").read_text()
                comm = stat[stat.index("(") + 1:stat.rindex(")")]
                parent = int(stat[stat.rindex(")") + 2:].split()[1])
            except (OSError, ValueError):
                continue
            if parent == self.process.pid and comm.startswith(name):
                found.append(int(entry.name))
        return found

    def helper_commands(self, name="orvane-mlx"):
        """The command lines of this program's helper processes."""
        lines = []
        for pid in self.helpers(name):
            try:
                lines.append(Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode())
            except OSError:
                pass
        return lines

    def stop(self):
        if self.alive():
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()


def sanitizer_report(text):
    """The first sanitizer report in `text`. A leak report whose every direct
    leak was suppressed (they lie in the system libraries of the suppression
    file) lists only blocks reachable from that system memory, and counts as
    none."""
    for marker in ("ERROR: AddressSanitizer", "runtime error:", "SUMMARY: UndefinedBehavior"):
        if marker in text:
            return text[text.index(marker):][:4000]
    marker = "ERROR: LeakSanitizer"
    if marker in text and "Direct leak of" in text[text.index(marker):]:
        return text[text.index(marker):][:4000]
    return None


def http_json(url, body=None, timeout=30, headers=None):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(url, data=data, headers={"Content-Type": "application/json", **(headers or {})})
    with urllib.request.urlopen(request, timeout=timeout) as reply:
        return json.loads(reply.read())


def write_gguf(path, metadata, tensors):
    """A GGUF file (version 3) of `metadata` ({key: str | int | bool}) and
    `tensors` ({name: dims}), every tensor's data zeros in 32-bit floats:
    what the program reads of a model file to list, size and load it."""
    import struct

    def text(value):
        data = value.encode()
        return struct.pack("<Q", len(data)) + data

    out = bytearray(b"GGUF" + struct.pack("<IQQ", 3, len(tensors), len(metadata)))
    for key, value in metadata.items():
        out += text(key)
        if isinstance(value, bool):
            out += struct.pack("<IB", 7, value)
        elif isinstance(value, int):
            out += struct.pack("<II", 4, value)
        else:
            out += struct.pack("<I", 8) + text(value)
    offset = 0
    sizes = []
    for name, dims in tensors.items():
        out += text(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
        out += struct.pack("<IQ", 0, offset)
        size = 4
        for d in dims:
            size *= d
        sizes.append(size)
        offset += (size + 31) // 32 * 32
    out += bytes(-len(out) % 32)
    for size in sizes:
        out += bytes((size + 31) // 32 * 32)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(bytes(out))
    return path


class ScriptedEngine:
    """The llama-server stand-in as a llama.cpp build the user installed in
    the program's engines folder, where its engine updater puts one (a
    version folder and the folder's "current" record). Its replies come from
    a script file the road writes before each request; every request it gets
    is appended to a record file."""

    BUILD = "b12451"

    def __init__(self, program, home, work):
        self.program = program
        self.engines = home.folders["XDG_DATA_HOME"] / "orvane" / "engines"
        self.script = work / "engine-script.json"
        self.record = work / "engine-record.jsonl"
        self.script.write_text("[]")
        self.record.write_text("")

    def install(self):
        """The build in place; the program looks for one at each load."""
        folder = self.engines / "llama.cpp" / self.BUILD
        folder.mkdir(parents=True, exist_ok=True)
        shutil.copy2(self.program, folder / "llama-server")
        (self.engines / "current.json").write_text(json.dumps({"llama.cpp": self.BUILD}))

    def env(self):
        """The stand-in's switches, which the program passes on to it."""
        return {"ORVANE_FAKE_ENGINE": f"script={self.script},record={self.record}"}

    def reply(self, *replies):
        """The replies of the next chat requests, first one first."""
        self.script.write_text(json.dumps(list(replies)))

    def waiting(self):
        """How many scripted replies no request has taken yet."""
        try:
            return len(json.loads(self.script.read_text() or "[]"))
        except ValueError:
            return -1

    def chat_requests(self):
        bodies = []
        for line in self.record.read_text().splitlines():
            entry = json.loads(line) if line.strip() else {}
            if entry.get("path") == "/v1/chat/completions":
                bodies.append(json.loads(entry["body"]))
        return bodies

    @staticmethod
    def calls(*calls, text=""):
        """A streamed reply making native tool calls, each (name, arguments)."""
        steps = [{"content": text}] if text else []
        for index, (name, arguments) in enumerate(calls):
            steps.append({"tool": {"index": index, "id": f"call_{index}_{name}", "name": name,
                                   "arguments": json.dumps(arguments)}})
        return {"status": 200, "steps": steps + [{"finish": "tool_calls"}, {"done": True}]}

    @staticmethod
    def text(content):
        return {"status": 200, "steps": [{"content": content}, {"finish": "stop"}, {"done": True}]}
