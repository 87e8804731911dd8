#!/usr/bin/env bash
# Regenerates the committed golden files: tiny Llama folders from the
# tiny-model maker, run through the numpy reference forward pass. Needs a
# built orvane-tinymodel (TINYMODEL=path to override) and python3-numpy.
# The LMText tests compare the C++ model against these files, and (where
# numpy is installed) check that the reference still reproduces them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
tool="${TINYMODEL:-$root/build/test/tools/tinymodel/orvane-tinymodel}"
python="${PYTHON:-/usr/bin/python3}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

seed=7
prompt=1,17,42,100,150,200,250,33
for format in f32 bf16 q4 q8; do
  # The 8-bit folder ties its output head to the (quantised) embedding; the
  # others keep a separate head, which gives greedy runs that do not just
  # repeat the last token.
  if [ "$format" = q8 ]; then extra=(); tied=true; else extra=(--untied); tied=false; fi
  "$tool" --out "$tmp/$format" --format "$format" --seed "$seed" "${extra[@]}"
  "$python" "$here/llama_reference.py" --folder "$tmp/$format" --prompt "$prompt" --steps 32 \
    --extra "{\"format\":\"$format\",\"seed\":$seed,\"tie_word_embeddings\":$tied}" \
    --out "$here/golden/llama-$format.json"
done
