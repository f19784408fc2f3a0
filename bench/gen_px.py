"""Deterministic generator of large PX files for the benchmarks.

    python bench/gen_px.py OUT.px --data-mb 100 --dims 4 [--seed 1] [--keys]

The cube looks like a statistics office's table: a large Region dimension
(generated names, some non-ASCII, some with a comma) that absorbs the size,
then a choice of Industry, Sex, Age, Year and Information. Some dimensions
have CODES, some labels need CSV quoting, values carry decimals and a few
missing markers ("." and "..", bare and quoted). Metadata lists are wrapped
over several lines as real files do.

With `--encoding cp1252` the metadata is written in Windows-1252 (declared by
CHARSET="ANSI" and CODEPAGE="windows-1252", as Finnish and Swedish offices
do), for timing the converter's decoding; labels lose the few letters that
code page lacks.

The data section is a pool of pre-generated lines repeated up to the cell
count, so a 1 GB file takes seconds to write; the pool is large enough that
the scanner never sees a short cycle. A sidecar OUT.px.json describes the
cube (extents, cell count, a select filter keeping about a tenth of the
rows) for the bench driver.

With --keys the data section is in KEYS form, as Statistics Sweden writes
it: every STUB dimension has a KEYS statement (Region by its codes, the
others by labels), each data line starts with the keys of its STUB row, and
about one row in twenty, a row of zeros, is left out. --twin PATH also
writes the same cube as a dense file, with those rows as zeros.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import random
from dataclasses import dataclass, field

MAX_REGIONS = 50_000
POOL_VALUES = 1 << 20
META_LINE_WIDTH = 200


@dataclass
class Dimension:
    name: str
    labels: list[str]
    codes: list[str] | None = None
    extra: list[str] = field(default_factory=list)  # extra metadata lines


INDUSTRIES = [
    ("A", "Agriculture, forestry and fishing"),
    ("B", "Mining and quarrying"),
    ("C", "Manufacturing"),
    ("D", "Electricity, gas, steam and air conditioning supply"),
    ("E", "Water supply; sewerage, waste management and remediation"),
    ("F", "Construction"),
    ("G", "Wholesale and retail trade; repair of motor vehicles"),
    ("H", "Transportation and storage"),
    ("I", "Accommodation and food service activities"),
    ("J", "Information and communication"),
    ("K", "Financial and insurance activities"),
    ("L", "Real estate activities"),
    ("M", "Professional, scientific and technical activities"),
    ("N", "Administrative and support service activities"),
    ("O", "Public administration and defence"),
    ("P", "Education"),
    ("Q", "Human health and social work activities"),
    ("R", "Arts, entertainment and recreation"),
    ("S", "Other service activities"),
    ("T", "Activities of households as employers"),
    ("U", "Activities of extraterritorial organisations"),
]

AGES = (
    [("TOTAL", "Total")]
    + [(f"Y{a}-{a + 4}", f"{a}-{a + 4} years") for a in range(0, 85, 5)]
    + [("Y_GE85", "85 years and over")]
)

INFORMATION = [
    ("va_cp", "Value added, current prices (EUR million)"),
    ("emp", "Employed persons"),
    ("idx", "Volume index (2015=100)"),
]

SYLLABLES = [
    "har", "ju", "kö", "la", "ma", "nø", "ri", "sä", "ta", "vi", "be", "gé",
    "lo", "mi", "ån", "ro", "su", "wa", "ze", "łó", "dź", "ka", "pe", "to",
]
SUFFIXES = ["", "", "", "berg", "by", "stad", "ville", "öy", "kylä", "dorf"]


def region_dimension(n: int, rng: random.Random) -> Dimension:
    labels = []
    seen: set[str] = set()
    for i in range(n):
        name = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 4)))
        name = name[0].upper() + name[1:] + rng.choice(SUFFIXES)
        if i % 17 == 5:  # a label that needs CSV quoting
            name += ", rural area"
        elif i % 23 == 7:
            name = "Saint-" + name
        while name in seen:
            name += "*"
        seen.add(name)
        labels.append(name)
    codes = [f"R{i:05d}" for i in range(n)]
    return Dimension("Region", labels, codes)


def catalogue() -> dict[str, Dimension]:
    """The fixed-size dimensions, by name."""
    years = [str(y) for y in range(2000, 2025)]
    dims = [
        Dimension(
            "Year",
            years,
            None,
            ['TIMEVAL("Year")=TLIST(A1),' + ",".join(f'"{y}"' for y in years) + ";"],
        ),
        Dimension(
            "Industry (NACE Rev. 2)",
            [label for _, label in INDUSTRIES],
            [code for code, _ in INDUSTRIES],
        ),
        Dimension(
            "Sex",
            ["Total", "Men", "Women"],
            None,
            ['ELIMINATION("Sex")="Total";'],
        ),
        Dimension("Age", [label for _, label in AGES], [code for code, _ in AGES]),
        Dimension(
            "Information",
            [label for _, label in INFORMATION],
            [code for code, _ in INFORMATION],
        ),
    ]
    return {d.name: d for d in dims}


# Per number of dimensions: the stub after Region, and the heading.
SHAPES = {
    2: ([], ["Year"]),
    3: (["Industry (NACE Rev. 2)"], ["Year"]),
    4: (["Industry (NACE Rev. 2)", "Sex"], ["Year"]),
    5: (["Industry (NACE Rev. 2)", "Age"], ["Sex", "Year"]),
    6: (["Information", "Industry (NACE Rev. 2)", "Age"], ["Sex", "Year"]),
}


def choose_dimensions(n_dims: int, target_cells: int,
                      rng: random.Random) -> tuple[list[Dimension], int]:
    """The cube's dimensions in data order (last fastest), Region first and
    sized so the cube has about `target_cells` cells, and the number of
    heading dimensions."""
    if n_dims not in SHAPES:
        raise ValueError("dims must be between 2 and 6")
    stub_names, heading_names = SHAPES[n_dims]
    fixed = catalogue()
    inner = [fixed[name] for name in stub_names + heading_names]
    inner_cells = math.prod(len(d.labels) for d in inner)
    n_regions = max(1, round(target_cells / inner_cells))
    if n_regions > MAX_REGIONS:
        raise ValueError(
            f"{n_dims} dimensions would need {n_regions} regions; use more dimensions"
        )
    return [region_dimension(n_regions, rng)] + inner, len(heading_names)


def tenth_filter(dims: list[Dimension]) -> tuple[str, list[str], float]:
    """A select entry keeping about a tenth of the cells: every tenth code of
    the dimension where that comes closest to 1/10."""
    best = None
    for d in dims:
        n = len(d.labels)
        if n < 10:
            continue
        keep = (d.codes or d.labels)[::10]
        error = abs(len(keep) / n - 0.1)
        if best is None or error < best[0]:
            best = (error, d.name, keep, len(keep) / n)
    if best is None:  # tiny cube: keep the first position of the largest
        d = max(dims, key=lambda d: len(d.labels))
        return d.name, [(d.codes or d.labels)[0]], 1 / len(d.labels)
    return best[1], best[2], best[3]


def quoted_list_lines(keyword: str, items: list[str]) -> list[str]:
    """`KEYWORD="a","b",...;` wrapped after commas, as PX writers do."""
    lines = []
    current = keyword + "="
    for i, item in enumerate(items):
        piece = f'"{item}"' + (";" if i == len(items) - 1 else ",")
        if len(current) + len(piece) > META_LINE_WIDTH and not current.endswith("="):
            lines.append(current)
            current = ""
        current += piece
    lines.append(current)
    return lines


# Letters of the syllables that Windows-1252 lacks, and their stand-ins.
CP1252_STAND_INS = str.maketrans({"ł": "l", "Ł": "L", "ź": "z", "Ź": "Z"})


def metadata_lines(dims: list[Dimension], n_heading: int,
                   codepage: str = "utf-8", keys: bool = False) -> list[str]:
    stub, heading = dims[:-n_heading], dims[-n_heading:]
    names = ", ".join(d.name for d in dims)
    lines = [
        'CHARSET="ANSI";',
        'AXIS-VERSION="2013";',
        f'CODEPAGE="{codepage}";',
        'LANGUAGE="en";',
        'CREATION-DATE="20240115 09:00";',
        "DECIMALS=1;",
        "SHOWDECIMALS=1;",
        'MATRIX="bench_cube";',
        'SUBJECT-CODE="NA";',
        'SUBJECT-AREA="National accounts; régions";',
        f'TITLE="Generated cube by {names}";',
        'CONTENTS="Generated cube";',
        'UNITS="various";',
    ]
    lines += quoted_list_lines("STUB", [d.name for d in stub])
    lines += quoted_list_lines("HEADING", [d.name for d in heading])
    for d in dims:
        lines += quoted_list_lines(f'VALUES("{d.name}")', d.labels)
    for d in dims:
        if d.codes is not None:
            lines += quoted_list_lines(f'CODES("{d.name}")', d.codes)
        lines += d.extra
    if keys:
        for d in stub:
            lines.append(f'KEYS("{d.name}")={"CODES" if d.name == "Region" else "VALUES"};')
    lines += [
        'LAST-UPDATED="20240115 09:00";',
        'SOURCE="Generated for the cubeflat benchmarks";',
        'NOTE="Figures for the latest year are preliminary;',
        'the quoted note spans two lines and holds a semicolon.";',
    ]
    return lines


def value_pool(rng: random.Random, n: int) -> list[str]:
    """Value tokens: decimals of varied magnitude, some integers and a few
    missing or confidential markers."""
    pool = []
    for _ in range(n):
        r = rng.random()
        if r < 0.004:
            pool.append(".")
        elif r < 0.006:
            pool.append('"."')
        elif r < 0.009:
            pool.append('".."')
        elif r < 0.011:
            pool.append("..")
        elif r < 0.25:
            pool.append(str(rng.randint(0, 99999)))
        else:
            scale = 10 ** rng.randint(0, 4)
            v = rng.uniform(-0.05, 1.0) * scale
            pool.append(f"{v:.1f}")
    return pool


def row_keys(dims: list[Dimension], n_heading: int, n_lines: int):
    """The KEYS prefix of every data line, in data order."""
    stub = dims[:-n_heading]
    names = [d.codes if d.name == "Region" else d.labels for d in stub]
    extents = [len(n) for n in names]
    for k in range(n_lines):
        parts = []
        for d in range(len(stub) - 1, -1, -1):
            k, i = divmod(k, extents[d])
            parts.append(f'"{names[d][i]}"')
        yield ",".join(reversed(parts)) + ","


def generate(path: str, data_mb: float, n_dims: int, seed: int = 1,
             crlf: bool | None = None, encoding: str = "utf-8",
             keys: bool = False, twin: str | None = None) -> dict:
    """Writes the PX file and its sidecar; returns the sidecar's content.
    With `keys` the data section is in KEYS form; `twin` names a dense copy
    of the same cube to write beside it."""
    rng = random.Random(seed * 1000 + n_dims)
    # About 5.4 bytes per value; small files need no more values than cells.
    pool = value_pool(rng, min(POOL_VALUES, int(data_mb * 1e6 / 5) + 1000))
    avg_token = sum(len(v) + 1 for v in pool) / len(pool)
    target_cells = max(1, int(data_mb * 1e6 / avg_token))
    dims, n_heading = choose_dimensions(n_dims, target_cells, rng)
    extents = [len(d.labels) for d in dims]
    cells = math.prod(extents)
    per_line = math.prod(extents[-n_heading:])
    if crlf is None:
        crlf = n_dims % 2 == 1
    eol = "\r\n" if crlf else "\n"

    if keys:
        return generate_keys(path, twin, dims, n_heading, pool, eol, seed, n_dims)
    if encoding == "cp1252":
        meta = eol.join(metadata_lines(dims, n_heading, "windows-1252")) + eol
        meta_bytes = meta.translate(CP1252_STAND_INS).encode("cp1252")
    elif encoding == "utf-8":
        meta_bytes = (eol.join(metadata_lines(dims, n_heading)) + eol).encode()
    else:
        raise ValueError(f"encoding must be utf-8 or cp1252, not {encoding}")
    # Half of the shapes start their values on the keyword line, as some
    # writers do.
    data_on_keyword_line = n_dims % 2 == 0

    pool_lines = []
    for start in range(0, len(pool) - per_line + 1, per_line):
        pool_lines.append(" ".join(pool[start:start + per_line]))
    pool_block = (eol.join(pool_lines) + eol).encode()
    n_lines, rest = divmod(cells, per_line)

    with open(path, "wb") as f:
        f.write(meta_bytes)
        f.write(b"DATA=" if data_on_keyword_line else b"DATA=" + eol.encode())
        data_bytes = 0
        full, part = divmod(n_lines, len(pool_lines))
        for _ in range(full):
            f.write(pool_block)
            data_bytes += len(pool_block)
        tail = eol.join(pool_lines[:part]) + (eol if part else "")
        if rest:
            tail += " ".join(pool[:rest]) + eol
        f.write(tail.encode())
        f.write(b";" + eol.encode())
        data_bytes += len(tail.encode()) + 1 + len(eol)

    select_dim, keep, fraction = tenth_filter(dims)
    info = {
        "path": path,
        "seed": seed,
        "dims": [d.name for d in dims],
        "extents": extents,
        "has_codes": [d.codes is not None for d in dims],
        "cells": cells,
        "data_bytes": data_bytes,
        "crlf": crlf,
        "data_on_keyword_line": data_on_keyword_line,
        "encoding": encoding,
        "select": {select_dim: keep},
        "select_fraction": fraction,
    }
    with open(path + ".json", "w", encoding="utf-8") as f:
        json.dump(info, f, ensure_ascii=False, indent=1)
    return info


def generate_keys(path: str, twin: str | None, dims: list[Dimension], n_heading: int,
                  pool: list[str], eol: str, seed: int, n_dims: int) -> dict:
    """The KEYS form of generate(): one line per present STUB row."""
    extents = [len(d.labels) for d in dims]
    cells = math.prod(extents)
    per_line = math.prod(extents[-n_heading:])
    n_lines = cells // per_line
    pool_lines = [" ".join(pool[start:start + per_line])
                  for start in range(0, len(pool) - per_line + 1, per_line)]
    zeros = " ".join(["0"] * per_line)
    rng = random.Random(seed)
    data_on_keyword_line = n_dims % 2 == 0
    head = "DATA=" if data_on_keyword_line else "DATA=" + eol
    absent = 0
    with open(path, "w", encoding="utf-8", newline="") as f, \
            (open(twin, "w", encoding="utf-8", newline="") if twin else open(os.devnull, "w")) as g:
        f.write(eol.join(metadata_lines(dims, n_heading, keys=True)) + eol + head)
        g.write(eol.join(metadata_lines(dims, n_heading)) + eol + head)
        for k, prefix in enumerate(row_keys(dims, n_heading, n_lines)):
            if rng.random() < 0.05:
                absent += 1
                g.write(zeros + eol)
                continue
            line = pool_lines[k % len(pool_lines)]
            f.write(prefix + line + eol)
            g.write(line + eol)
        f.write(";" + eol)
        g.write(";" + eol)
    select_dim, keep, fraction = tenth_filter(dims)
    info = {
        "path": path,
        "seed": seed,
        "form": "keys",
        "dims": [d.name for d in dims],
        "extents": extents,
        "has_codes": [d.codes is not None for d in dims],
        "cells": cells,
        "rows": n_lines,
        "absent_rows": absent,
        "data_bytes": os.path.getsize(path),
        "data_on_keyword_line": data_on_keyword_line,
        "select": {select_dim: keep},
        "select_fraction": fraction,
    }
    with open(path + ".json", "w", encoding="utf-8") as f:
        json.dump(info, f, ensure_ascii=False, indent=1)
    return info


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--data-mb", type=float, default=1.0,
                        help="approximate size of the data section in MB")
    parser.add_argument("--dims", type=int, default=4, help="2 to 6")
    parser.add_argument("--seed", type=int, default=1)
    eol = parser.add_mutually_exclusive_group()
    eol.add_argument("--crlf", dest="crlf", action="store_true", default=None)
    eol.add_argument("--lf", dest="crlf", action="store_false")
    parser.add_argument("--encoding", choices=["utf-8", "cp1252"], default="utf-8",
                        help="character set of the metadata")
    parser.add_argument("--keys", action="store_true", help="write the data in KEYS form")
    parser.add_argument("--twin", help="with --keys, also write the dense twin here")
    args = parser.parse_args()
    info = generate(args.output, args.data_mb, args.dims, args.seed, args.crlf,
                    args.encoding, keys=args.keys, twin=args.twin)
    print(json.dumps({k: v for k, v in info.items() if k != "select"}))


if __name__ == "__main__":
    main()
