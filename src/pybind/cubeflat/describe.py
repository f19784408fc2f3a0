"""cubeflat.info()'s dict as text for people, or as JSON.

    from cubeflat.describe import format_info, info_json
    print("\\n".join(format_info(cubeflat.info("data.px"))))

The command's --info and --info --json print these.
"""

from __future__ import annotations

import json
from typing import Any

# Table facts printed before the others, in this order, as the command has
# always printed them.
_FIRST = ("title", "contents", "units", "source")

_MEASURE_FIELDS = ("unit", "decimals", "reference_period", "base_period",
                   "price_basis", "stock_flow", "day_adjusted",
                   "seasonally_adjusted", "last_updated", "contact")


def _note_lines(notes, what, indent=""):
    return [f"{indent}[{what}{' (mandatory)' if n['mandatory'] else ''}: "
            f"{n['text']}]" for n in notes]


def _dimension_lines(dim):
    """The facts of one dimension, after its values."""
    facts = [f"{key}: {dim[key]}" for key in
             ("code", "type", "role", "map", "domain", "elimination")
             if dim.get(key) is not None]
    if dim.get("time_frequency") is not None:
        facts.append(f"time frequency: {dim['time_frequency']}")
    out = [f"  [{'; '.join(facts)}]"] if facts else []
    out += _note_lines(dim.get("notes", []), "note", "  ")
    for note in dim.get("value_notes", []):
        out += _note_lines([note], f"value note {note['code']}", "  ")
    for code, decimals in dim.get("precision", {}).items():
        out.append(f"  [decimals of {code}: {decimals}]")
    parents = dim.get("parents")
    if parents:
        out += [f"  [{code} in {parent}]"
                for code, parent in zip(dim["codes"], parents)
                if parent is not None]
    return out


def format_info(info: dict[str, Any]) -> list[str]:
    """The metadata of one file as lines of text: what the file says of the
    table first, then each dimension with its values and facts. Lines
    appear only for what the file has."""
    out = [f"{key}: {info[key]}" for key in _FIRST if info[key] is not None]
    table = info.get("table", {})
    out += [f"{key.replace('_', ' ')}: {text}" for key, text in table.items()
            if key not in _FIRST]
    out += _note_lines(info.get("notes", []), "note")
    for symbol, meaning in info.get("symbols", {}).items():
        out.append(f"symbol {symbol}: {meaning}")
    if info.get("contents_dimension") is not None:
        for m in info.get("measures", []):
            facts = [f"{key.replace('_', ' ')} {m[key]}"
                     for key in _MEASURE_FIELDS if m[key] is not None]
            if facts:
                out.append(f"measure {m['label']}: {', '.join(facts)}")
    out.append(f"encoding: {info['encoding'] or 'none (bytes as they are)'}")
    if info["languages"]:
        default = f" (default {info['language']})" if info["language"] else ""
        out.append(f"languages: {', '.join(info['languages'])}{default}")
    keys = " (data in KEYS form)" if info["keys"] else ""
    out.append(f"cells: {info['cells']}{keys}")
    for n, dim in enumerate(info["dimensions"], 1):
        codes, labels = dim["codes"], dim["labels"]
        out.append(f"dimension {n}: {dim['name']} ({len(labels)} values)")
        width = max(map(len, codes), default=0)
        out += [f"  {code:<{width}}  {label}" if code != label
                else f"  {label}" for code, label in zip(codes, labels)]
        out += _dimension_lines(dim)
    for note in info.get("cell_notes", []):
        cell = ", ".join("*" if c is None else c for c in note["cell"])
        out += _note_lines([note], f"cell note ({cell})")
    return out


def info_json(info: dict[str, Any]) -> str:
    """The dict as one line of JSON. Text that the file's bytes left
    undecoded (surrogate escapes) stays as it is, for the caller to encode
    with "surrogateescape"."""
    return json.dumps(info, ensure_ascii=False)
