#!/usr/bin/env bash
# Runs the crypto wrapper benchmarks and `openssl speed` for the same
# primitives, and prints operations per second side by side with their ratio
# (wrapper / OpenSSL; 1.00 means no overhead). BIP-340, NIP-44 and HPKE have
# no `openssl speed` counterpart and are listed alone.
#
#   tools/crypto_speed.sh [build-dir]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench=$build/bench/crypto/crypto_bench
seconds=${KESTRANE_SPEED_SECONDS:-3}
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build --target crypto_bench)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bench" --benchmark_format=json --benchmark_min_time="$seconds" >"$tmp/bench.json"
openssl speed -mr -seconds "$seconds" ed25519 ecdhx25519 >"$tmp/pk.txt" 2>/dev/null
for bytes in 1024 65536; do
  openssl speed -mr -seconds "$seconds" -bytes "$bytes" -aead -evp aes-128-gcm >"$tmp/gcm-$bytes.txt" 2>/dev/null
done

python3 - "$tmp" <<'PY'
import json, sys, pathlib
tmp = pathlib.Path(sys.argv[1])
ours = {}
for b in json.loads((tmp / "bench.json").read_text())["benchmarks"]:
    scale = {"ns": 1e9, "us": 1e6, "ms": 1e3}[b["time_unit"]]
    ours[b["name"]] = scale / b["real_time"]

# Machine-readable `openssl speed` lines:
#   +F5:<i>:<bits>:<ops/s>:<s/op>                      ECDH
#   +F6:<i>:<bits>:<name>:<sign/s>:<verify/s>          EdDSA
#   +F:<i>:<name>:<bytes/s>                            cipher, one buffer size
ossl = {}
for line in (tmp / "pk.txt").read_text().splitlines():
    f = line.split(":")
    if f[0] == "+F6" and f[3] == "Ed25519":
        ossl["ed25519 sign"], ossl["ed25519 verify"] = float(f[4]), float(f[5])
    elif f[0] == "+F5":
        ossl["x25519"] = float(f[3])
for size in (1024, 65536):
    for line in (tmp / f"gcm-{size}.txt").read_text().splitlines():
        f = line.split(":")
        if f[0] == "+F":
            ossl[f"aes-128-gcm seal {size}"] = float(f[3]) / size

rows = [
    ("ed25519 sign", "BM_Ed25519Sign"),
    ("ed25519 verify", "BM_Ed25519Verify"),
    ("x25519", "BM_X25519"),
    ("aes-128-gcm seal 1024", "BM_Aes128GcmSeal/1024"),
    ("aes-128-gcm seal 65536", "BM_Aes128GcmSeal/65536"),
    ("hpke seal 1 KiB", "BM_HpkeSealBase"),
    ("hpke open 1 KiB", "BM_HpkeOpenBase"),
    ("bip340 sign", "BM_Bip340Sign"),
    ("bip340 verify", "BM_Bip340Verify"),
    ("nip44 encrypt 1 KiB", "BM_Nip44Encrypt"),
    ("nip44 decrypt 1 KiB", "BM_Nip44Decrypt"),
]
print(f"{'primitive':24} {'ours op/s':>12} {'openssl op/s':>13} {'ratio':>6}")
for label, name in rows:
    mine = ours.get(name)
    if mine is None:
        continue
    ref = ossl.get(label)
    print(f"{label:24} {mine:12.0f} " + (f"{ref:13.0f} {mine / ref:6.2f}" if ref else f"{'-':>13} {'-':>6}"))
PY
