#!/usr/bin/python3
"""LoRA training steps of the Python reference, to compare with tools/finetune_bench.cpp by hand.

  finetune_bench.py make-checkpoint DIR     write a Qwen2-shaped checkpoint (~0.5B random weights)
  finetune_bench.py train DIR [--steps N] [--length L]
  finetune_bench.py pair DIR --stack build/finetune_bench [--rounds R] [--threads 2,4,8] [--steps N] [--length L]

`pair` alternates the two sides: in each round the stack once, with the thread count and wait
policy it picks by itself (any OMP_* of this shell removed), then this script once per thread
count with OMP_WAIT_POLICY=PASSIVE; one JSON line per run, with the load average before it.

Both sides run the same step: LoRA (r 16, alpha 32, dropout 0.1) on q/k/v/o, AdamW at 5e-5,
gradient clipping at 1.0, four batches of one sequence per optimizer step, on the same token ids.
Runs with Debian's python3-torch; reads and writes safetensors by itself.
"""

import argparse
import json
import math
import os
import resource
import struct
import subprocess
import sys
import time

import torch
import torch.nn.functional as F

CONFIG = {
    "model_type": "qwen2", "architectures": ["Qwen2ForCausalLM"], "vocab_size": 151936, "hidden_size": 896,
    "intermediate_size": 4864, "num_hidden_layers": 24, "num_attention_heads": 14, "num_key_value_heads": 2,
    "max_position_embeddings": 32768, "rms_norm_eps": 1e-6, "rope_theta": 1000000.0, "hidden_act": "silu",
    "tie_word_embeddings": True, "torch_dtype": "float32",
}
ACCUMULATION = 4


def weight_shapes(c):
    hidden, inter, head_dim = c["hidden_size"], c["intermediate_size"], c["hidden_size"] // c["num_attention_heads"]
    q, kv = c["num_attention_heads"] * head_dim, c["num_key_value_heads"] * head_dim
    shapes = [("model.embed_tokens.weight", [c["vocab_size"], hidden])]
    for i in range(c["num_hidden_layers"]):
        p = f"model.layers.{i}."
        shapes += [(p + "self_attn.q_proj.weight", [q, hidden]), (p + "self_attn.q_proj.bias", [q]),
                   (p + "self_attn.k_proj.weight", [kv, hidden]), (p + "self_attn.k_proj.bias", [kv]),
                   (p + "self_attn.v_proj.weight", [kv, hidden]), (p + "self_attn.v_proj.bias", [kv]),
                   (p + "self_attn.o_proj.weight", [hidden, q]),
                   (p + "mlp.gate_proj.weight", [inter, hidden]), (p + "mlp.up_proj.weight", [inter, hidden]),
                   (p + "mlp.down_proj.weight", [hidden, inter]),
                   (p + "input_layernorm.weight", [hidden]), (p + "post_attention_layernorm.weight", [hidden])]
    shapes.append(("model.norm.weight", [hidden]))
    return shapes


def make_checkpoint(folder):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as out:
        json.dump(CONFIG, out, indent=2)
    generator = torch.Generator().manual_seed(0)
    header, offset = {}, 0
    shapes = weight_shapes(CONFIG)
    for name, shape in shapes:
        size = math.prod(shape) * 4
        header[name] = {"dtype": "F32", "shape": shape, "data_offsets": [offset, offset + size]}
        offset += size
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(os.path.join(folder, "model.safetensors"), "wb") as out:
        out.write(struct.pack("<Q", len(text)))
        out.write(text)
        for name, shape in shapes:
            tensor = torch.ones(shape) if name.endswith("norm.weight") else torch.randn(shape, generator=generator) * 0.02
            out.write(tensor.numpy().tobytes())


def read_safetensors(path):
    tensors = {}
    with open(path, "rb") as f:
        length = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(length))
        for name, entry in header.items():
            if name == "__metadata__":
                continue
            begin, end = entry["data_offsets"]
            f.seek(8 + length + begin)
            tensors[name] = torch.frombuffer(bytearray(f.read(end - begin)), dtype=torch.float32).reshape(entry["shape"])
    return tensors


class LoraLinear(torch.nn.Module):
    def __init__(self, weight, bias, rank=16, alpha=32, dropout=0.1):
        super().__init__()
        self.weight = torch.nn.Parameter(weight, requires_grad=False)
        self.bias = None if bias is None else torch.nn.Parameter(bias, requires_grad=False)
        bound = 1 / math.sqrt(weight.shape[1])
        self.lora_A = torch.nn.Parameter(torch.empty(rank, weight.shape[1]).uniform_(-bound, bound))
        self.lora_B = torch.nn.Parameter(torch.zeros(weight.shape[0], rank))
        self.scaling, self.dropout = alpha / rank, dropout

    def forward(self, x):
        dropped = F.dropout(x, self.dropout, self.training)
        return F.linear(x, self.weight, self.bias) + F.linear(F.linear(dropped, self.lora_A), self.lora_B) * self.scaling


def rms_norm(x, weight, eps):
    return weight * (x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps))


def rotate_half(x):
    half = x.shape[-1] // 2
    return torch.cat((-x[..., half:], x[..., :half]), -1)


