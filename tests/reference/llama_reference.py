#!/usr/bin/env python3
"""An independent forward pass of the Llama, Qwen2 and Qwen3 architectures
in numpy.

Reads a model folder (config.json and model.safetensors in float32, bfloat16
or affine-quantised form), runs the prompt through the published
architecture (RMS norm, grouped-query attention with rotary positions, gated
SiLU feed-forward, tied or separate output head) without any cache, and
greedily extends the prompt by re-running the whole sequence at every step.
The family comes from the folder's "model_type": Qwen2 adds biases to the
query, key and value projections, defaults to a separate head and rotary base
1000000; Qwen3 normalises every query and key head (RMS norm over the head)
before the rotation, reads "head_dim" and has the same defaults as Qwen2.

When the checkpoint computes in bfloat16 (bfloat16 weights, or quantisation
scales in bfloat16), every operation's result is rounded to bfloat16, as a
runtime working in that type does; the arithmetic inside each operation is
done in float64.

Writes a JSON document with the prompt, the logits of every prompt position
and the greedy tokens.
"""
import argparse
import json
import os
import struct
import sys

import numpy as np


def load_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (header_len,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8 : 8 + header_len])
    base = 8 + header_len
    tensors = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        start, end = info["data_offsets"]
        raw = data[base + start : base + end]
        shape = info["shape"]
        dtype = info["dtype"]
        if dtype == "F32":
            array = np.frombuffer(raw, dtype="<f4").astype(np.float64)
        elif dtype == "BF16":
            bits = np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16
            array = bits.view(np.float32).astype(np.float64)
        elif dtype == "U32":
            array = np.frombuffer(raw, dtype="<u4").copy()
        else:
            raise ValueError(f"{name}: unsupported dtype {dtype}")
        tensors[name] = (array.reshape(shape), dtype)
    return tensors


def to_bf16(x):
    """Rounds to the nearest bfloat16 (ties to even)."""
    bits = np.asarray(x, dtype=np.float32).view(np.uint32).astype(np.uint64)
    bits = (bits + 0x7FFF + ((bits >> 16) & 1)) & 0xFFFF0000
    return bits.astype(np.uint32).view(np.float32).astype(np.float64)


def dequantize(packed, scales, biases, group_size, bits):
    rows = packed.shape[0]
    per_word = 32 // bits
    shifts = (np.arange(per_word, dtype=np.uint32) * bits).astype(np.uint32)
    codes = (packed[..., None] >> shifts) & ((1 << bits) - 1)
    codes = codes.reshape(rows, -1).astype(np.float64)
    columns = codes.shape[1]
    scale = np.repeat(scales, group_size, axis=1)[:, :columns]
    bias = np.repeat(biases, group_size, axis=1)[:, :columns]
    return codes * scale + bias


