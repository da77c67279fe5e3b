"""zaq_bytes on a Dask cluster of two worker processes on this machine: a bag of bytes and an Arrow
binary column through a Cipher and back, and Dask's own key= keyword, which takes a key meant for
zaq_bytes. Run by the distributed session; the other sessions leave this folder out."""

import os
import re
import subprocess
import sys
from concurrent.futures import CancelledError
from pathlib import Path

import cloudpickle
import dask.bag as db
import dask.dataframe as dd
import pandas as pd
import pyarrow as pa
import pytest
import zaq_bytes
from distributed import Client, LocalCluster

# The workers cannot import this file: the partition functions below travel by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

KEY = b"sixteen byte key"
BINARY = pd.ArrowDtype(pa.binary())
TIMEOUT = 60  # seconds for any one step on the cluster, start-up included
# Lengths around the Block size, an empty record and one of several Blocks.
RECORDS = [bytes(range(n % 256)) * (1 + n // 256) for n in (0, 1, 15, 16, 17, 255, 256, 1000)] * 4


def results(client: Client, work) -> list:
    """The results of a Dask collection, a future or futures computed on the cluster, each waited
    for at most TIMEOUT seconds."""
    futures = client.compute(work) if hasattr(work, "__dask_graph__") else work
    if isinstance(futures, list):
        return [f.result(timeout=TIMEOUT) for f in futures]
    return futures.result(timeout=TIMEOUT)


@pytest.fixture(scope="module")
def client():
    cluster = LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address=None, timeout=TIMEOUT,
    )  # fmt: skip
    with cluster, Client(cluster, timeout=TIMEOUT) as client:
        client.wait_for_workers(2, timeout=TIMEOUT)
        yield client


def test_the_cluster_is_two_worker_processes(client):
    pids = set(client.run(os.getpid).values())
    assert len(pids) == 2
    assert os.getpid() not in pids


def test_bag_of_bytes_round_trips_through_cipher(client):
    cipher = zaq_bytes.Cipher(KEY)
    bag = db.from_sequence(RECORDS, npartitions=4)
    ciphertexts = results(client, bag.map(cipher.encrypt))
    # The workers' Cipher, unpickled from its key, writes what the one-shot call writes here.
    assert ciphertexts == [zaq_bytes.encrypt(r, KEY) for r in RECORDS]
    back = results(client, db.from_sequence(ciphertexts, npartitions=4).map(cipher.decrypt))
    assert back == RECORDS


def encrypt_column(column: pd.Series, cipher: zaq_bytes.Cipher) -> pd.Series:
    return pd.Series(pa.array(cipher.encrypt_array(pa.array(column))), index=column.index, dtype=BINARY)


def decrypt_column(column: pd.Series, cipher: zaq_bytes.Cipher) -> pd.Series:
    return pd.Series(pa.array(cipher.decrypt_array(pa.array(column))), index=column.index, dtype=BINARY)


def test_binary_column_round_trips_partition_by_partition(client):
    cipher = zaq_bytes.Cipher(KEY)
    frame = pd.DataFrame({"id": range(len(RECORDS)), "payload": pd.Series(RECORDS, dtype=BINARY)})
    ddf = dd.from_pandas(frame, npartitions=3)
    encrypted = ddf.assign(
        payload=ddf["payload"].map_partitions(encrypt_column, cipher, meta=("payload", BINARY))
    )
    stored = client.persist(encrypted)
    local = results(client, stored)
    assert local["payload"].dtype == BINARY
    assert local["payload"].tolist() == [zaq_bytes.encrypt(r, KEY) for r in RECORDS]
    decrypted = stored.assign(
        payload=stored["payload"].map_partitions(decrypt_column, cipher, meta=("payload", BINARY))
    )
    pd.testing.assert_frame_equal(results(client, decrypted), frame)


def test_object_column_of_bytes_fails_in_from_pandas():
    # Dask turns object columns into strings by default: bytes that are not UTF-8 fail there.
    frame = pd.DataFrame({"payload": [zaq_bytes.encrypt(b"x", KEY)]})
    with pytest.raises(UnicodeDecodeError):
        dd.from_pandas(frame, npartitions=1)


def test_dask_takes_key_keyword_as_its_own(client):
    # client.submit and client.map keep key= for the name of the task: zaq_bytes never sees it.
    with pytest.raises(TypeError, match="Unexpected key type"):
        results(client, client.submit(zaq_bytes.encrypt, b"message", key=KEY))
    with pytest.raises(CancelledError):
        results(client, client.map(zaq_bytes.encrypt, [b"one", b"two"], key=KEY))
    # The key by position, or a Cipher, reaches zaq_bytes.
    expected = [zaq_bytes.encrypt(m, KEY) for m in (b"one", b"two")]
    assert results(client, client.submit(zaq_bytes.encrypt, b"one", KEY)) == expected[0]
    assert results(client, client.map(zaq_bytes.encrypt, [b"one", b"two"], [KEY, KEY])) == expected
    assert results(client, client.map(zaq_bytes.Cipher(KEY).encrypt, [b"one", b"two"])) == expected


def test_the_page_runs_as_a_script(tmp_path):
    # docs/distributed.md's examples pasted into a file and run by python, as a newcomer would:
    # the workers start by running the file again, which only the __main__ guard makes safe.
    page = (Path(__file__).parents[2] / "docs" / "distributed.md").read_text(encoding="utf-8")
    script = tmp_path / "example.py"
    script.write_text("\n".join(re.findall(r"```python\n(.*?)```", page, re.S)), encoding="utf-8")
    done = subprocess.run(
        [sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=4 * TIMEOUT
    )
    assert done.returncode == 0, done.stderr
