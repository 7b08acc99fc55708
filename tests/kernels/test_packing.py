"""Packing helpers: bucket boundaries and bucket codes."""

import numpy as np
import pytest

from korvex_engine.kernels.packing import encode_dataset, generate_numba


@pytest.fixture(scope="module")
def train():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(4000, 16)).astype(np.float32)
    x[:, 3] *= 10.0  # dimensions with different spreads
    x[:, 7] = 1.5  # a constant dimension
    return x


def test_boundaries_are_an_ascending_grid_with_one_step(train):
    b = generate_numba(train, 256)
    assert b.dtype == np.float32 and b.shape == (16, 255)
    steps = np.diff(b.astype(np.float64), axis=1)
    assert (steps > 0).all()
    np.testing.assert_allclose(steps, steps[0, 0], rtol=1e-3)  # one step for every dimension


@pytest.mark.parametrize("levels", [2, 16, 256])
@pytest.mark.parametrize("parallel", [False, True])
def test_codes_count_the_boundaries_at_or_below_each_value(train, levels, parallel):
    b = generate_numba(train, levels)
    rng = np.random.default_rng(levels)
    x = (rng.normal(size=(3000, 16)) * 12).astype(np.float32)
    codes = encode_dataset(x, b, parallel)
    assert codes.dtype == np.uint8 and codes.shape == x.shape and codes.flags["C_CONTIGUOUS"]
    ref = np.stack([np.searchsorted(b[j], x[:, j], side="right") for j in range(16)], axis=1)
    np.testing.assert_array_equal(codes, ref)
    assert codes.max() <= levels - 1


def test_code_distances_follow_vector_distances(train):
    # The nearest row by code distance is the nearest row by float distance for well-separated data.
    b = generate_numba(train, 256)
    codes = encode_dataset(train, b, True).astype(np.int64)
    q = train[:50] + 0.01
    qc = encode_dataset(q, b, False).astype(np.int64)
    for i in range(50):
        assert np.argmin(((codes - qc[i]) ** 2).sum(1)) == np.argmin(((train - q[i]) ** 2).sum(1))


def test_more_than_256_levels_give_wider_codes(train):
    b = generate_numba(train, 1000)
    codes = encode_dataset(train, b, False)
    assert codes.dtype == np.uint16 and codes.max() <= 999


def test_non_finite_values_encode_without_failing(train):
    b = generate_numba(train, 256)
    codes = encode_dataset(np.array([[np.nan, -np.inf, np.inf] + [0.0] * 13], np.float32), b, False)
    assert list(codes[0, :3]) == [0, 0, 255]


def test_inputs_are_converted(train):
    b = generate_numba(train.astype(np.float64).tolist(), 256)
    np.testing.assert_array_equal(b, generate_numba(train, 256))
    np.testing.assert_array_equal(encode_dataset(train[:3].tolist(), b, 0), encode_dataset(train[:3], b, None))
    assert encode_dataset(np.zeros((0, 16)), b, True).shape == (0, 16)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda x, b: generate_numba(x[:0], 256), "zero vectors"),
        (lambda x, b: generate_numba(x[0], 256), "2-D"),
        (lambda x, b: generate_numba(np.full((3, 2), np.nan), 256), "NaN"),
        (lambda x, b: generate_numba(x, 1), "levels"),
        (lambda x, b: encode_dataset(x[:, :15], b, False), "dimension 16"),
        (lambda x, b: encode_dataset(x, b[:, ::-1], False), "ascending"),
        (lambda x, b: encode_dataset(x, np.where(b > 0, np.nan, b), False), "finite"),
        (lambda x, b: encode_dataset(x, b[0], False), "2-D"),
    ],
)
def test_bad_arguments(train, call, message):
    b = generate_numba(train, 256)
    with pytest.raises(ValueError, match=message):
        call(train, b)