class Llama:
    def __init__(self, folder):
        with open(os.path.join(folder, "config.json")) as f:
            self.config = json.load(f)
        tensors = load_safetensors(os.path.join(folder, "model.safetensors"))
        quant = self.config.get("quantization")
        self.weights = {}
        activation_bf16 = False
        for name, (array, dtype) in tensors.items():
            if name.endswith(".scales") or name.endswith(".biases"):
                continue
            prefix = name[: -len(".weight")] if name.endswith(".weight") else name
            if prefix + ".scales" in tensors:
                scales, scale_dtype = tensors[prefix + ".scales"]
                biases, _ = tensors[prefix + ".biases"]
                array = dequantize(array, scales, biases, quant["group_size"], quant["bits"])
                activation_bf16 = activation_bf16 or scale_dtype == "BF16"
            else:
                activation_bf16 = activation_bf16 or dtype == "BF16"
            self.weights[name] = array
        self.round = to_bf16 if activation_bf16 else (lambda x: x)
        self.family = self.config.get("model_type", "llama")
        if self.family not in ("llama", "mistral", "qwen2", "qwen3"):
            raise ValueError(f"unsupported model_type {self.family}")
        qwen = self.family in ("qwen2", "qwen3")
        self.rope_base = self.config.get("rope_theta", 1000000.0 if qwen else 10000.0)
        self.tied = self.config.get("tie_word_embeddings", not qwen)
        if self.family == "qwen3":
            self.head_dim = self.config["head_dim"]
        elif self.family == "qwen2":
            self.head_dim = self.config["hidden_size"] // self.config["num_attention_heads"]
        else:
            self.head_dim = self.config.get("head_dim", self.config["hidden_size"] // self.config["num_attention_heads"])

    def w(self, name):
        return self.weights[name]

    def rms_norm(self, x, weight):
        # Over the last axis: the hidden features, or one head's features.
        eps = self.config["rms_norm_eps"]
        scale = 1.0 / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + np.float32(eps))
        return self.round(x * scale * weight)

    def rope(self, x):
        # x: [heads, L, D], positions 0..L-1, halves rotated together.
        dims = x.shape[-1]
        half = dims // 2
        base = self.rope_base
        inv = base ** (-np.arange(0, half, dtype=np.float64) * 2.0 / dims)
        angles = np.arange(x.shape[1], dtype=np.float64)[:, None] * inv[None, :]
        cos, sin = np.cos(angles), np.sin(angles)
        x1, x2 = x[..., :half], x[..., half:]
        return self.round(np.concatenate([x1 * cos - x2 * sin, x1 * sin + x2 * cos], axis=-1))

    def attention(self, x, prefix):
        c = self.config
        heads = c["num_attention_heads"]
        kv_heads = c.get("num_key_value_heads", heads)
        head_dim = self.head_dim
        L = x.shape[0]
        r = self.round

        def project(name, count):
            y = x @ self.w(prefix + name + ".weight").T
            if self.family == "qwen2":
                y = y + self.w(prefix + name + ".bias")
            y = r(y).reshape(L, count, head_dim)
            if self.family == "qwen3" and name != "v_proj":
                y = self.rms_norm(y, self.w(prefix + name[0] + "_norm.weight"))
            return y.transpose(1, 0, 2)

        q = project("q_proj", heads)
        k = project("k_proj", kv_heads)
        v = project("v_proj", kv_heads)
        q, k = self.rope(q), self.rope(k)
        group = heads // kv_heads
        k = np.repeat(k, group, axis=0)
        v = np.repeat(v, group, axis=0)
        scores = q @ k.transpose(0, 2, 1) * float(np.float32(head_dim) ** np.float32(-0.5))
        scores = np.where(np.tril(np.ones((L, L), dtype=bool)), scores, -np.inf)
        scores = scores - scores.max(axis=-1, keepdims=True)
        probs = np.exp(scores)
        probs = probs / probs.sum(axis=-1, keepdims=True)
        out = r(probs @ v).transpose(1, 0, 2).reshape(L, heads * head_dim)
        return r(out @ self.w(prefix + "o_proj.weight").T)

    def mlp(self, x, prefix):
        r = self.round
        gate = r(x @ self.w(prefix + "gate_proj.weight").T)
        up = r(x @ self.w(prefix + "up_proj.weight").T)
        activated = r(gate / (1.0 + np.exp(-gate)))
        return r(r(activated * up) @ self.w(prefix + "down_proj.weight").T)

    def logits(self, tokens):
        r = self.round
        embed = self.w("model.embed_tokens.weight")
        h = r(embed[np.asarray(tokens)])
        for i in range(self.config["num_hidden_layers"]):
            p = f"model.layers.{i}."
            h = r(h + self.attention(self.rms_norm(h, self.w(p + "input_layernorm.weight")), p + "self_attn."))
            h = r(h + self.mlp(self.rms_norm(h, self.w(p + "post_attention_layernorm.weight")), p + "mlp."))
        h = self.rms_norm(h, self.w("model.norm.weight"))
        head = self.weights.get("lm_head.weight")
        if head is None or self.tied:
            head = embed
        return r(h @ head.T)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--prompt", required=True, help="token ids, comma separated")
    parser.add_argument("--steps", type=int, default=32)
    parser.add_argument("--extra", default="{}", help="JSON object copied into the output")
    parser.add_argument("--out", default="-")
    args = parser.parse_args()

    model = Llama(args.folder)
    prompt = [int(t) for t in args.prompt.split(",")]
    logits = model.logits(prompt)
    tokens = list(prompt)
    greedy = []
    for _ in range(args.steps):
        nxt = int(np.argmax(model.logits(tokens)[-1]))
        greedy.append(nxt)
        tokens.append(nxt)

    document = json.loads(args.extra)
    document.update(
        {
            "prompt": prompt,
            "logits": [[float("%.7g" % v) for v in row] for row in logits],
            "greedy": greedy,
        }
    )
    text = json.dumps(document, separators=(",", ":")) + "\n"
    if args.out == "-":
        sys.stdout.write(text)
    else:
        with open(args.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
