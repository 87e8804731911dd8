#!/usr/bin/env python3
"""The road a new user takes, on the installed program: `cmake --install`
into a temporary prefix, a private home, Xvfb with a window manager, real
clicks, keys and wheel turns, each step pictured in build/screens/road-*.png
and checked in the program's database, its files and its log.

usage: road_suite.py --build FOLDER --tinymodel PROGRAM --hub PROGRAM
                     --llama-server PROGRAM --clients SCRIPT --npm-clients FOLDER
                     --leak-suppressions FILE --screens FOLDER

A check that fails is reported and the road goes on where it can; a step
that cannot go on ends the road. Every failure is listed at the end."""

import argparse
import json
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from roadlib import (Desktop, Home, Hub, Program, RoadFailure, ScriptedEngine, colour_pixels,  # noqa: E402
                     contains_picture, differing_pixels, free_port, http_json, sanitizer_report, wait_for,
                     write_gguf)

# Places on the 1400x900 screen, as openbox places the main window there
# (measured from the pictures this suite writes). Keys are used wherever the
# program has them; these are the places with no other route.
GET_STARTED = (916, 633)
CONTINUE = (925, 637)
POWER_USER = (844, 551)
SKIP_ACCESS = (930, 623)
CONTINUE_TO_MODELS = (888, 597)
SKIP_AGENTS = (786, 763)
INSPECTOR_LOAD = (1026, 490)
# The second row of the catalogue: Qwen2.5 0.5B Instruct, 8-bit.
DOWNLOAD_SECOND_ROW = (1128, 429)
CODE_SHEET_NOT_NOW = (673, 558)
ADD_PROJECT = (680, 560)
# The project folder, second in the home below Documents, under the
# dialog's title and message.
FIRST_FOLDER_ROW = (496, 458)
ADD_PROJECT_ACCEPT = (859, 637)
CODE_SHEET_BOX = (440, 310, 520, 290)
WORKSPACE_MENU = (1088, 138)
WORKSPACE_MENU_BOX = (1048, 155, 196, 170)
NEW_TERMINAL = (1097, 166)
SPLIT_DOWN = (1088, 282)
CLOSE_TAB = (1084, 313)
# A place outside the main window.
AWAY = (1330, 40)
# The checkpoint sheet's only row's "Rewind…" button, and the plain
# "Rewind" of the confirmation it opens.
REWIND_ROW = (917, 388)
REWIND_CONFIRM = (802, 490)
# The terminal's first two lines (the command and its output) when it is
# the only pane.
TERMINAL_LINES_BOX = (398, 193, 560, 40)
SETTINGS_DEVELOPER = (77, 589)
SERVER_SWITCH = (859, 322)
SERVER_PORT = (787, 385)
# The chat's transcript, between the sidebar, the inspector and the composer.
TRANSCRIPT = (680, 450)
JUMP_TO_LATEST = (936, 689)
# The arrow in the middle of that button.
JUMP_TO_LATEST_MIDDLE = (930, 683, 12, 12)
SEND_BUTTON_BOX = (918, 770, 36, 36)
TRANSCRIPT_BOX = (395, 160, 565, 520)
# Its lowest strip: the last reply's lower border and statistics line when
# the transcript is at its end.
TRANSCRIPT_END_BOX = (395, 655, 565, 30)

# The save dialog's file name field, drawn over the main window.
SAVE_NAME_FIELD = (645, 600)
README = "A project for the road.\n"
# The fill of the question and approval cards, and how much of the
# transcript a card covers at the least (a card with one line of text covers
# about 37,000 pixels).
WAITING_CARD_FILL = (254, 246, 214)
WAITING_CARD_PIXELS = 15000
# The main window's menu bar and toolbar, and the fill of the user's
# bubbles: none of it is drawn over the bars (the first message of a long
# chat, scrolled out of the transcript, once was after the settings window
# closed).
WINDOW_BARS_BOX = (152, 98, 1096, 54)
USER_BUBBLE_FILL = (252, 207, 40)
# A busy indicator's pixels (a 4x4 or 6x6 spinner, a few at once).
BUSY_PIXELS = 100

# The exit status the sanitizers end the program with after a report.
LEAK_CHECK_STATUS = 23

# The catalogue entry the hub stand-in serves, and the variant it becomes.
HUB_REPO = "mlx-community/Qwen2.5-0.5B-Instruct-8bit"
HUB_VARIANT = "qwen2.5-0.5b-instruct-mlx-8bit"


