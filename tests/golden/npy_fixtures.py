"""Writes the small NPY files that the NPY reader's tests read, with NumPy itself.

Run with Debian's interpreter: /usr/bin/python3 tests/golden/npy_fixtures.py
"""
import pathlib

import numpy as np

out = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "utils"
out.mkdir(parents=True, exist_ok=True)


def save(name, array, version=None):
    with open(out / name, "wb") as f:
        np.lib.format.write_array(f, array, version=version, allow_pickle=False)


save("f4_2x3_v1.npy", np.arange(6, dtype="<f4").reshape(2, 3) / 4, (1, 0))
save("i8_4_v2.npy", np.array([-1, 0, 7, 2**40], dtype="<i8"), (2, 0))
save("u1_scalar.npy", np.array(200, dtype="|u1"), (1, 0))
save("f8_empty.npy", np.zeros((0, 5), dtype="<f8"), (1, 0))
save("f8_fortran.npy", np.asfortranarray(np.ones((2, 3), dtype="<f8")), (1, 0))
save("f8_big_endian.npy", np.ones(3, dtype=">f8"), (1, 0))
