"""The path entry runs without the interpreter lock and keeps conversions
on different files apart."""

import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import cubeflat
from conftest import big_px


def test_parallel_path_conversions_match_sequential(tmp_path):
    jobs = []
    for seed in range(6):
        src = tmp_path / f"cube{seed}.px"
        # Different shapes, so a mix-up between calls shows in the bytes.
        src.write_bytes(big_px(n_a=30 + seed, n_b=40, years=8 + seed, seed=seed))
        jobs.append((str(src), tmp_path / f"seq{seed}.csv", tmp_path / f"par{seed}.csv", seed))

    def options(seed):
        select = {"item": ["item1", "item7"]} if seed == 5 else None
        return {"include_codes": seed % 2 == 0, "skip_empty": seed % 3 == 0, "select": select}

    for src, seq, _, seed in jobs:
        cubeflat.convert(src, str(seq), **options(seed))

    with ThreadPoolExecutor(max_workers=4) as pool:
        for _ in range(3):
            futures = [pool.submit(cubeflat.convert, src, str(par), **options(seed)) for src, _, par, seed in jobs]
            assert [f.result() for f in futures] == [None] * len(jobs)
            for _, seq, par, _ in jobs:
                assert par.read_bytes() == seq.read_bytes()
                par.unlink()

    sizes = [len(seq.read_bytes()) for _, seq, _, _ in jobs]
    assert min(sizes[:5]) > 200_000


def test_parallel_conversions_report_their_own_errors(tmp_path):
    good = tmp_path / "good.px"
    good.write_bytes(big_px(seed=1))
    bad = tmp_path / "bad.px"
    bad.write_bytes(b'STUB="a";\n')
    expected = tmp_path / "expected.csv"
    cubeflat.convert(str(good), str(expected))

    def run(i):
        src = good if i % 2 else bad
        try:
            cubeflat.convert(str(src), str(tmp_path / f"out{i}.csv"))
            return "ok"
        except RuntimeError as exc:
            return str(exc)

    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(run, range(12)))
    assert results == ["DATA= section not found in PX file", "ok"] * 6
    for i in range(1, 12, 2):
        assert (tmp_path / f"out{i}.csv").read_bytes() == expected.read_bytes()


def test_path_entry_releases_the_interpreter_lock(tmp_path):
    # The conversion reads from a FIFO that only this interpreter's main
    # thread fills. If the engine kept the lock while it blocks on the FIFO,
    # the main thread could never write and the child would hang; the
    # timeout turns that into a failure.
    script = textwrap.dedent(
        """
        import os, sys, threading
        import cubeflat
        fifo, out = sys.argv[1], sys.argv[2]
        os.mkfifo(fifo)
        errors = []
        def work():
            try:
                cubeflat.convert(fifo, out)
            except BaseException as exc:
                errors.append(exc)
        t = threading.Thread(target=work)
        t.start()
        with open(fifo, "wb") as f:
            f.write(b'STUB="a";\\nVALUES("a")="x","y";\\nDATA=\\n')
            f.flush()
            f.write(b"1 2;\\n")
        t.join()
        assert not errors, errors
        with open(out, "rb") as f:
            print(f.read().decode(), end="")
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path / "fifo"), str(tmp_path / "out.csv")],
        capture_output=True,
        timeout=60,
        text=True,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "a,value\nx,1\ny,2\n"
