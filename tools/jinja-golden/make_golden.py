#!/usr/bin/env python3
"""Makes the golden outputs of the jinja engine's tests with Python's jinja2.

Renders every chat template under tests/jinja/templates over the conversations
in tests/jinja/golden/conversations.json, and every small feature template in
tests/jinja/golden/features-input.json, the way chat-template runners set up
jinja2: a sandboxed environment with trim_blocks and lstrip_blocks, loop
controls, a tojson that keeps key order and non-ASCII text, raise_exception,
and strftime_now at a fixed time. Needs python3-jinja2; run by hand from the
repository root:  python3 tools/jinja-golden/make_golden.py
"""

import datetime
import json
import pathlib

import jinja2
from jinja2.sandbox import ImmutableSandboxedEnvironment

ROOT = pathlib.Path(__file__).resolve().parents[2]
TEMPLATES = ROOT / "tests/jinja/templates"
GOLDEN = ROOT / "tests/jinja/golden"

# The fixed moment that strftime_now formats (the C++ tests use the same).
NOW = datetime.datetime(2025, 7, 26, 10, 30, 5)

# Special tokens that each model's tokenizer_config.json gives its template.
SPECIAL = {
    "llama3": {"bos_token": "<|begin_of_text|>", "eos_token": "<|end_of_text|>"},
    "llama3_1": {"bos_token": "<|begin_of_text|>", "eos_token": "<|eot_id|>"},
    "qwen3": {"bos_token": None, "eos_token": "<|im_end|>"},
    "gemma3": {"bos_token": "<bos>", "eos_token": "<end_of_turn>"},
    "gemma": {"bos_token": "<bos>", "eos_token": "<eos>"},
    "deepseek_v3": {"bos_token": "<｜begin▁of▁sentence｜>", "eos_token": "<｜end▁of▁sentence｜>"},
}


def make_env():
    def raise_exception(message):
        raise jinja2.exceptions.TemplateError(message)

    def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
        return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)

    def strftime_now(fmt):
        return NOW.strftime(fmt)

    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True,
                                        extensions=["jinja2.ext.loopcontrols"])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    return env


def render(env, source, context):
    try:
        return {"output": env.from_string(source).render(**context)}
    except jinja2.exceptions.TemplateSyntaxError as e:
        return {"error": "syntax", "message": e.message}
    except jinja2.exceptions.TemplateError as e:
        # raise_exception and undefined values
        kind = "raise" if type(e) is jinja2.exceptions.TemplateError else "template"
        return {"error": kind, "message": str(e)}
    except Exception as e:  # TypeError and the like, raised while rendering
        return {"error": "python", "message": f"{type(e).__name__}: {e}"}


def dump(path, data):
    path.write_text(json.dumps(data, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")


def main():
    env = make_env()
    conversations = json.loads((GOLDEN / "conversations.json").read_text(encoding="utf-8"))
    for path in sorted(TEMPLATES.glob("*.jinja")):
        name = path.stem
        source = path.read_text(encoding="utf-8")
        results = []
        for case in conversations:
            for generation_prompt in (True, False):
                context = dict(case["context"])
                context.update(SPECIAL[name])
                context["add_generation_prompt"] = generation_prompt
                result = {"case": case["name"], "add_generation_prompt": generation_prompt}
                result.update(render(env, source, context))
                results.append(result)
        dump(GOLDEN / f"{name}.json", {"template": name, "special": SPECIAL[name], "results": results})

    features = json.loads((GOLDEN / "features-input.json").read_text(encoding="utf-8"))
    out = []
    for feature in features:
        entry = dict(feature)
        entry.update(render(env, feature["template"], feature.get("context", {})))
        out.append(entry)
    dump(GOLDEN / "features.json", out)


if __name__ == "__main__":
    main()
