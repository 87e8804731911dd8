#!/usr/bin/env python3
"""An independent forward pass of the Phi, Phi3, SmolLM3, Starcoder2, MiMo,
MiniCPM, NanoChat, Mistral3, Nanbeige, OLMo 2 and OLMo 3 architectures in numpy, with the same command line and output as
llama_reference.py (whose safetensors reader, bfloat16 rounding and
dequantisation it uses).

The family comes from the folder's "model_type":
- phi: parallel layers (one layer norm feeds attention and feed-forward, both
  added to the residual), rotary positions over the first
  partial_rotary_factor of each head, biases on every projection, a tanh-GELU
  feed-forward fc1/fc2, a final layer norm and an untied head with a bias;
- phi3: one fused qkv_proj (query, key, value rows), rotary positions over
  the first partial_rotary_factor of each head; with "su"/"longrope" scaling
  and both factor lists, pair j turns by p / (long_factor[j] * base^(2j/R))
  and the rotated features are first multiplied by
  sqrt(1 + ln(M / M0) / ln(M0)) (1 when M / M0 < 1); a fused gate_up_proj
  (gate half first) into SiLU; tied or separate head;
- smollm3: the Llama layout with optional attention and feed-forward biases;
  layers whose flag in "no_rope_layers" is 0 (derived, when absent, as 0 for
  every layer whose number counted from 1 is a multiple of
  "no_rope_layer_interval", default 4) rotate nothing; head tied by default;
- starcoder2: layer norms with biases, biases on all four attention
  projections, an exact (error-function) GELU feed-forward c_fc/c_proj,
  rotary base 100000 by default, head tied by default;
- mimo: the Llama layout with biases on the query, key and value
  projections, a separate head by default; its multi-token-prediction
  weights ("model.mtp_layers.") take no part in the forward pass;
- minicpm: the Llama layout (key/value heads default to the heads) with the
  embedding multiplied by "scale_emb", every attention and feed-forward
  output multiplied by scale_depth / sqrt(layers) before it joins the
  residual, and the logits divided by hidden_size / dim_model_base; a
  separate head by default;
- nanochat: its own weight names ("transformer.wte", "transformer.h.N.attn.c_q"
  ...), RMS normalisations without weights (of the embeddings, before
  attention and feed-forward, of every query and key head after the
  rotation, and at the end), split-half rotary positions turned by minus
  the usual angle, a squared-ReLU feed-forward c_fc/c_proj, always its own
  head, and logits soft-capped to c * tanh(logits / c) when
  "logits_softcap" (default 15) is above 0;
- mistral3: the Llama layout with keys from "text_config" when present
  ("tie_word_embeddings" falling back to the top level, default false),
  "head_dim", the rotary base from rope_parameters["rope_theta"] when
  given, layers marked "sliding_attention" in "layer_types" attending to
  the last "sliding_window" positions only, and, with "llama_4_scaling_beta"
  (b) and "original_max_position_embeddings" (M) in "rope_parameters", the
  rotated queries at position p multiplied by 1 + b ln(1 + floor(p / M));
- nanbeige: the Llama layout with the biases the checkpoint carries
  ("attention_bias", "mlp_bias"), "head_dim", a separate head by default,
  and the block stack run "num_loops" times (len("loop_loss_weights") + 1
  when that list is not empty), the final norm after every pass, or once
  at the end with "skip_loop_final_norm";
- olmo2: no norm in front of the sublayers; RMS norms "q_norm" and "k_norm"
  over the whole query and key projections before the split into heads;
  the attention and feed-forward outputs normalised
  ("post_attention_layernorm", "post_feedforward_layernorm") before they
  join the residual; optional "head_dim"; head tied by default;
- olmo3: the olmo2 block, with every layer whose "layer_types" entry is not
  "full_attention" (without the list: all but every fourth layer) attending
  to the last "sliding_window" positions only; a separate head by default;
- openelm: its own weight names ("transformer.token_embeddings",
  "transformer.layers.N.attn.qkv_proj" ...), layers of their own width (the
  head counts read from the projections' shapes, a quarter of the query
  heads as key/value heads), per-head query and key norms when the
  checkpoint has them, a gated feed-forward proj_1 (gate half first) and
  proj_2, epsilon 1e-6, rotary base 10000, head tied unless
  "share_input_output_layers" is false;
- nemotron_labs_diffusion (its causal pass): the Llama layout under
  "encoder." with the biases the checkpoint carries, "head_dim", the rotary
  base from rope_parameters["rope_theta"] when given (else "rope_theta",
  default 1000000), the query scaling of mistral3, and its own head
  "diffusion_head".

When the checkpoint computes in bfloat16, every operation's result is
rounded to bfloat16; Phi's attention scores and weighted sum stay in float
until the result returns to the values' type.
"""
import argparse
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from llama_reference import dequantize, load_safetensors, to_bf16  # noqa: E402