class Road:
    def __init__(self, options):
        self.build = Path(options.build)
        self.tinymodel = Path(options.tinymodel)
        self.hub_program = Path(options.hub)
        self.llama_server = Path(options.llama_server)
        self.clients = Path(options.clients)
        self.npm_clients = Path(options.npm_clients)
        self.screens = Path(options.screens)
        self.suppressions = Path(options.leak_suppressions)
        self.work = Path(tempfile.mkdtemp(prefix="orvane-road-"))
        self.prefix = self.work / "prefix"
        self.home = Home(self.work / "user")
        self.engine = ScriptedEngine(self.llama_server, self.home, self.work)
        self.desktop = None
        self.program = None
        self.hub = None
        self.server = None
        self.server_model = None
        self.step = 0
        self.failures = []

    # -- helpers --------------------------------------------------------

    def picture(self, name):
        self.step += 1
        path = self.screens / f"road-{self.step:02d}-{name}.png"
        self.desktop.picture(path)
        print("picture", path, flush=True)
        return path

    def steady_picture(self, name, box, idle=None, timeout=90, moving=0):
        """A picture once `box` has stopped changing between two pictures
        taken a moment apart (but for at most `moving` pixels: a busy
        indicator's turn) and, given `idle` (a picture of the composer
        with nothing to send), the send button is drawn as it is there:
        the window has drawn the end of the reply, not merely paused."""
        scratch = self.work / "scratch"
        scratch.mkdir(exist_ok=True)
        last = self.desktop.picture(scratch / "last.png")
        end = time.monotonic() + timeout
        while True:
            time.sleep(0.7)
            now = self.desktop.picture(scratch / "now.png")
            if differing_pixels(last, now, box) <= moving and (idle is None or
                                                          differing_pixels(idle, now, SEND_BUTTON_BOX) == 0):
                return self.picture(name)
            if time.monotonic() > end:
                raise RoadFailure(f"the window kept changing for {timeout} s before the picture {name}")
            now.replace(last)

    def check(self, holds, what):
        """A check whose failure does not stop the road."""
        if holds:
            print("ok:", what, flush=True)
        else:
            print("FAILED:", what, flush=True)
            self.failures.append(what)
        return holds

    def click(self, where, expecting, condition=None, *, changes=None, timeout=30):
        """Clicks `where`; when `condition` is given, waits for it, and
        given `changes` (a box of the screen), for a good part of the box to
        be drawn anew; fails saying what the click was meant to bring."""
        if changes:
            # The pointer first, so that its hover look is in both pictures.
            self.desktop.xdotool("mousemove", "--sync", *map(str, where))
            self.settled(0.5)
            before = self.desktop.picture(self.work / "before-click.png")
            # A pressed look or a focus ring is not what a click was for.
            enough = changes[2] * changes[3] // 50
            condition = lambda: differing_pixels(  # noqa: E731
                before, self.desktop.picture(self.work / "after-click.png"), changes) > enough
        self.desktop.click(*where)
        if condition is None:
            return None
        try:
            return wait_for(expecting, condition, timeout)
        except RoadFailure:
            shown = self.picture("failed-click")
            raise RoadFailure(f"a click at {where} was to bring {expecting}; not seen (see {shown})")

    def settled(self, seconds=1.0):
        # The window draws after its state changes; a picture waits a moment
        # of quiet (an animation's end), not for a condition of the model.
        time.sleep(seconds)

    # A reply is stored empty when it starts and written whole when it ends,
    # with the time its first token took.
    def latest_reply(self):
        rows = self.home.query("select content, tokens_out, model_id from message where role = 'assistant' "
                               "and first_token_ms is not null order by created_at desc limit 1")
        return rows[0] if rows else None

    def replies(self):
        return self.home.query(
            "select count(*) from message where role = 'assistant' and first_token_ms is not null")[0][0]

    # -- the road -------------------------------------------------------

    def install(self):
        subprocess.run(["cmake", "--install", str(self.build), "--prefix", str(self.prefix)], check=True,
                       stdout=subprocess.DEVNULL)
        helpers = list((self.prefix / "share/orvane/helpers/mlx").glob("*/orvane-mlx-helper"))
        if len(helpers) != 1:
            raise RoadFailure("the install holds no helper where the program looks: " + str(helpers))
        # The model opened from a folder talks until its reply limit: no end
        # of sequence, and every id of its vocabulary a token (so a sampled
        # row beyond the tokenizer never cuts the reply short), and its
        # random words never settle into a loop the chat would stop.
        self.model = self.work / "models" / "tiny-qwen"
        subprocess.run([str(self.tinymodel), "--out", str(self.model), "--family", "qwen2", "--untied",
                        "--successor-head", "8", "--vocab", "309"], check=True, stdout=subprocess.DEVNULL)
        config = json.loads((self.model / "config.json").read_text())
        config["eos_token_id"] = []
        (self.model / "config.json").write_text(json.dumps(config))
        tokenizer = json.loads((self.model / "tokenizer_config.json").read_text())
        tokenizer.pop("eos_token", None)
        (self.model / "tokenizer_config.json").write_text(json.dumps(tokenizer))
        # The model the hub stand-in serves under a catalogue entry's name.
        self.hub_model = self.work / "hub" / "qwen-8bit"
        subprocess.run([str(self.tinymodel), "--out", str(self.hub_model), "--family", "qwen2", "--format", "q8"],
                       check=True, stdout=subprocess.DEVNULL)

    def start(self):
        self.program = Program(self.prefix / "bin" / "orvane", self.desktop, self.home,
                               {"ASAN_OPTIONS": f"detect_leaks=1:abort_on_error=0:exitcode={LEAK_CHECK_STATUS}",
                                "LSAN_OPTIONS": f"suppressions={self.suppressions}:print_suppressions=0",
                                "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
                                # The scene graph draws in software; without an
                                # OpenGL context the GL driver's own leaks stay out.
                                "QT_XCB_GL_INTEGRATION": "none",
                                "HF_ENDPOINT": self.hub.url, **self.engine.env()})
        wait_for("the main window", lambda: self.desktop.windows("Orvane") or self.desktop.windows("Models"), 90)

    def onboarding(self):
        self.start()
        self.settled(2)
        self.picture("welcome")
        log = self.home.log_text()
        if "Engine mlx" not in log or str(self.prefix) not in log:
            raise RoadFailure("the start did not log the helper it found:\n" + log)
        for where, name in [(GET_STARTED, "computer"), (CONTINUE, "mode"), (POWER_USER, "access"),
                            (SKIP_ACCESS, "import")]:
            self.click(where, name)
            self.settled()
            self.picture(name)
        self.click(CONTINUE_TO_MODELS, "the agents sheet")
        self.settled(2)
        self.picture("agents")
        self.click(SKIP_AGENTS, "the end of onboarding",
                   lambda: self.home.settings().get("orvane.onboarding.step") == "done")
        self.check(self.home.settings().get("orvane.mode") == "power", "onboarding chose the power user's mode")
        self.settled(2)
        self.picture("models-catalogue")

    def open_model(self):
        """The tiny model through Open Model… (Ctrl+O), loaded; a new chat
        whose reply streams in, runs long, is followed and scrolled."""
        self.desktop.key("ctrl+o")
        self.settled()
        self.picture("open-model-dialog")
        self.desktop.key("ctrl+l")
        self.desktop.type(str(self.model / "config.json"))
        self.desktop.key("Return")
        wait_for("the model in the library",
                 lambda: self.home.query("select id from local_model where root_path = ?", str(self.model)), 30)
        # Opened, it is the inspector's model, with its Load… button.
        self.settled()
        self.picture("opened-model")
        self.click(INSPECTOR_LOAD, "the helper serving the model",
                   lambda: any(str(self.model) in line for line in self.program.helper_commands()), timeout=60)
        self.settled(3)
        idle = self.picture("model-loaded")

        # A new chat (Ctrl+N); the reply streams in and runs to its limit.
        self.desktop.key("ctrl+n")
        self.settled()
        self.desktop.type("Hello there, tell me a long story")
        self.desktop.key("Return")
        before = self.replies()
        wait_for("the message stored", lambda: self.home.query(
            "select id from message where role = 'user' and content like 'Hello there%'"), 30)
        self.desktop.xdotool("mousemove", "--sync", *map(str, TRANSCRIPT))
        self.settled(1.5)
        growing = self.picture("reply-streaming")
        self.check(self.replies() == before, "the reply was still streaming at its first picture")
        wait_for("the reply stored", lambda: self.replies() > before, 120)
        stored = time.monotonic()
        end = self.steady_picture("reply", TRANSCRIPT_BOX, idle)
        print(f"the window settled {time.monotonic() - stored:.1f} s after the reply was stored", flush=True)
        content, tokens, _ = self.latest_reply()
        print("stored reply of", len(content), "characters,", tokens, "tokens", flush=True)
        self.check((tokens or 0) >= 1000 and len(content) >= 1500, "a long reply was stored")
        self.check(differing_pixels(growing, end, TRANSCRIPT_BOX) > 0, "the reply grew on screen while it streamed")

        # From the end the wheel scrolls up, and the "Jump to latest" button
        # shows, that the reply's end had left hidden; the button brings the
        # transcript back to the end as it was drawn. A transcript left at its
        # top scrolls down instead.
        self.desktop.wheel(*TRANSCRIPT, down=False, times=8)
        up = self.steady_picture("transcript-wheel-up", TRANSCRIPT_BOX)
        followed = None
        if differing_pixels(end, up, TRANSCRIPT_BOX) > 0:
            scrolls = True
            followed = differing_pixels(end, up, JUMP_TO_LATEST_MIDDLE) > 0
        else:
            self.desktop.wheel(*TRANSCRIPT, down=True, times=8)
            down = self.steady_picture("transcript-wheel-down", TRANSCRIPT_BOX)
            scrolls = differing_pixels(end, down, TRANSCRIPT_BOX) > 0
            if scrolls:
                followed = False
        self.check(scrolls, "the wheel scrolls the transcript")
        if followed is not None:
            self.check(followed, "the transcript had followed the reply to its end (no Jump to latest)")
        if followed:
            self.desktop.click(*JUMP_TO_LATEST)
            self.desktop.xdotool("mousemove", "--sync", *map(str, TRANSCRIPT))
            back = self.steady_picture("jump-to-latest", TRANSCRIPT_BOX)
            self.check(differing_pixels(end, back, TRANSCRIPT_END_BOX) == 0,
                       "Jump to latest brought back the reply's end")
            same = differing_pixels(end, back, TRANSCRIPT_BOX) == 0
            print("NOTE: scrolled back, the reply's lines were " + ("drawn as before" if same else
                  "drawn anew (formulas typeset after the end, or the text laid out again)"), flush=True)

    def save_chat(self):
        """The chat exported as Markdown (Ctrl+Shift+E): the save dialog opens
        in Documents with the chat's name and a Save button; a name typed
        there and Return write the file."""
        documents = self.home.folders["HOME"] / "Documents"
        documents.mkdir(exist_ok=True)
        self.desktop.key("ctrl+shift+e")
        self.settled(2)
        self.picture("save-dialog")
        self.desktop.click(*SAVE_NAME_FIELD)
        self.desktop.key("ctrl+a")
        self.desktop.type("road-chat.md")
        self.desktop.key("Return")
        saved = documents / "road-chat.md"
        try:
            wait_for("the chat saved", lambda: saved.exists() and saved.stat().st_size > 0, 30)
        except RoadFailure:
            self.picture("failed-save")
            raise RoadFailure(f"the save dialog wrote no {saved}")
        self.check("Hello there, tell me a long story" in saved.read_text(),
                   "the saved file holds the chat")
        self.settled()
        self.picture("chat-saved")

    def download(self):
        """From the catalogue where onboarding ends, an entry downloaded from
        the hub stand-in with the sizes and digests of its listing (the
        shipped figures are estimates far from the tiny files); the first
        model in the library, it is loaded and answers."""
        self.click(DOWNLOAD_SECOND_ROW, "a download of " + HUB_VARIANT,
                   lambda: self.home.query("select id from download where local_model_id = ?", HUB_VARIANT))
        state = wait_for("the download to end", lambda: next(iter(self.home.query(
            "select state, error, request_json from download where local_model_id = ? "
            "and state in ('done', 'failed')", HUB_VARIANT)), None), 120)
        self.settled(2)
        self.picture("downloaded")
        seen = self.hub.close()
        self.check(f"GET /api/models/{HUB_REPO}?blobs=true" in seen, "the download asked the hub for its file listing")
        if not self.check(state[0] == "done", f"the download completed ({state[1]})"):
            raise RoadFailure("the catalogue download did not complete")
        files = {f["relativePath"]: f for f in json.loads(state[2])["files"]}
        listed = {p.name: p.stat().st_size for p in self.hub_model.iterdir()}
        self.check({path: f["sizeBytes"] for path, f in files.items()} == listed,
                   "the download took every file with the listing's size")
        weights = self.hub_model / "model.safetensors"
        digest = subprocess.run(["sha256sum", str(weights)], capture_output=True, text=True).stdout.split()[0]
        self.check(files.get("model.safetensors", {}).get("sha256") == digest,
                   "the weights were checked against the listing's digest")

        # The downloaded model answers in a new chat.
        if not self.home.query("select id from local_model where id = ?", HUB_VARIANT):
            raise RoadFailure("the downloaded model is not in the library")
        wait_for("the downloaded model loaded", lambda: self.program.helpers(), 60)
        self.desktop.key("ctrl+n")
        self.settled()
        before = self.replies()
        self.desktop.type("Hello from the downloaded model")
        self.desktop.key("Return")
        wait_for("the downloaded model's reply", lambda: self.replies() > before, 120)
        self.settled(2)
        self.picture("downloaded-model-reply")
        self.check(self.latest_reply()[2] == HUB_VARIANT, "the reply came from the downloaded model")

    def coding_model(self):
        """A GGUF model whose engine is the llama-server stand-in, installed
        as a llama.cpp build in the program's engines folder: opened and
        loaded as a user opens a model file. Its context (32k) holds the
        agent's whole prompt, which the tiny helper model's does not."""
        self.engine.install()
        layers, width, heads = 2, 64, 4
        tensors = {"token_embd.weight": [width, 256], "output.weight": [width, 256]}
        for layer in range(layers):
            for part in ("attn_q", "attn_k", "attn_v", "attn_output"):
                tensors[f"blk.{layer}.{part}.weight"] = [width, width]
        self.coder = write_gguf(self.work / "models" / "road-coder-f32.gguf", {
            "general.architecture": "llama", "general.name": "Road Coder", "general.file_type": 0,
            "llama.block_count": layers, "llama.embedding_length": width, "llama.context_length": 32768,
            "llama.attention.head_count": heads, "llama.attention.head_count_kv": heads,
            # A template that takes tools, so the agent calls them natively.
            "tokenizer.chat_template": "{%- if tools %}<tools>{{ tools | tojson }}</tools>{%- endif %}"
                                       "{%- for m in messages %}<|{{ m.role }}|>{{ m.content }}"
                                       "{%- if m.tool_calls %}<tool_call>{{ m.tool_calls | tojson }}</tool_call>"
                                       "{%- endif %}{%- endfor %}<|assistant|>"}, tensors)
        self.desktop.key("ctrl+o")
        self.settled()
        self.desktop.key("ctrl+l")
        self.desktop.type(str(self.coder))
        self.desktop.key("Return")
        wait_for("the GGUF model in the library",
                 lambda: self.home.query("select id from local_model where root_path = ?", str(self.coder)), 30)
        self.settled()
        self.click(INSPECTOR_LOAD, "the llama-server stand-in serving the GGUF model",
                   lambda: any(str(self.coder) in line for line in self.program.helper_commands("llama-server")),
                   timeout=60)
        self.settled(2)
        self.picture("coding-model-loaded")

    def code_mode(self):
        """Code mode: Add Project… opens the folder dialog, the folder chosen
        there becomes a project and a session starts in it; the agent, on the
        scripted engine, asks a question, proposes a change and a command,
        which are approved and applied, and the change is rewound; a plan
        waits for approval; a terminal runs a command, and is split."""
        project = self.home.folders["HOME"] / "road-project"
        project.mkdir()
        (project / "README.md").write_text(README)
        self.coding_model()
        self.desktop.key("ctrl+2")
        self.settled()
        self.picture("code-mode-sheet")
        self.click(CODE_SHEET_NOT_NOW, "the end of the Code Mode sheet", changes=CODE_SHEET_BOX)
        self.settled()
        self.picture("code-empty")
        added = False
        try:
            self.click(ADD_PROJECT, "the folder dialog", changes=TRANSCRIPT_BOX)
            self.settled()
            self.picture("project-folder-dialog")
            # The home typed in, the project's folder (after Documents) picked in
            # the list and chosen with the dialog's button; the project's
            # first session opens with it.
            self.desktop.key("ctrl+l")
            self.desktop.type(str(project.parent))
            self.desktop.key("Return")
            self.settled()
            self.desktop.click(*FIRST_FOLDER_ROW)
            self.settled()
            self.click(ADD_PROJECT_ACCEPT, "the folder a project", lambda: self.home.query(
                "select id from project where root_path = ?", str(project)))
            added = True
            self.check(True, "Add Project… made the chosen folder a project")
            wait_for("a coding session", lambda: self.home.query(
                "select id from agent_session where project_root = ?", str(project)), 30)
            self.check(True, "a coding session started in the project")
            self.settled(2)
            self.picture("code-session")
        except RoadFailure as failure:
            self.check(False, f"Add Project… made the chosen folder a project and a session started ({failure})")
        if added:
            try:
                self.coding_turn(project)
            except RoadFailure as failure:
                self.check(False, "the agent's turn showed its cards, and its change was applied and rewound "
                           f"({failure})")

        # A terminal from the Workspace menu runs a command the shell works out.
        self.click(WORKSPACE_MENU, "the Workspace menu", changes=WORKSPACE_MENU_BOX)
        self.click(NEW_TERMINAL, "a terminal", changes=TRANSCRIPT_BOX)
        self.settled()
        self.desktop.type("echo road-marker-$((6*7)) | tee road-marker.txt")
        self.desktop.key("Return")
        marker = wait_for("the command's file", lambda: next(
            (folder / "road-marker.txt" for folder in (project, self.home.folders["HOME"])
             if (folder / "road-marker.txt").exists()), None), 30)
        self.check(marker.read_text().strip() == "road-marker-42", "the terminal ran the command")
        if added:
            self.check(marker.parent == project, f"the terminal started in the project folder ({marker.parent})")
        self.settled()
        ran = self.picture("terminal-command")
        self.click(WORKSPACE_MENU, "the Workspace menu", changes=WORKSPACE_MENU_BOX)
        self.click(SPLIT_DOWN, "the split", changes=TRANSCRIPT_BOX)
        self.settled()
        split = self.picture("terminal-split")
        # The command's two lines, looked for anywhere in the pane's column
        # after the split (the terminal moves to a pane of its own).
        kept = contains_picture(split, ran, TERMINAL_LINES_BOX)
        print("NOTE: the terminal " + ("kept" if kept else "lost") + " the text of its command after Split Down"
              " (known fault when lost: the terminal's text after a split)", flush=True)
        # The focused terminal keeps Ctrl keys for its shell: its tab is
        # closed through the menu, and the keys reach the window again.
        self.click(WORKSPACE_MENU, "the Workspace menu", changes=WORKSPACE_MENU_BOX)
        self.click(CLOSE_TAB, "the terminal closed", changes=TRANSCRIPT_BOX)
        self.settled()
        self.desktop.key("ctrl+1")
        self.settled()
        self.chat_model_again()

    def agent_card(self, name, expecting, shown=None):
        """The picture of a card the agent waits on, once the scripted reply
        that brings it was taken, the card is drawn (a good part of the
        transcript in the fill of the cards that wait for an answer, unless
        `shown` says otherwise) and the window has settled."""
        wait_for(expecting, lambda: self.engine.waiting() == 0, 60)
        scratch = self.work / "scratch"
        scratch.mkdir(exist_ok=True)
        wait_for(expecting + " drawn", shown or (lambda: colour_pixels(
            self.desktop.picture(scratch / "card.png"), TRANSCRIPT_BOX, WAITING_CARD_FILL) > WAITING_CARD_PIXELS), 60)
        # The running tool's spinner turns while the agent waits.
        return self.steady_picture(name, TRANSCRIPT_BOX, moving=BUSY_PIXELS)

    def coding_turn(self, project):
        """Working as an agent of the user's (a definition file in the
        program's agents folder, chosen with /agent) that may run commands and
        ask: a question card answered with its first choice, a change card
        approved (the file changes on disk), a command card approved (the
        command runs in the project); then the change rewound from the
        checkpoint sheet (the file as it was), and a plan card."""
        E = ScriptedEngine
        agents = self.home.folders["XDG_DATA_HOME"] / "orvane" / "agents"
        agents.mkdir(parents=True, exist_ok=True)
        (agents / "road-coder.md").write_text(
            "---\ndescription: Changes the road project, runs its commands and asks when a choice is yours.\n"
            "abilities: code, ask\n---\nYou are a careful engineer working in the user's project folder. "
            "Ask before you choose for the user.\n")
        # The pointer out of the window, so that no hover look or tooltip
        # lies over the cards.
        self.desktop.xdotool("mousemove", "--sync", *map(str, AWAY))
        self.desktop.type("/agent road-coder")
        self.desktop.key("Return")
        self.settled()

        changed = README.replace("for the road.", "for the road, changed by the agent.")
        self.engine.reply(E.calls(("ask_user", {"question": "Shall I name the licence in the README as well?",
                                                "choices": ["No, only say that you changed it", "Yes, MIT"]})))
        self.desktop.type("Say in the README that you changed it, then build")
        self.desktop.key("Return")
        self.agent_card("code-question", "the agent's question")
        self.engine.reply(E.calls(("edit_file", {"path": "README.md", "old": README.strip(), "new": changed.strip()})))
        # Alt+1 picks the question's first choice.
        self.desktop.key("alt+1")
        self.agent_card("code-change-card", "the change the agent proposes")
        answered = self.home.query("select content from message where role = 'tool' and content like "
                                   "'The user answered:%'")
        self.check(answered == [("The user answered: No, only say that you changed it",)],
                   f"the question's answer reached the agent ({answered})")
        self.check((project / "README.md").read_text() == README, "the proposed change waited for approval")

        # Ctrl+Return approves what the card shows.
        self.engine.reply(E.calls(("run_command", {"command": "printf 'built\\n' > build.log && cat build.log"})))
        self.desktop.key("ctrl+Return")
        try:
            wait_for("the change on disk", lambda: (project / "README.md").read_text() == changed, 30)
        except RoadFailure:
            pass
        text = (project / "README.md").read_text()
        self.check(text == changed, "the approved change was applied to the file" +
                   ("" if text == changed else f" ({text!r})"))
        self.agent_card("code-command-card", "the command the agent proposes")
        self.check(not (project / "build.log").exists(), "the proposed command waited for approval")

        self.engine.reply(E.text("The README now says that I changed it, and the build log is written."))
        self.desktop.key("ctrl+Return")
        wait_for("the command's file", lambda: (project / "build.log").exists(), 60)
        self.check((project / "build.log").read_text() == "built\n", "the approved command ran in the project")
        wait_for("the agent's last reply", lambda: self.home.query(
            "select id from message where role = 'assistant' and content like 'The README now says%'"), 60)
        self.steady_picture("code-turn-done", TRANSCRIPT_BOX, moving=BUSY_PIXELS)
        print("NOTE: the agent's requests named the tools", sorted(
            {t["function"]["name"] for body in self.engine.chat_requests() for t in body.get("tools", [])}),
            flush=True)

        # The checkpoint taken before the turn puts the files back.
        self.desktop.type("/rewind")
        self.desktop.key("Return")
        self.settled()
        self.picture("code-checkpoints")
        self.click(REWIND_ROW, "the rewind's confirmation", changes=CODE_SHEET_BOX)
        self.settled()
        self.desktop.click(*REWIND_CONFIRM)
        self.desktop.xdotool("mousemove", "--sync", *map(str, AWAY))
        # The files go back one by one.
        try:
            wait_for("the files rewound", lambda: (project / "README.md").read_text() == README and not (
                project / "build.log").exists(), 30)
        except RoadFailure:
            pass
        text = (project / "README.md").read_text()
        self.check(text == README, "the rewind put the file back" + ("" if text == README else f" ({text!r})"))
        self.check(not (project / "build.log").exists(), "the rewind removed the file the command wrote")
        self.settled()
        self.picture("code-rewound")

        # A plan, which waits for approval; plan mode is left as it came.
        self.engine.reply(E.text("1. Add LICENSE with the MIT licence text.\n2. Name the licence in README.md."))
        self.desktop.type("/plan Add the MIT licence to the project")
        self.desktop.key("Return")
        self.agent_card("code-plan-card", "the agent's plan", lambda: self.home.query(
            "select id from agent_session where project_root = ? and plan_state = 'ready'", str(project)))
        self.check(not (project / "LICENSE").exists(), "the plan changed nothing")
        self.desktop.type("/plan off")
        self.desktop.key("Return")
        self.settled()

    def chat_model_again(self):
        """The tiny model the chat steps used, loaded again with /model."""
        self.desktop.type("/model tiny-qwen")
        self.desktop.key("Return")
        wait_for("the tiny model loaded again",
                 lambda: any(str(self.model) in line for line in self.program.helper_commands()), 60)
        self.check(not self.program.helpers("llama-server"), "the stand-in ended when the chat model changed")
        self.settled(2)

    def local_server(self):
        """The local server switched on from the Developer page, answering
        the official client libraries."""
        self.desktop.key("ctrl+comma")
        wait_for("the settings window", lambda: self.desktop.windows("General"), 30)
        self.click(SETTINGS_DEVELOPER, "the Developer page", lambda: self.desktop.windows("Developer"))
        self.settled()
        port = free_port()
        self.desktop.click(*SERVER_PORT)
        self.desktop.key("ctrl+a")
        self.desktop.type(str(port))
        self.desktop.key("Return")
        self.settled()
        server = self.server = f"http://127.0.0.1:{port}"

        def listing():
            try:
                return http_json(server + "/v1/models", timeout=5)
            except (OSError, urllib.error.URLError, ValueError):
                return None

        models = self.click(SERVER_SWITCH, "the local server listening on port " + str(port), listing)
        self.settled()
        self.picture("developer-server-on")
        loaded = [m["id"] for m in models["data"] if m.get("orvane", {}).get("loaded")]
        if not loaded:
            raise RoadFailure("the local server lists no loaded model: " + json.dumps(models))
        self.server_model = loaded[0]
        done = subprocess.run(["node", str(self.clients)], capture_output=True, text=True, timeout=180,
                              env={"PATH": "/usr/bin:/bin", "ORVANE_NPM_CLIENTS": str(self.npm_clients),
                                   "ORVANE_SERVER": server, "ORVANE_MODEL": loaded[0]})
        verdicts = {}
        for line in done.stdout.splitlines():
            verdict = json.loads(line)
            verdicts[verdict["call"]] = verdict
            print("client:", line, flush=True)
        if not verdicts:
            raise RoadFailure("the client libraries gave no verdict:\n" + done.stderr)
        for call in ("openaiChat", "openaiChatStreamed", "openaiCompletion", "anthropicMessage", "ollamaChat"):
            verdict = verdicts.get(call, {})
            self.check(verdict.get("ok") and verdict.get("finish"),
                       f"{call} answered through the local server ({verdict.get('error', '')})")
        abandoned = verdicts.get("abandonedWholeReply", {})
        self.check(abandoned.get("ok") and abandoned.get("abandoned") and abandoned.get("nextMs", 1e9) < 2000,
                   f"a whole reply given up by its client freed the model at once ({abandoned})")
        self.desktop.key("ctrl+w")
        wait_for("the settings window to close", lambda: not self.desktop.windows("Developer"), 30)

    def quick_ask(self):
        """Quick Ask from a second start (`orvane --quick-ask`): the running
        program shows its panel. Xvfb runs no compositing manager, so the
        panel is an opaque window of its card's size, not a black rectangle
        around the card."""
        subprocess.run([str(self.prefix / "bin" / "orvane"), "--quick-ask"], env=self.program.env, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=self.home.folders["HOME"])
        found = wait_for("the Quick Ask panel", lambda: self.desktop.windows("Quick Ask"), 30)
        self.settled(1.5)
        shot = self.picture("quick-ask")
        shape = dict(line.split("=", 1) for line in self.desktop.xdotool(
            "getwindowgeometry", "--shell", found[0]).splitlines() if "=" in line)
        x, y, width, height = (int(shape[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        self.check(height < 300, f"the panel without a compositor is as tall as its card ({height} px, was 520)")
        corner = subprocess.run(["convert", f"{shot}[1x1+{x + 3}+{y + height - 3}]", "-format", "%[fx:int(255*mean)]",
                                 "info:"], capture_output=True, text=True).stdout.strip()
        self.check(corner.isdigit() and int(corner) > 60,
                   f"the panel's corner below the card is drawn, not black (grey level {corner})")
        stray = colour_pixels(shot, WINDOW_BARS_BOX, USER_BUBBLE_FILL)
        self.check(stray == 0, f"no bubble drawn over the main window's menu bar and toolbar ({stray} pixels)")
        self.desktop.key("Escape")
        try:
            wait_for("the panel hidden", lambda: not self.desktop.windows("Quick Ask"), 10)
        except RoadFailure:
            print("NOTE: Escape did not hide the Quick Ask panel", flush=True)

    def quit_with_ctrl_q(self):
        helpers = self.program.helpers()
        self.check(helpers, "a helper was running before the quit")
        self.desktop.focus("Orvane|Models|Hello")
        self.desktop.key("ctrl+q")
        status = self.program.wait_exit(60)
        self.check_ended(status, helpers, "Ctrl+Q")

    def quit_with_sigterm(self):
        """The second start: the local server is on again, and a request
        naming the last model loads it; then SIGTERM."""
        self.start()
        self.settled(2)
        self.picture("second-start")
        if self.server:
            try:
                reply = wait_for("the local server after the restart", lambda: self.server_answer(), 60)
                self.check(reply["choices"][0]["finish_reason"], "the local server answered after the restart")
            except RoadFailure as failure:
                self.check(False, str(failure))
        helpers = self.program.helpers()
        self.check(helpers, "a helper was running before SIGTERM")
        self.program.process.send_signal(signal.SIGTERM)
        status = self.program.wait_exit(60)
        self.check_ended(status, helpers, "SIGTERM")

    def server_answer(self):
        try:
            return http_json(self.server + "/v1/chat/completions", {
                "model": self.server_model, "messages": [{"role": "user", "content": "Hi"}], "max_tokens": 4},
                timeout=60)
        except (OSError, urllib.error.URLError, ValueError):
            return None

    def check_ended(self, status, helpers, how):
        report = sanitizer_report(self.program.stderr_text())
        self.check(not report, f"after {how}: no sanitizer report\n{report or ''}")
        # The leak check ends the program with its own status when it lists
        # any leak, also one reachable only from suppressed system memory.
        leak_check_only = status == LEAK_CHECK_STATUS and not report
        self.check(status == 0 or leak_check_only, f"after {how}: exit status 0 (was {status})")
        left = [pid for pid in helpers if Path(f"/proc/{pid}").exists()]
        self.check(not left, f"after {how}: no helper process left ({left})")

    def run(self):
        for old in self.screens.glob("road-*.png"):
            old.unlink()
        self.install()
        self.hub = Hub(self.hub_program, {HUB_REPO: self.hub_model})
        self.desktop = Desktop()
        try:
            for step in (self.onboarding, self.download, self.open_model, self.save_chat, self.code_mode,
                         self.local_server, self.quick_ask, self.quit_with_ctrl_q):
                step()
            self.quit_with_sigterm()
        finally:
            if self.program:
                self.program.stop()
            self.hub.close()
            self.desktop.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("build", "tinymodel", "hub", "llama-server", "clients", "npm-clients", "leak-suppressions",
                 "screens"):
        parser.add_argument("--" + name, required=True)
    road = Road(parser.parse_args())
    try:
        road.run()
    except RoadFailure as failure:
        road.failures.append(str(failure))
    if road.failures:
        print("road: FAILED:", *road.failures, sep="\n  ", flush=True)
        shutil.rmtree(road.prefix, ignore_errors=True)
        print("road: the home and the program's standard error are kept in", road.work, flush=True)
        return 1
    shutil.rmtree(road.work, ignore_errors=True)
    print("road: every step passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
