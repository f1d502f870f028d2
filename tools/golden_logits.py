#!/usr/bin/python3
"""Writes tests/fixtures/finetuning/golden_logits.json: next-token logits of tiny decoder-only
checkpoints, with and without a LoRA adapter, computed by a forward pass written here from the
published architecture (python3-torch, no model library). The C++ test writes the same
checkpoints from the same closed-form weights and compares the stack's logits with these
figures, so an error the stack makes consistently (in attention, rotary positions, the MLP,
tied embeddings or the adapter's scaling) fails a test instead of agreeing with itself.

Run by hand with Debian's python3-torch when the cases change:
    /usr/bin/python3 tools/golden_logits.py
"""

import json
import math
import os

import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "fixtures", "finetuning", "golden_logits.json")

BASE_CONFIG = {
    "vocab_size": 264, "hidden_size": 32, "intermediate_size": 64, "num_hidden_layers": 2,
    "num_attention_heads": 4, "num_key_value_heads": 2, "max_position_embeddings": 1024,
    "rms_norm_eps": 1e-6, "rope_theta": 10000.0, "hidden_act": "silu", "torch_dtype": "float32",
}
WEIGHT_SCALE = 0.08
ADAPTER_SCALE = 0.05
IDS = [1, 2, 3, 258, 5, 200, 17]


def name_phase(name):
    """A phase per tensor name, so tensors of one shape differ."""
    return sum((k + 1) * b for k, b in enumerate(name.encode())) % 997


def closed_form(name, shape, scale, offset=0.0):
    """offset + scale * sin(1 + 0.7548776662 (i + 1) + phase / 10), rounded to float32."""
    count = math.prod(shape)
    phase = name_phase(name) / 10.0
    values = [offset + scale * math.sin(1.0 + 0.7548776662 * (i + 1) + phase) for i in range(count)]
    return torch.tensor(values, dtype=torch.float64).to(torch.float32).reshape(shape)


def weight(name, shape):
    if name.endswith("norm.weight"):
        return closed_form(name, shape, 0.1, offset=1.0)
    return closed_form(name, shape, WEIGHT_SCALE)


class Linear:
    def __init__(self, name, out_features, in_features, bias, adapter):
        self.weight = weight(name + ".weight", [out_features, in_features])
        self.bias = weight(name + ".bias", [out_features]) if bias else None
        self.lora = None
        if adapter and name.rsplit(".", 1)[-1] in adapter["target_modules"]:
            r = adapter["r"]
            a = closed_form("base_model.model." + name + ".lora_A.weight", [r, in_features], ADAPTER_SCALE)
            b = closed_form("base_model.model." + name + ".lora_B.weight", [out_features, r], ADAPTER_SCALE)
            scaling = adapter["lora_alpha"] / (math.sqrt(r) if adapter.get("use_rslora") else r)
            self.lora = (a, b, scaling)

    def __call__(self, x):
        y = x @ self.weight.T
        if self.bias is not None:
            y = y + self.bias
        if self.lora:
            a, b, scaling = self.lora
            y = y + (x @ a.T @ b.T) * scaling
        return y


