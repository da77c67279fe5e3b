"""The reports of a bench run, written apart from the measuring: docs/performance.md from the
results of every part, with the prose of bench/report_template.md; its plot; the README's table;
and the command's section, put last in the same report."""

from __future__ import annotations

import os
import platform
import re
import string
import subprocess
from pathlib import Path

import bytes_calls
import cipher_calls
import core
import list_calls
import streams
from sampler import KIB, MIB, PLACEMENTS, label

ROOT = Path(__file__).resolve().parent.parent
TEMPLATE = Path(__file__).with_name("report_template.md")
KEYS = [16, 128]


def sections() -> dict[str, str]:
    """The template's sections by name, their text with its {fields} unfilled."""
    text = TEMPLATE.read_text(encoding="utf-8")
    parts = re.split(r"^<!-- section (\w+) -->\n", text, flags=re.MULTILINE)
    return dict(zip(parts[1::2], parts[2::2], strict=True))


def placeholders(text: str) -> set[str]:
    """The names of the fields that text names: `load_start` for `{load_start:.2f}`."""
    return {field for _, field, _, _ in string.Formatter().parse(text) if field is not None}


def section(name: str, **fields) -> list[str]:
    """The lines of the template's section name, its fields filled in: exactly the fields it
    names, so that a value written here has its place in the template and the other way round."""
    text = sections()[name]
    if set(fields) != placeholders(text):
        raise ValueError(
            f"section {name} names {sorted(placeholders(text))}, the report gives {sorted(fields)}"
        )
    return text.strip("\n").format(**fields).split("\n")


def us(seconds: float) -> str:
    return f"{seconds * 1e6:.2f}"


# The columns of a ratio measured at each placement of the input (sampler.placed), their mean and its goal.
PLACED_HEADER = " | ".join(f"ratio at +{p}" for p in PLACEMENTS) + " | mean ratio | goal |"
PLACED_ALIGN = "---:|" * (len(PLACEMENTS) + 2)


def placed_cells(ratio_at: dict[int, float], ratio: float, goal) -> str:
    """The ratios at each placement, their mean and the goal that judges it, as table cells."""
    return " | ".join(f"{ratio_at[p]:.3f}" for p in PLACEMENTS) + f" | {goal.show(ratio, 3)} | {goal.cell} |"


def commit() -> str:
    """The commit of the source tree, with "+changes" if it differs from it."""
    try:
        head = subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True, text=True, check=True
        ).stdout.strip()
        dirty = subprocess.run(
            ["git", "status", "--porcelain", "src"], cwd=ROOT, capture_output=True, text=True
        )
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return head + ("+changes" if dirty.stdout.strip() else "")


