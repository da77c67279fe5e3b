"""Every frozen known answer through zaq.encrypt and zaq.decrypt, both ways."""

import pytest
import zaq
from conftest import vector_params


@pytest.mark.parametrize("record", vector_params("message.vec"))
def test_message_vectors(record):
    key = list(record["Key"])
    assert bytes(zaq.encrypt(list(record["Plain"]), key)) == record["Cipher"]
    assert bytes(zaq.decrypt(list(record["Cipher"]), key)) == record["Plain"]


@pytest.mark.parametrize("record", vector_params("block.vec"))
def test_block_vectors_are_first_ciphertext_block(record):
    # A 16-byte message enciphers to its own Block followed by the full padding Block.
    key = list(record["Key"])
    ciphertext = bytes(zaq.encrypt(list(record["In"]), key))
    assert len(ciphertext) == 32
    assert ciphertext[:16] == record["Out"]
    assert bytes(zaq.decrypt(list(ciphertext), key)) == record["In"]
