"""cubeflat.dask.read_px: many PX files as one Dask DataFrame, one partition
per file, computed on a cluster of two worker processes that the test
starts and stops itself."""

import pytest

import cubeflat

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")

import cubeflat.dask  # noqa: E402


def cube(seed, regions=("North", "South, coast")):
    """Two regions by three years; values distinct across files."""
    labels = ",".join(f'"{r}"' for r in regions)
    values = " ".join(str(seed * 100 + i) for i in range(len(regions) * 3))
    return (
        'STUB="region";\nHEADING="year";\n'
        f'VALUES("region")={labels};\nCODES("region")="R1","R2";\n'
        'VALUES("year")="2020","2021","2022";\n'
        'TIMEVAL("year")=TLIST(A1),"2020","2021","2022";\n'
        f"DATA=\n{values} ;\n"
    ).encode()


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as c:
            yield c


@pytest.fixture
def files(tmp_path):
    paths = []
    for seed in range(5):
        path = tmp_path / f"cube{seed}.px"
        # The last file has other labels: categories differ between files.
        path.write_bytes(cube(seed, ("East", "West")) if seed == 4 else cube(seed))
        paths.append(path)
    return paths


def expected(paths, **options):
    frames = [cubeflat.read(p, **options).to_pandas() for p in paths]
    return pd.concat([f.astype({c: "object" for c in f.select_dtypes("category")}) for f in frames],
                     ignore_index=True)


@pytest.mark.parametrize("options", [{}, {"include_codes": True}, {"markers": "keep", "skip_empty": True},
                                     {"time": "date"}],
                         ids=["labels", "codes", "keep-skip-empty", "dates"])
def test_one_partition_per_file_on_a_cluster(client, files, options):
    frame = cubeflat.dask.read_px([str(p) for p in files], **options)
    assert frame.npartitions == len(files)
    got = frame.compute()
    want = expected(files, **options)
    assert list(got.columns) == list(want.columns) == list(frame.columns)
    got = got.astype({c: "object" for c in got.select_dtypes("category")}).reset_index(drop=True)
    pd.testing.assert_frame_equal(got, want)


def test_aggregate_on_the_cluster(client, files):
    frame = cubeflat.dask.read_px(files, select={"year": ["2021"]})
    sums = frame.groupby("region", observed=True)["value"].sum().compute()
    assert sums.to_dict() == {
        "North": sum(seed * 100 + 1 for seed in range(4)),
        "South, coast": sum(seed * 100 + 4 for seed in range(4)),
        "East": 401,
        "West": 404,
    }


def test_meta_matches_the_partitions(files):
    frame = cubeflat.dask.read_px(files[0], include_codes=True)
    part = frame.get_partition(0).compute(scheduler="sync")
    assert dict(frame.dtypes.map(str)) == dict(part.dtypes.map(str))


def test_errors_of_a_partition_reach_the_caller(client, files, tmp_path):
    bad = tmp_path / "bad.px"
    bad.write_bytes(cube(9).replace(b"903", b"oops"))
    frame = cubeflat.dask.read_px([files[0], bad])
    with pytest.raises(Exception, match="'oops' in cell region=South, coast, year=2020"):
        frame.compute()


@pytest.mark.parametrize("scheduler", ["cluster", "sync"])
def test_error_of_a_partition_names_its_file(request, files, tmp_path, scheduler):
    # Among many files the engine's message alone told not which one failed.
    short = tmp_path / "short.px"
    short.write_bytes(cube(9).replace(b" 905 ;", b" ;"))
    frame = cubeflat.dask.read_px([files[0], short])
    compute = {"scheduler": "sync"} if scheduler == "sync" else {}
    if scheduler == "cluster":
        request.getfixturevalue("client")
    with pytest.raises(RuntimeError) as e:
        frame.compute(**compute)
    assert str(e.value).startswith(f"{short}: Data section holds 5 values but the cube has 6 cells")
    assert e.value.kind == "format" and e.value.line is not None
    if scheduler == "sync":
        # Pickling between processes keeps no cause.
        assert isinstance(e.value.__cause__, RuntimeError)
        assert str(e.value) == f"{short}: {e.value.__cause__}"


def test_no_paths():
    with pytest.raises(ValueError, match="at least one path"):
        cubeflat.dask.read_px([])


def test_files_of_other_dimensions_are_named(tmp_path, files):
    other = tmp_path / "other.px"
    other.write_bytes(cube(7).replace(b'"region"', b'"area"'))
    frame = cubeflat.dask.read_px([files[0], files[1], other, files[2]])
    with pytest.raises(ValueError, match=f"^{other}: its columns \\['area', 'year', 'value', 'flag'\\] "
                       f"differ from those of the first file, {files[0]}"):
        frame.compute(scheduler="sync")