def rms_norm(x, w, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def rotate_half(x):
    half = x.shape[-1] // 2
    return torch.cat([-x[..., half:], x[..., :half]], dim=-1)


def forward(config, adapter, ids):
    hidden, heads, kv_heads = config["hidden_size"], config["num_attention_heads"], config["num_key_value_heads"]
    head_dim = hidden // heads
    inter, vocab, eps = config["intermediate_size"], config["vocab_size"], config["rms_norm_eps"]
    qwen2 = config["model_type"] == "qwen2"
    embed = weight("model.embed_tokens.weight", [vocab, hidden])

    length = len(ids)
    inv_freq = 1.0 / (config["rope_theta"] ** (torch.arange(0, head_dim, 2, dtype=torch.float32) / head_dim))
    freqs = torch.outer(torch.arange(length, dtype=torch.float32), inv_freq)
    emb = torch.cat([freqs, freqs], dim=-1)
    cos, sin = emb.cos(), emb.sin()
    causal = torch.full((length, length), float("-inf")).triu(1)

    x = embed[torch.tensor(ids)]
    for layer in range(config["num_hidden_layers"]):
        p = f"model.layers.{layer}."
        q_proj = Linear(p + "self_attn.q_proj", heads * head_dim, hidden, qwen2, adapter)
        k_proj = Linear(p + "self_attn.k_proj", kv_heads * head_dim, hidden, qwen2, adapter)
        v_proj = Linear(p + "self_attn.v_proj", kv_heads * head_dim, hidden, qwen2, adapter)
        o_proj = Linear(p + "self_attn.o_proj", hidden, heads * head_dim, False, adapter)
        gate = Linear(p + "mlp.gate_proj", inter, hidden, False, adapter)
        up = Linear(p + "mlp.up_proj", inter, hidden, False, adapter)
        down = Linear(p + "mlp.down_proj", hidden, inter, False, adapter)

        h = rms_norm(x, weight(p + "input_layernorm.weight", [hidden]), eps)
        q = q_proj(h).view(length, heads, head_dim).transpose(0, 1)
        k = k_proj(h).view(length, kv_heads, head_dim).transpose(0, 1)
        v = v_proj(h).view(length, kv_heads, head_dim).transpose(0, 1)
        q = q * cos + rotate_half(q) * sin
        k = k * cos + rotate_half(k) * sin
        k = k.repeat_interleave(heads // kv_heads, dim=0)
        v = v.repeat_interleave(heads // kv_heads, dim=0)
        scores = q @ k.transpose(-1, -2) / math.sqrt(head_dim) + causal
        attended = (scores.softmax(-1) @ v).transpose(0, 1).reshape(length, heads * head_dim)
        x = x + o_proj(attended)

        h = rms_norm(x, weight(p + "post_attention_layernorm.weight", [hidden]), eps)
        x = x + down(torch.nn.functional.silu(gate(h)) * up(h))

    x = rms_norm(x, weight("model.norm.weight", [hidden]), eps)
    head = embed if config["tie_word_embeddings"] else weight("lm_head.weight", [vocab, hidden])
    return (x @ head.T).to(torch.float64)


def summary(logits):
    """The figures the stack's probe prints: the last position in full, checksums over all."""
    flat = logits.flatten().tolist()
    weighted = sum(x * ((i % 1000) + 1) / 1000.0 for i, x in enumerate(flat))
    return {"last_logits": logits[-1].tolist(),
            "checksum": {"sum": sum(flat), "abs_sum": sum(abs(x) for x in flat), "weighted": weighted}}


def case(name, model_type, adapter=None):
    config = dict(BASE_CONFIG, model_type=model_type, tie_word_embeddings=model_type == "qwen2")
    with torch.no_grad():
        logits = forward(config, adapter, IDS)
    return dict({"name": name, "config": config, "adapter": adapter, "ids": IDS}, **summary(logits))


def adapter_config(**changes):
    config = {"peft_type": "LORA", "r": 4, "lora_alpha": 8, "lora_dropout": 0.0, "bias": "none",
              "target_modules": ["q_proj", "v_proj", "o_proj", "down_proj"], "use_rslora": False}
    config.update(changes)
    return config


def main():
    torch.set_num_threads(1)
    cases = [
        case("llama", "llama"),
        case("qwen2, tied embeddings and attention biases", "qwen2"),
        case("qwen2 with a LoRA adapter", "qwen2", adapter_config()),
        case("llama with a rank-stabilised LoRA adapter", "llama",
             adapter_config(use_rslora=True, target_modules=["k_proj", "gate_proj", "up_proj"])),
    ]
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump({"weight_scale": WEIGHT_SCALE, "adapter_scale": ADAPTER_SCALE, "cases": cases}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
