"""Instructions per call of zaq_bytes, counted with valgrind's callgrind, for builds side by side.

Builds nothing: each argument names a directory that holds a built zaq_bytes module, as
LABEL=DIRECTORY (or DIRECTORY alone, labelled by its name). For every call and build, two
processes run under callgrind: one sets everything up and makes each call a few times, the
other does the same and then makes the call N times more; the difference over N is the count
per call, the Python loop around it included (the same in every build). Counts are exact and
repeat from run to run, so one run of each is enough.

    python bench/callgrind_calls.py old=OLD/build/dev new=NEW/build/dev
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

KIB = 1024

# What every process sets up: a 16-byte key, a Cipher, an Encryptor and each call's arguments.
SETUP = """
import sys
sys.path.insert(0, {path!r})
import zaq_bytes
key = bytes(range(16))
cipher = zaq_bytes.Cipher(key)
encryptor = cipher.encryptor()
data = bytes(range(256)) * ({size} // 256) + bytes({size} % 256)
ciphertext = zaq_bytes.encrypt(data, key)
out = bytearray({size} + 16)
calls = {{
    "zaq_bytes.encrypt": lambda: zaq_bytes.encrypt(data, key),
    "zaq_bytes.decrypt": lambda: zaq_bytes.decrypt(ciphertext, key),
    "Encryptor.update_into": lambda: encryptor.update_into(data, out),
    "Cipher.encrypt": lambda: cipher.encrypt(data),
    "Cipher.decrypt": lambda: cipher.decrypt(ciphertext),
}}
for warm in calls.values():
    for _ in range(20):
        warm()
"""

# The loop measured: the call written out in it, not through the lambda above.
LOOP = {
    "zaq_bytes.encrypt": "encrypt(data, key)",
    "zaq_bytes.decrypt": "decrypt(ciphertext, key)",
    "Encryptor.update_into": "update_into(data, out)",
    "Cipher.encrypt": "cipher_encrypt(data)",
    "Cipher.decrypt": "cipher_decrypt(ciphertext)",
}
BIND = """
encrypt, decrypt = zaq_bytes.encrypt, zaq_bytes.decrypt
update_into = encryptor.update_into
cipher_encrypt, cipher_decrypt = cipher.encrypt, cipher.decrypt
for _ in range({count}):
    {call}
"""

SIZES = [16, 64 * KIB]


def instructions(python: str, program: str) -> int:
    """Instructions that callgrind counts for python running program."""
    with tempfile.TemporaryDirectory() as work:
        script = Path(work, "calls.py")
        script.write_text(program)
        result = subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={work}/out", python, "-S", str(script)],
            capture_output=True,
            text=True,
            env={**os.environ, "PYTHONHASHSEED": "0"},
            check=False,
        )
        found = re.search(r"Collected : (\d+)", result.stderr)
        if result.returncode != 0 or found is None:
            sys.exit(f"callgrind failed:\n{result.stderr[-2000:]}")
        return int(found.group(1))


def per_call(python: str, path: str, size: int, name: str, count: int) -> float:
    setup = SETUP.format(path=path, size=size)
    loop = BIND.format(count=count, call=LOOP[name])
    base = instructions(python, setup + BIND.format(count=0, call=LOOP[name]))
    return (instructions(python, setup + loop) - base) / count


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "builds", nargs="+", help="LABEL=DIRECTORY of a built zaq_bytes; the first is the base"
    )
    parser.add_argument("--python", default=sys.executable, help="the interpreter the modules were built for")
    parser.add_argument("--calls", nargs="*", choices=list(LOOP), default=list(LOOP))
    args = parser.parse_args()
    builds = [b.split("=", 1) if "=" in b else (Path(b).name, b) for b in args.builds]

    head = "| call | size | " + " | ".join(label for label, _ in builds)
    head += "".join(f" | {label} / {builds[0][0]}" for label, _ in builds[1:]) + " |"
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    for size in SIZES:
        count = 2000 if size <= KIB else 100
        for name in args.calls:
            counts = [
                per_call(args.python, str(Path(path).resolve()), size, name, count) for _, path in builds
            ]
            cells = [f"{c:,.0f}" for c in counts]
            cells += [f"{c / counts[0] - 1:+.2%}" for c in counts[1:]]
            size_label = f"{size // KIB} KiB" if size >= KIB else f"{size} B"
            print(f"| {name} | {size_label} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