class Model(torch.nn.Module):
    def __init__(self, c, w):
        super().__init__()
        self.c = c
        frozen = lambda name: torch.nn.Parameter(w[name], requires_grad=False)
        self.embed = frozen("model.embed_tokens.weight")
        self.norm = frozen("model.norm.weight")
        self.layers = torch.nn.ModuleList()
        for i in range(c["num_hidden_layers"]):
            p = f"model.layers.{i}."
            layer = torch.nn.Module()
            for proj in ("q", "k", "v"):
                setattr(layer, proj, LoraLinear(w[p + f"self_attn.{proj}_proj.weight"], w[p + f"self_attn.{proj}_proj.bias"]))
            layer.o = LoraLinear(w[p + "self_attn.o_proj.weight"], None)
            for name in ("gate", "up", "down"):
                setattr(layer, name, frozen(p + f"mlp.{name}_proj.weight"))
            layer.norm1, layer.norm2 = frozen(p + "input_layernorm.weight"), frozen(p + "post_attention_layernorm.weight")
            self.layers.append(layer)
        head_dim = c["hidden_size"] // c["num_attention_heads"]
        self.inv_freq = 1.0 / (c["rope_theta"] ** (torch.arange(0, head_dim, 2, dtype=torch.int64).float() / head_dim))

    def forward(self, ids):
        c = self.c
        batch, length = ids.shape
        heads, kv_heads = c["num_attention_heads"], c["num_key_value_heads"]
        head_dim = c["hidden_size"] // heads
        angles = torch.outer(torch.arange(length).float(), self.inv_freq)
        angles = torch.cat((angles, angles), -1)
        cos, sin = angles.cos(), angles.sin()
        mask = torch.full((length, length), float("-inf")).triu(1)
        x = F.embedding(ids, self.embed)
        for layer in self.layers:
            h = rms_norm(x, layer.norm1, c["rms_norm_eps"])
            q = layer.q(h).view(batch, length, heads, head_dim).transpose(1, 2)
            k = layer.k(h).view(batch, length, kv_heads, head_dim).transpose(1, 2)
            v = layer.v(h).view(batch, length, kv_heads, head_dim).transpose(1, 2)
            q, k = q * cos + rotate_half(q) * sin, k * cos + rotate_half(k) * sin
            k = k.repeat_interleave(heads // kv_heads, dim=1)
            v = v.repeat_interleave(heads // kv_heads, dim=1)
            scores = q @ k.transpose(-2, -1) / math.sqrt(head_dim) + mask
            context = (scores.softmax(-1) @ v).transpose(1, 2).reshape(batch, length, heads * head_dim)
            x = x + layer.o(context)
            h = rms_norm(x, layer.norm2, c["rms_norm_eps"])
            x = x + F.linear(F.silu(F.linear(h, layer.gate)) * F.linear(h, layer.up), layer.down)
        return F.linear(rms_norm(x, self.norm, c["rms_norm_eps"]), self.embed)


def token_ids(count, length, vocab):
    # The same ids as the C++ side: a linear congruential sequence, so no library's generator matters.
    state, rows = 12345, []
    for _ in range(count):
        row = []
        for _ in range(length):
            state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
            row.append((state >> 33) % vocab)
        rows.append(row)
    return torch.tensor(rows, dtype=torch.long)


def train(folder, steps, length):
    with open(os.path.join(folder, "config.json")) as f:
        config = json.load(f)
    model = Model(config, read_safetensors(os.path.join(folder, "model.safetensors")))
    model.train()
    trainable = [p for p in model.parameters() if p.requires_grad]
    optimizer = torch.optim.AdamW(trainable, lr=5e-5, weight_decay=0.0)
    ids = token_ids((steps + 1) * ACCUMULATION, length, config["vocab_size"])

    def step(index):
        for b in range(ACCUMULATION):
            row = ids[index * ACCUMULATION + b].unsqueeze(0)
            logits = model(row)
            loss = F.cross_entropy(logits[:, :-1].reshape(-1, logits.shape[-1]), row[:, 1:].reshape(-1))
            (loss / ACCUMULATION).backward()
        torch.nn.utils.clip_grad_norm_(trainable, 1.0)
        optimizer.step()
        optimizer.zero_grad()

    step(0)  # warm-up, not timed
    start = time.monotonic()
    for index in range(1, steps + 1):
        step(index)
    elapsed = time.monotonic() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"side": "python", "threads": torch.get_num_threads(), "steps": steps, "length": length,
                      "steps_per_second": steps / elapsed, "peak_rss_mb": round(peak)}))


def run_side(command, environment):
    load_before = os.getloadavg()[0]
    finished = subprocess.run(command, env=environment, stdout=subprocess.PIPE, text=True, check=True)
    result = json.loads(finished.stdout.strip().splitlines()[-1])
    result["load_before"] = round(load_before, 1)
    print(json.dumps(result), flush=True)


def pair(folder, stack, rounds, thread_counts, steps, length):
    quiet = {k: v for k, v in os.environ.items() if not k.startswith("OMP_")}
    sizes = ["--steps", str(steps), "--length", str(length)]
    for _ in range(rounds):
        run_side([stack, "--model", folder] + sizes, quiet)
        for threads in thread_counts:
            environment = dict(quiet, OMP_NUM_THREADS=str(threads), OMP_WAIT_POLICY="PASSIVE")
            run_side([sys.executable, __file__, "train", folder] + sizes, environment)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["make-checkpoint", "train", "pair"])
    parser.add_argument("folder")
    parser.add_argument("--steps", type=int, default=5)
    parser.add_argument("--length", type=int, default=256)
    parser.add_argument("--stack", help="the stack's benchmark executable (pair)")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--threads", default="2,4,8", help="the script's thread counts (pair)")
    args = parser.parse_args()
    if args.command == "make-checkpoint":
        make_checkpoint(args.folder)
    elif args.command == "train":
        train(args.folder, args.steps, args.length)
    else:
        if not args.stack:
            parser.error("pair needs --stack")
        pair(args.folder, args.stack, args.rounds, [int(t) for t in args.threads.split(",")], args.steps, args.length)


if __name__ == "__main__":
    sys.exit(main())
