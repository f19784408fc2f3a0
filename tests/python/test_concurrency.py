"""Eight path-branch conversions of different files at the same time, while
other threads run stream-branch conversions: every output must be
byte-identical to the one-at-a-time run of the same job."""

import io
import threading

import pytest

import cubeflat


def cube(seed, rows, cols):
    """rows x cols cells with a distinct value each (every 7th missing), and
    labels that carry the seed, so output of one job in another shows."""
    row_labels = ",".join(f'"s{seed} r{i}"' for i in range(rows))
    row_codes = ",".join(f'"{seed}-{i}"' for i in range(rows))
    col_labels = ",".join(f'"c{j}, s{seed}"' for j in range(cols))
    values = [str(seed * 10**7 + k) if k % 7 else '"."' for k in range(rows * cols)]
    data = "\n".join(" ".join(values[i * cols : (i + 1) * cols]) for i in range(rows))
    return (
        f'STUB="row";\nHEADING="col";\nVALUES("row")={row_labels};\n'
        f'CODES("row")={row_codes};\nVALUES("col")={col_labels};\nDATA=\n{data};\n'
    ).encode()


def options(seed):
    o = {"include_codes": seed % 2 == 0, "include_labels": seed % 4 != 3, "skip_empty": seed % 3 == 0}
    if seed % 5 == 4:
        o["select"] = {"row": [f"{seed}-{i}" for i in range(0, 900, 2)]}
    return o


class Sink:
    def __init__(self):
        self.blocks = []

    def write(self, data):
        self.blocks.append(data)


def run_path(src, dst, seed):
    cubeflat.convert(str(src), str(dst), **options(seed))
    return dst.read_bytes()


def run_stream(px, seed):
    sink = Sink()
    cubeflat.convert(io.BytesIO(px), sink, **options(seed))
    return b"".join(sink.blocks)


@pytest.mark.parametrize("rounds", [3])
def test_path_and_stream_threads_match_sequential_runs(tmp_path, rounds):
    path_jobs = []
    for seed in range(8):
        src = tmp_path / f"in{seed}.px"
        src.write_bytes(cube(seed, rows=600 + 97 * seed, cols=9 + seed))
        path_jobs.append((seed, src))
    stream_jobs = [(seed, cube(seed, rows=500 + 50 * seed, cols=10)) for seed in range(8, 11)]

    expected = {seed: run_path(src, tmp_path / f"seq{seed}.csv", seed) for seed, src in path_jobs}
    expected.update({seed: run_stream(px, seed) for seed, px in stream_jobs})
    assert len(set(expected.values())) == len(expected)
    assert min(len(v) for v in expected.values()) > 65536  # several blocks each

    start = threading.Barrier(len(path_jobs) + len(stream_jobs))
    results = {}
    errors = []

    def worker(seed, job):
        try:
            start.wait()
            got = []
            for r in range(rounds):
                if isinstance(job, bytes):
                    got.append(run_stream(job, seed))
                else:
                    got.append(run_path(job, tmp_path / f"par{seed}-{r}.csv", seed))
            results[seed] = got
        except BaseException as e:  # reported below, not lost in the thread
            errors.append((seed, e))

    threads = [threading.Thread(target=worker, args=job) for job in path_jobs + stream_jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    assert errors == []
    for seed, want in expected.items():
        for got in results[seed]:
            assert got == want, f"job {seed} differs from its sequential run"
