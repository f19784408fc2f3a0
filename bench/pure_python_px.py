"""A straightforward pure-Python PX to CSV reader: the benchmark's picture of
what a Python user writes without cubeflat.

    python bench/pure_python_px.py IN.px OUT.csv [--codes] [--no-labels]

It reads the metadata statements line by line, then streams the data section
in blocks, pairs each value with the next cell of itertools.product over the
dimensions and hands the row to the csv module. Its output matches cubeflat's
byte for byte on well-formed UTF-8 files such as the generated ones; it is a
benchmark baseline, not a second implementation of every corner of the
format (str.split() also splits at a few control and Unicode blanks that the
engine keeps inside a value).
"""

from __future__ import annotations

import argparse
import csv
import itertools

TRIM = ' ";'
READ_BLOCK = 1 << 20
DATA_KEYWORD = b"DATA="
MISSING = {".", '"."'}


def split_quoted_list(text: str) -> list[str]:
    """Splits at commas outside double quotes; trims each item of spaces,
    quotes and semicolons and drops the empty ones."""
    items, start, in_quotes = [], 0, False
    for i, c in enumerate(text):
        if c == '"':
            in_quotes = not in_quotes
        elif c == "," and not in_quotes:
            items.append(text[start:i].strip(TRIM))
            start = i + 1
    items.append(text[start:].strip(TRIM))
    return [item for item in items if item]


def parse_list_statement(statement: str, keyword: str):
    """`KEYWORD("name")=items;` gives (name, items), anything else None."""
    prefix = keyword + '("'
    if not statement.startswith(prefix):
        return None
    end = statement.find('")=', len(prefix))
    if end < 0:
        return None
    value = statement[end + 3:]
    semicolon = value.rfind(";")
    if semicolon >= 0:
        value = value[:semicolon]
    return statement[len(prefix):end].strip(TRIM), split_quoted_list(value)


def has_terminator(line: str, in_quotes: bool) -> bool:
    for c in line:
        if c == '"':
            in_quotes = not in_quotes
        elif c == ";" and not in_quotes:
            return True
    return False


def read_metadata(f):
    """Reads statements up to the DATA= line; returns the dimension names,
    VALUES and CODES maps and the bytes after "DATA=" on that line."""
    dimensions: list[str] = []
    values: dict[str, list[str]] = {}
    codes: dict[str, list[str]] = {}
    statement: list[str] = []
    in_quotes = False
    for raw in f:
        if not in_quotes and raw.startswith(DATA_KEYWORD):
            return dimensions, values, codes, raw[len(DATA_KEYWORD):]
        line = raw.rstrip(b"\r\n").decode("utf-8", "surrogateescape")
        if statement or line:  # a blank line between statements is nothing
            statement.append(line)
        began_in_quotes = in_quotes
        if line.count('"') % 2:
            in_quotes = not in_quotes
        if in_quotes or not has_terminator(line, began_in_quotes):
            continue
        text = " ".join(statement)
        statement = []
        key, eq, rest = text.partition("=")
        if not eq:
            continue
        key = key.strip(TRIM)
        if key in ("STUB", "HEADING"):
            dimensions += split_quoted_list(rest)
        elif (parsed := parse_list_statement(text, "VALUES")) is not None:
            values.setdefault(*parsed)
        elif (parsed := parse_list_statement(text, "CODES")) is not None:
            codes.setdefault(*parsed)
    raise ValueError("DATA= section not found in PX file")


def data_tokens(f, first: bytes):
    """Yields the data values as str, block by block."""
    carry = first
    while True:
        block = f.read(READ_BLOCK)
        if not block:
            break
        block = carry + block
        cut = max(block.rfind(c) for c in (b" ", b"\t", b"\n", b"\r", b";"))
        carry = block[cut + 1:]
        yield from block[:cut + 1].decode("utf-8", "surrogateescape").replace(";", " ").split()
    yield from carry.decode("utf-8", "surrogateescape").replace(";", " ").split()


def convert(input_path: str, output_path: str, include_codes: bool = False,
            include_labels: bool = True, skip_empty: bool = False,
            select: dict | None = None) -> None:
    with open(input_path, "rb") as f:
        names, values, codes, first = read_metadata(f)
        names = [name.strip(TRIM) for name in names]
        header: list[str] = []
        per_dim = []  # per dimension: (kept, output fields) per position
        wanted = {k.strip(TRIM): set(v) for k, v in (select or {}).items()}
        unknown = [k for k in wanted if k not in names]
        if unknown:
            raise ValueError("select filter references unknown dimension(s): "
                             + ", ".join(unknown))
        for name in names:
            labels = values.get(name) or [name]
            dim_codes = codes.get(name, labels)
            if include_codes and include_labels:
                header += [name + "_code", name + "_label"]
                fields = [(c, l) for c, l in zip(dim_codes, labels)]
            elif include_codes or include_labels:
                header.append(name)
                fields = [(c,) if include_codes else (l,)
                          for c, l in zip(dim_codes, labels)]
            else:
                fields = [()] * len(labels)
            keep = wanted.get(name)
            kept = [keep is None or c in keep or l in keep
                    for c, l in zip(dim_codes, labels)]
            per_dim.append(list(zip(kept, fields)))
        with open(output_path, "w", encoding="utf-8", errors="surrogateescape",
                  newline="") as out:
            writer = csv.writer(out, lineterminator="\n")
            # An empty first field keeps the comma before "value" when no
            # dimension column is written.
            writer.writerow(header + ["value"] if header else ["", "value"])
            lead = [] if header else [""]
            for cell, value in zip(itertools.product(*per_dim), data_tokens(f, first)):
                if not all(kept for kept, _ in cell):
                    continue
                if value in MISSING:
                    if skip_empty:
                        continue
                    value = ""
                writer.writerow(lead + [x for _, fields in cell for x in fields] + [value])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input")
    parser.add_argument("output")
    parser.add_argument("--codes", action="store_true")
    parser.add_argument("--no-labels", action="store_true")
    parser.add_argument("--skip-empty", action="store_true")
    args = parser.parse_args()
    convert(args.input, args.output, args.codes, not args.no_labels, args.skip_empty)


if __name__ == "__main__":
    main()