def machine() -> str:
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            model = next(line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return f"{model}, {os.cpu_count()} logical CPUs, Python {platform.python_version()}"


def bytes_tables(rows: list[dict]) -> list[str]:
    aes, copy = bytes_calls.AES_GOAL, bytes_calls.COPY_GOAL
    lines = [
        *section("bytes_aes", aes_goal=aes),
        "",
        "| call | message | path | zaq_bytes, 16 B key | zaq_bytes, 128 B key | cryptography | PyCryptodome |"
        " ratio to AES | goal |",
        "|---|---|---|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        t = r["times"]
        if "vs_aes" not in r:
            continue
        lines.append(
            f"| {r['op']} | {label(r['size'])} | {r['path']} | "
            f"{us(t['zaq_bytes/16'])} | {us(t['zaq_bytes/128'])} | "
            f"{us(t['cryptography'])} | {us(t['PyCryptodome'])} | "
            f"{aes.show(r['vs_aes'][16], 3)}, {aes.show(r['vs_aes'][128], 3)} | {aes.cell} |"
        )
    placed = [r for r in rows if "vs_copy" in r]
    kept, samples = (sum(r["held"][i] for r in placed) for i in (0, 1))
    lines += [
        "",
        *section(
            "bytes_copy",
            copy_goal=copy,
            copy_from=label(bytes_calls.COPY_FROM),
            kept=f"all {samples}" if kept == samples else f"{kept} of {samples}",
        ),
        "",
        "| call | message | key | path | zaq_bytes | copy | " + PLACED_HEADER,
        "|---|---|---:|---|---:|---:|" + PLACED_ALIGN,
    ]
    for r in placed:
        for n in bytes_calls.KEYS:
            t = r["copy_times"]
            lines.append(
                f"| {r['op']} | {label(r['size'])} | {n} B | {r['path']} | {us(t[f'zaq_bytes/{n}'])} | "
                f"{us(t['copy'])} | " + placed_cells(r["vs_copy_at"][n], r["vs_copy"][n], copy)
            )
    return [*lines, ""]


def stream_tables(results: dict) -> list[str]:
    lines = []
    if "update_into" in results:
        goal = streams.UPDATE_INTO_GOAL
        lines += [
            *section("update_into", chunk=label(streams.CHUNK), goal=goal),
            "",
            "| context | update_into | copy | " + PLACED_HEADER,
            "|---|---:|---:|" + PLACED_ALIGN,
        ]
        lines += [
            f"| {r['kind']} | {us(r['times']['update_into'])} | {us(r['times']['copy'])} | "
            + placed_cells(r["ratio_at"], r["ratio"], goal)
            for r in results["update_into"]
        ]
        lines.append("")
    if "threads" in results:
        lines += [*section("threads"), "", "| call | chunk | speed-up | goal |", "|---|---|---:|---:|"]
        lines += [
            f"| {r['call']} | {label(r['size'])} | "
            + (
                f"{r['goal'].show(r['speedup'], 2)} | {r['goal'].cell} |"
                if r["goal"]
                else f"{r['speedup']:.2f} | none |"
            )
            for r in results["threads"]
        ]
        lines.append("")
    if "stream" in results:
        s, goal = results["stream"], streams.STREAM_GOAL
        lines += [
            *section(
                "stream",
                total=label(s["total"]),
                chunk=label(streams.CHUNK),
                above_start=goal.show(s["above_start"] / MIB, 1),
                goal=goal,
                rate=2 * s["total"] / s["seconds"] / 1e9,
            ),
            "",
        ]
    return lines


def cipher_tables(results: dict) -> list[str]:
    """The report's section on Cipher."""
    lines = [
        "",
        *section(
            "cipher",
            record=cipher_calls.RECORD,
            records_goal=cipher_calls.RECORDS_GOAL,
            spread_goal=cipher_calls.SPREAD_GOAL,
        ),
        "",
        "| key | Cipher.encrypt | Cipher.decrypt | zaq_bytes.encrypt | zaq_bytes.decrypt |",
        "|---:|---:|---:|---:|---:|",
    ]
    for r in results.get("records", []):
        t = r["times"]
        lines.append(
            f"| {r['key']} B | {t['Cipher.encrypt'] * 1e9:.0f} | {t['Cipher.decrypt'] * 1e9:.0f} | "
            f"{t['encrypt'] * 1e9:.0f} | {t['decrypt'] * 1e9:.0f} |"
        )
    lines += [
        "",
        "| call | size | time | beside | its time | " + PLACED_HEADER,
        "|---|---:|---:|---|---:|" + PLACED_ALIGN,
    ]
    for r in results.get("into", []):
        t, goal = r["times"], r["goal"]
        lines.append(
            f"| Cipher.{r['op']} | {label(r['size'])} | {us(t[r['op']])} | {r['base']} | "
            f"{us(t[r['base']])} | " + placed_cells(r["ratio_at"], r["ratio"], goal)
        )
    return [*lines, ""]


def list_tables(results: dict) -> list[str]:
    lines = [
        *section("list"),
        "",
        "| call | message | path | key | zaq (µs) | floor (µs) | ratio | goal |",
        "|---|---|---|---|---:|---:|---:|---:|",
    ]
    for r in results["list"]:
        lines.append(
            f"| {r['op']} | {label(r['size'])} | {r['path']} | {r['key']} B | {r['real'] * 1e6:.2f} | "
            f"{r['floor'] * 1e6:.2f} | {r['goal'].show(r['ratio'], 3)} | {r['goal'].cell} |"
        )
    model = results["model"]
    fields = {
        "model": model["model"] * 1e3,
        "times": model["model"] / model["native"],
        "native": model["native"] * 1e6,
    }
    return [*lines, "", *section("model", **fields), ""]


def core_section(rows: list[dict]) -> list[str]:
    lines = [
        *section("core"),
        "",
        "| ratio | figure | goal |",
        "|---|---:|---:|",
        *core.core_ratios(rows),
        "",
    ]
    lines += [*section("core_benchmarks", isa_names=", ".join(core.ISA_NAMES)), ""]
    lines += ["| benchmark | time (ns) | GB/s |", "|---|---:|---:|"]
    return lines + [f"| {r['name']} | {r['ns']:.1f} | {r['gbps']:.2f} |" for r in rows]


def summary_table(results: dict) -> list[str]:
    """Encryption throughput in MB/s under a 16-byte key, one row per size, as the README shows it."""
    lists = {r["size"]: r["real"] for r in results.get("list", []) if r["op"] == "encrypt" and r["key"] == 16}
    rows = [
        "| message | path | `zaq.encrypt` (lists) | `zaq_bytes.encrypt` | cryptography AES-128-ECB + PKCS#7 |"
        " PyCryptodome AES-128-ECB + pad | `bytearray(data)` |",
        "|---|---|---:|---:|---:|---:|---:|",
    ]
    for r in results.get("bytes", []):
        if r["op"] != "encrypt" or r["size"] not in (16, 64 * KIB, MIB, 16 * MIB):
            continue

        def rate(seconds: float | None, size: int = r["size"]) -> str:
            if not seconds:
                return "n/a"
            rate = size / seconds / 1e6
            return f"{rate:,.0f}" if rate >= 100 else f"{rate:.1f}"

        t = r["times"]
        cells = [lists.get(r["size"]), t["zaq_bytes/16"], t["cryptography"], t["PyCryptodome"], t.get("copy")]
        rows.append(f"| {label(r['size'])} | {r['path']} | " + " | ".join(rate(c) for c in cells) + " |")
    return rows


README_START, README_END = "<!-- bench:table -->", "<!-- /bench:table -->"


def readme_block(results: dict, load: tuple[float, float]) -> list[str]:
    """The README's performance table and the line under it."""
    readme = section("readme", machine=machine(), load_start=load[0], load_end=load[1])
    return ["", *summary_table(results), "", *readme, ""]


def update_readme(results: dict, load: tuple[float, float], readme: Path) -> None:
    """Rewrites the README's performance table, between its bench:table markers, from this run."""
    text = readme.read_text(encoding="utf-8")
    start, end = text.index(README_START) + len(README_START), text.index(README_END)
    readme.write_text(text[:start] + "\n".join(readme_block(results, load)) + text[end:], encoding="utf-8")


def report(
    results: dict, core_rows: list[dict], load: tuple[float, float], out: Path, verdict: list[str]
) -> None:
    """Writes docs/performance.md (out) from the results of the modules' parts and the C++ core's rows."""
    out.write_text("\n".join(report_lines(results, core_rows, load, verdict)), encoding="utf-8")


def report_lines(
    results: dict, core_rows: list[dict], load: tuple[float, float], verdict: list[str]
) -> list[str]:
    """The lines of docs/performance.md but the command's section."""
    head = section("head", machine=machine(), load_start=load[0], load_end=load[1], commit=commit())
    lines = [*head, "", *(f"- {line}" for line in verdict), ""]
    if "bytes" in results:
        lines += [*section("summary"), "", *summary_table(results), ""]
        lines += bytes_tables(results["bytes"])
    lines += stream_tables(results)
    lines += cipher_tables(results.get("cipher", {}))
    if "list" in results:
        lines += list_tables(results)
    if core_rows:
        lines += core_section(core_rows)
    return [*lines, "", *section("plot"), ""]


def plot(results: dict, core: list[dict], png: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 2, figsize=(13, 9))
    ax = axes[0][0]
    for row_op, style in (("encrypt", "-"), ("decrypt", "--")):
        rows = [r for r in results.get("bytes", []) if r["op"] == row_op]
        if not rows:
            continue
        for name in [f"zaq_bytes/{KEYS[0]}", f"zaq_bytes/{KEYS[-1]}", *bytes_calls.AES_LIBRARIES]:
            ax.plot(
                [label(r["size"]) for r in rows],
                [r["size"] / r["times"][name] / 1e9 for r in rows],
                style,
                marker="o",
                label=f"{name} {row_op}",
            )
    ax.set(title="One-shot calls, bytes to bytes (median)", xlabel="message size", ylabel="GB/s")
    ax.set_yscale("log")
    ax.legend(fontsize=7)

    ax = axes[0][1]
    copy_rows = [r for r in results.get("bytes", []) if "vs_copy" in r]
    for row_op in ("encrypt", "decrypt"):
        rows = [r for r in copy_rows if r["op"] == row_op]
        for key in KEYS:
            ax.plot(
                [label(r["size"]) for r in rows],
                [r["vs_copy"][key] for r in rows],
                marker="o",
                label=f"zaq_bytes.{row_op}, {key}-byte key",
            )
    ax.axhline(bytes_calls.COPY_GOAL.value, color="grey", linestyle="--", linewidth=0.8)
    ax.set(
        title="zaq_bytes call / bytearray(data), mean of four placements",
        xlabel="message size",
        ylabel="ratio",
    )
    ax.legend(fontsize=7)

    ax = axes[1][0]
    for op in ("encrypt", "decrypt"):
        for key in KEYS:
            pts = [r for r in results.get("list", []) if r["op"] == op and r["key"] == key]
            ax.plot(
                [label(r["size"]) for r in pts],
                [r["ratio"] for r in pts],
                marker="o",
                label=f"zaq.{op}, {key}-byte key",
            )
    ax.axhline(list_calls.GOAL.value, color="grey", linestyle="--", linewidth=0.8)
    ax.axhline(list_calls.GOAL_16.value, color="grey", linestyle=":", linewidth=0.8)
    ax.set(title="zaq call (lists of int) / conversion floor (median)", xlabel="message size", ylabel="ratio")
    ax.legend(fontsize=7)

    ax = axes[1][1]
    series = {
        "encrypt_message/16": "encrypt_message, 16-byte key",
        "decrypt_message/16": "decrypt_message, 16-byte key",
        "aes_128_ecb": "OpenSSL AES-128-ECB",
        "memcpy_copy": "new vector + memcpy",
    }
    for prefix, name in series.items():
        pts = sorted(
            (int(r["name"].rsplit("/", 1)[1]), r["gbps"]) for r in core if r["name"].startswith(prefix + "/")
        )
        ax.plot([label(s) for s, _ in pts], [g for _, g in pts], marker="o", label=name)
    ax.set(title="C++ core throughput (median)", xlabel="message size", ylabel="GB/s")
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(png, dpi=90)


# ---- the command's section ----------------------------------------------------------------------

COMMAND_HEADING = "## The zaq command"


def command_report(results: dict, verdict: list[str]) -> list[str]:
    load = results["load"]
    fields = {
        "rounds": results["rounds"],
        "start_rounds": results["start_rounds"],
        "where": results["where"],
        "load_start": load[0],
        "load_end": load[1],
    }
    lines = [
        *section("command", **fields),
        "",
        "| command | median (s) | ratio | goal | fastest (s) | ratio | processor (s) | ratio |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for part in ("files", "pipes", "start"):
        for i, r in enumerate(results[part]["rows"]):
            goal = r["goal"]
            mark = goal.cell if goal else "1" if i == 0 else ""
            ratio = goal.show(r["ratio"], 2) if goal else f"{r['ratio']:.2f}"
            what = f"`{r['command']}`".replace("|", "\\|") + ("" if part == "start" else ", 1 GiB")
            lines.append(
                f"| {what} | {r['seconds']:.4f} | {ratio} | {mark} "
                f"| {r['fastest']:.4f} | {r['fastest_ratio']:.2f} | {r['cpu']:.4f} | {r['cpu_ratio']:.2f} |"
            )
    memory = results["memory"]
    goal = memory["goal"]
    lines += ["", *section("command_processor", size=memory["size"] // (1 << 30), goal=goal), ""]
    lines += [
        f"- {name}: {goal.show(peak / MIB, 1) if name in ('encrypt', 'decrypt') else f'{peak / MIB:.1f}'} MiB"
        for name, peak in memory["peaks"].items()
    ]
    return [*lines, "", "Verdict: " + "; ".join(verdict), ""]


def write_command_report(lines: list[str], out: Path) -> None:
    """Puts the command's section last in out, in place of one from an earlier run."""
    text = out.read_text(encoding="utf-8") if out.exists() else ""
    if COMMAND_HEADING in text:
        text = text[: text.index(COMMAND_HEADING)]
    out.write_text(text.rstrip("\n") + "\n\n" + "\n".join(lines), encoding="utf-8")