ERF = np.vectorize(math.erf)


class DenseFamily:
    def __init__(self, folder):
        with open(os.path.join(folder, "config.json")) as f:
            top = json.load(f)
        self.config = top.get("text_config", top) if top.get("model_type") == "mistral3" else top
        if top.get("model_type") == "mistral3":
            self.config.setdefault("model_type", "mistral3")
            if "tie_word_embeddings" not in self.config and "tie_word_embeddings" in top:
                self.config["tie_word_embeddings"] = top["tie_word_embeddings"]
        tensors = load_safetensors(os.path.join(folder, "model.safetensors"))
        # Vision-language checkpoints keep the text model under "language_model.".
        if any(name.startswith("language_model.") for name in tensors):
            tensors = {n[len("language_model."):]: t for n, t in tensors.items() if n.startswith("language_model.")}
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
        c = self.config
        self.family = c["model_type"]
        if self.family == "openelm":
            return
        self.heads = c["num_attention_heads"]
        defaults_kv = {"phi": self.heads, "smollm3": self.heads, "minicpm": self.heads, "nanochat": self.heads,
                       "mistral3": self.heads, "olmo2": self.heads, "olmo3": self.heads,
                       "nemotron_labs_diffusion": self.heads}
        self.kv_heads = c["num_key_value_heads"] if "num_key_value_heads" in c else defaults_kv[self.family]
        self.head_dim = c["hidden_size"] // self.heads
        if self.family in ("smollm3", "mistral3", "nanbeige", "olmo2", "olmo3",
                           "nemotron_labs_diffusion") and c.get("head_dim"):
            self.head_dim = c["head_dim"]
        base_default = {"phi": 10000.0, "phi3": 10000.0, "smollm3": 10000.0, "starcoder2": 100000.0,
                        "mimo": 10000.0, "minicpm": 10000.0, "nanochat": 10000.0, "mistral3": 10000.0,
                        "nanbeige": 10000.0, "olmo2": 10000.0, "olmo3": 10000.0,
                        "nemotron_labs_diffusion": 1000000.0}
        if self.family in ("mimo", "minicpm", "nanbeige", "olmo2", "olmo3") and (c.get("rope_scaling") or c.get("rope_traditional")):
            raise ValueError(f"{self.family}: only the default split-half rotation is computed here")
        self.rope_base = c.get("rope_theta", base_default[self.family])
        scaled_queries = ("mistral3", "nemotron_labs_diffusion")
        rope_parameters = (c.get("rope_parameters") or {}) if self.family in scaled_queries else {}
        if rope_parameters.get("rope_type", "default") != "default":
            raise ValueError(f"{self.family}: only the default rotation is computed here")
        if "rope_theta" in rope_parameters:
            self.rope_base = float(rope_parameters["rope_theta"])
        self.query_scaling = None
        if "llama_4_scaling_beta" in rope_parameters and "original_max_position_embeddings" in rope_parameters:
            self.query_scaling = (float(rope_parameters["llama_4_scaling_beta"]),
                                  int(rope_parameters["original_max_position_embeddings"]))
        self.sliding = set()
        # Nanbeige runs its blocks several times.
        self.passes, self.norm_each_pass = 1, True
        if self.family == "nanbeige":
            weights = c.get("loop_loss_weights") or []
            self.passes = len(weights) + 1 if weights else c.get("num_loops", 1)
            self.norm_each_pass = not c.get("skip_loop_final_norm", False)
        # Mistral3 builds one layer per "layer_types" entry.
        self.layers = c["num_hidden_layers"]
        if self.family == "mistral3" and c.get("layer_types"):
            self.layers = len(c["layer_types"])
        if self.family == "mistral3" and c.get("sliding_window") is not None:
            self.window = c["sliding_window"]
            self.sliding = {i for i, kind in enumerate(c.get("layer_types") or []) if kind == "sliding_attention"}
        if self.family == "olmo3":
            self.window = c["sliding_window"]
            kinds = c.get("layer_types") or [
                "full_attention" if (j + 1) % 4 == 0 else "sliding_attention" for j in range(self.layers)]
            self.sliding = {i for i, kind in enumerate(kinds[: self.layers]) if kind != "full_attention"}
        self.post_norm = self.family in ("olmo2", "olmo3")
        factor = c.get("partial_rotary_factor", 1.0) if self.family in ("phi", "phi3") else 1.0
        self.rotary = int(np.float32(factor) * np.float32(self.head_dim))
        self.rope_scale = 1.0
        # NanoChat turns every pair the opposite way.
        self.rope_sign = -1.0 if self.family == "nanochat" else 1.0
        self.rope_periods = self.rope_base ** (np.arange(0, self.rotary // 2, dtype=np.float64) * 2.0 / self.rotary)
        scaling = c.get("rope_scaling") if self.family == "phi3" else None
        if scaling and scaling.get("type") in ("su", "longrope") and "long_factor" in scaling and "short_factor" in scaling:
            self.rope_periods = self.rope_periods * np.asarray(scaling["long_factor"], dtype=np.float64)
            ratio = c["max_position_embeddings"] / c["original_max_position_embeddings"]
            if ratio >= 1:
                self.rope_scale = math.sqrt(1 + math.log(ratio) / math.log(c["original_max_position_embeddings"]))
        elif scaling and scaling.get("type") == "linear" and "factor" in scaling:
            self.rope_periods = self.rope_periods * scaling["factor"]
        untied_default = c.get("tie_word_embeddings", False)
        self.tied = {"phi": False, "nanochat": False, "phi3": untied_default, "mistral3": untied_default,
                     "nanbeige": untied_default, "mimo": untied_default, "minicpm": untied_default,
                     "olmo3": untied_default, "nemotron_labs_diffusion": False}.get(
            self.family, c.get("tie_word_embeddings", True))
        self.unrotated = set()
        if self.family == "smollm3":
            flags = c.get("no_rope_layers")
            if flags is None:
                interval = c.get("no_rope_layer_interval", 4)
                flags = [0 if (j + 1) % interval == 0 else 1 for j in range(c["num_hidden_layers"])]
            self.unrotated = {i for i, flag in enumerate(flags) if flag == 0}
        # MiniCPM's three scales, in float32 as the checkpoint states them.
        self.embedding_scale = self.residual_scale = self.logits_divisor = None
        if self.family == "minicpm":
            f32 = np.float32
            self.embedding_scale = float(f32(c.get("scale_emb", 1.0)))
            self.residual_scale = float(f32(c.get("scale_depth", 1.0)) / np.sqrt(f32(c["num_hidden_layers"])))
            self.logits_divisor = float(f32(c["hidden_size"]) / f32(c.get("dim_model_base", c["hidden_size"])))

    def w(self, name):
        return self.weights[name]

    def linear(self, x, name):
        # The product and the bias addition are two operations, each rounded.
        y = self.round(x @ self.w(name + ".weight").T)
        if name + ".bias" in self.weights:
            y = self.round(y + self.w(name + ".bias"))
        return y

    def rms_norm(self, x, name):
        # name None: a normalisation without a weight (NanoChat's).
        eps = self.config.get("rms_norm_eps", 1e-5)
        scale = 1.0 / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + np.float32(eps))
        return self.round(x * scale * (1.0 if name is None else self.w(name + ".weight")))

    def layer_norm(self, x, name):
        eps = self.config["layer_norm_eps"] if self.family == "phi" else self.config.get("norm_epsilon", 1e-5)
        mean = np.mean(x, axis=-1, keepdims=True)
        var = np.mean((x - mean) ** 2, axis=-1, keepdims=True)
        return self.round((x - mean) / np.sqrt(var + np.float32(eps)) * self.w(name + ".weight") + self.w(name + ".bias"))

    def rope(self, x):
        # x: [heads, L, D], positions 0..L-1; the first `rotary` features
        # turn in split halves, the rest pass unchanged.
        R = self.rotary
        rotated = x[..., :R]
        if self.rope_scale != 1.0:
            rotated = self.round(rotated * self.rope_scale)
        half = R // 2
        angles = self.rope_sign * np.arange(x.shape[1], dtype=np.float64)[:, None] / self.rope_periods[None, :]
        cos, sin = np.cos(angles), np.sin(angles)
        x1, x2 = rotated[..., :half], rotated[..., half:]
        turned = np.concatenate([x1 * cos - x2 * sin, x1 * sin + x2 * cos], axis=-1)
        return self.round(np.concatenate([turned, x[..., R:]], axis=-1))

    def attention(self, x, prefix, layer):
        L = x.shape[0]
        D = self.head_dim
        if self.family == "nanochat":
            q = self.linear(x, prefix + "c_q")
            k = self.linear(x, prefix + "c_k")
            v = self.linear(x, prefix + "c_v")
        elif self.family == "phi3":
            qkv = self.linear(x, prefix + "qkv_proj")
            nq, nk = self.heads * D, self.kv_heads * D
            q, k, v = qkv[:, :nq], qkv[:, nq : nq + nk], qkv[:, nq + nk :]
        else:
            q = self.linear(x, prefix + "q_proj")
            k = self.linear(x, prefix + "k_proj")
            v = self.linear(x, prefix + "v_proj")
        if self.post_norm:
            q, k = self.rms_norm(q, prefix + "q_norm"), self.rms_norm(k, prefix + "k_norm")
        q = q.reshape(L, self.heads, D).transpose(1, 0, 2)
        k = k.reshape(L, self.kv_heads, D).transpose(1, 0, 2)
        v = v.reshape(L, self.kv_heads, D).transpose(1, 0, 2)
        if layer not in self.unrotated:
            q, k = self.rope(q), self.rope(k)
        if self.family == "nanochat":
            q, k = self.rms_norm(q, None), self.rms_norm(k, None)
        if self.query_scaling is not None:
            beta, original = self.query_scaling
            f32 = np.float32
            positions = np.arange(L, dtype=np.float32)
            factor = f32(1) + f32(beta) * np.log(np.floor(positions / f32(original)) + f32(1)).astype(np.float32)
            q = self.round(q * self.round(factor.astype(np.float64))[None, :, None])
        group = self.heads // self.kv_heads
        k = np.repeat(k, group, axis=0)
        v = np.repeat(v, group, axis=0)
        scale = float(np.float32(math.sqrt(1.0 / D))) if self.family == "phi" else float(np.float32(D) ** np.float32(-0.5))
        scores = q @ k.transpose(0, 2, 1) * scale
        allowed = np.tril(np.ones((L, L), dtype=bool))
        if layer in self.sliding:
            allowed &= ~np.tril(np.ones((L, L), dtype=bool), -self.window)
        scores = np.where(allowed, scores, -np.inf)
        scores = scores - scores.max(axis=-1, keepdims=True)
        probs = np.exp(scores)
        probs = probs / probs.sum(axis=-1, keepdims=True)
        out = self.round(probs @ v).transpose(1, 0, 2).reshape(L, self.heads * D)
        return self.linear(out, prefix + {"phi": "dense", "nanochat": "c_proj"}.get(self.family, "o_proj"))

    def mlp(self, x, prefix):
        r = self.round
        if self.family == "phi":
            a = self.linear(x, prefix + "fc1")
            a = r(0.5 * a * (1.0 + np.tanh(np.float32(math.sqrt(2.0 / math.pi)) * (a + 0.044715 * a**3))))
            return self.linear(a, prefix + "fc2")
        if self.family == "nanochat":
            a = r(np.maximum(self.linear(x, prefix + "c_fc"), 0.0))
            return self.linear(r(a * a), prefix + "c_proj")
        if self.family == "starcoder2":
            a = self.linear(x, prefix + "c_fc")
            a = r(a * (1.0 + ERF(a / math.sqrt(2.0))) / 2.0)
            return self.linear(a, prefix + "c_proj")
        if self.family == "phi3":
            y = self.linear(x, prefix + "gate_up_proj")
            half = y.shape[-1] // 2
            gate, up = y[:, :half], y[:, half:]
        else:
            gate = self.linear(x, prefix + "gate_proj")
            up = self.linear(x, prefix + "up_proj")
        activated = r(gate / (1.0 + np.exp(-gate)))
        return self.linear(r(activated * up), prefix + "down_proj")

    def nanochat_logits(self, tokens):
        r = self.round
        h = self.rms_norm(r(self.w("transformer.wte.weight")[np.asarray(tokens)]), None)
        for i in range(self.layers):
            p = f"transformer.h.{i}."
            h = r(h + self.attention(self.rms_norm(h, None), p + "attn.", i))
            h = r(h + self.mlp(self.rms_norm(h, None), p + "mlp."))
        logits = self.linear(self.rms_norm(h, None), "lm_head")
        cap = float(np.float32(self.config.get("logits_softcap", 15.0)))
        if cap > 0:
            logits = r(r(np.tanh(r(logits / cap))) * cap)
        return logits

    def openelm_logits(self, tokens):
        # Each layer's query heads are its output projection's input width
        # over head_dim, a quarter of them key/value heads; its feed-forward
        # width is half of proj_1's outputs.
        r = self.round
        c = self.config
        D = c["head_dim"]
        eps = 1e-6
        periods = 10000.0 ** (np.arange(0, D // 2, dtype=np.float64) * 2.0 / D)

        def norm(x, name):
            scale = 1.0 / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + np.float32(eps))
            return r(x * scale * self.w(name + ".weight"))

        def rope(x):
            half = D // 2
            angles = np.arange(x.shape[1], dtype=np.float64)[:, None] / periods[None, :]
            cos, sin = np.cos(angles), np.sin(angles)
            x1, x2 = x[..., :half], x[..., half:]
            return r(np.concatenate([x1 * cos - x2 * sin, x1 * sin + x2 * cos], axis=-1))

        embed = self.w("transformer.token_embeddings.weight")
        h = r(embed[np.asarray(tokens)])
        L = h.shape[0]
        for i in range(c["num_transformer_layers"]):
            p = f"transformer.layers.{i}."
            heads = self.w(p + "attn.out_proj.weight").shape[1] // D
            kv = heads // 4
            qkv = self.linear(norm(h, p + "attn_norm"), p + "attn.qkv_proj").reshape(L, heads + 2 * kv, D)
            q = qkv[:, :heads].transpose(1, 0, 2)
            k = qkv[:, heads : heads + kv].transpose(1, 0, 2)
            v = qkv[:, heads + kv :].transpose(1, 0, 2)
            if p + "attn.q_norm.weight" in self.weights:
                q, k = norm(q, p + "attn.q_norm"), norm(k, p + "attn.k_norm")
            q, k = rope(q), rope(k)
            k = np.repeat(k, 4, axis=0)
            v = np.repeat(v, 4, axis=0)
            scores = q @ k.transpose(0, 2, 1) * float(np.float32(D) ** np.float32(-0.5))
            scores = np.where(np.tril(np.ones((L, L), dtype=bool)), scores, -np.inf)
            probs = np.exp(scores - scores.max(axis=-1, keepdims=True))
            probs = probs / probs.sum(axis=-1, keepdims=True)
            out = r(probs @ v).transpose(1, 0, 2).reshape(L, heads * D)
            h = r(h + self.linear(out, p + "attn.out_proj"))
            both = self.linear(norm(h, p + "ffn_norm"), p + "ffn.proj_1")
            half = both.shape[-1] // 2
            gate, up = both[:, :half], both[:, half:]
            h = r(h + self.linear(r(r(gate / (1.0 + np.exp(-gate))) * up), p + "ffn.proj_2"))
        h = norm(h, "transformer.norm")
        tied = c.get("share_input_output_layers", True)
        return r(h @ embed.T) if tied else self.linear(h, "lm_head")

    def logits(self, tokens):
        if self.family == "openelm":
            return self.openelm_logits(tokens)
        if self.family == "nanochat":
            return self.nanochat_logits(tokens)
        r = self.round
        root = "encoder." if self.family == "nemotron_labs_diffusion" else "model."
        embed = self.w(root + "embed_tokens.weight")
        h = r(embed[np.asarray(tokens)])
        if self.embedding_scale is not None:
            h = r(h * self.embedding_scale)
        branch = (lambda y: r(y * self.residual_scale)) if self.residual_scale is not None else (lambda y: y)
        for i in [j for _ in range(self.passes) for j in range(self.layers)]:
            p = f"{root}layers.{i}."
            if self.family == "phi":
                n = self.layer_norm(h, p + "input_layernorm")
                h = r(r(self.attention(n, p + "self_attn.", i) + self.mlp(n, p + "mlp.")) + h)
                continue
            if self.post_norm:
                h = r(h + self.rms_norm(self.attention(h, p + "self_attn.", i), p + "post_attention_layernorm"))
                h = r(h + self.rms_norm(self.mlp(h, p + "mlp."), p + "post_feedforward_layernorm"))
                continue
            norm = self.layer_norm if self.family == "starcoder2" else self.rms_norm
            h = r(h + branch(self.attention(norm(h, p + "input_layernorm"), p + "self_attn.", i)))
            h = r(h + branch(self.mlp(norm(h, p + "post_attention_layernorm"), p + "mlp.")))
            if self.passes > 1 and self.norm_each_pass and i == self.layers - 1:
                h = self.rms_norm(h, "model.norm")
        if self.family == "phi":
            h = self.layer_norm(h, "model.final_layernorm")
        elif self.family == "starcoder2":
            h = self.layer_norm(h, "model.norm")
        elif self.passes == 1 or not self.norm_each_pass:
            h = self.rms_norm(h, root + "norm")
        head = "diffusion_head" if self.family == "nemotron_labs_diffusion" else "lm_head"
        logits = r(h @ embed.T) if self.tied else self.linear(h, head)
        if self.logits_divisor is not None:
            logits = r(logits / self.logits_divisor)
        return logits


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--prompt", required=True, help="token ids, comma separated")
    parser.add_argument("--steps", type=int, default=32)
    parser.add_argument("--extra", default="{}", help="JSON object copied into the output")
    parser.add_argument("--out", default="-")
    args = parser.parse_args()

    model = DenseFamily(args.folder)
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
