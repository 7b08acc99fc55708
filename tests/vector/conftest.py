import numpy as np
import pytest

from korvex_engine.indexes import _korvex_impl


@pytest.fixture
def mod():
    return _korvex_impl


@pytest.fixture(scope="session")
def vecs():
    """Clustered float32 vectors: 600 rows of dimension 8, well separated at the top ranks."""
    rng = np.random.default_rng(1234)
    centers = rng.normal(scale=6.0, size=(30, 8))
    x = centers[rng.integers(0, 30, size=600)] + rng.normal(size=(600, 8))
    return x.astype(np.float32)


@pytest.fixture
def index(vecs):
    idx = _korvex_impl._KorvexCore()
    idx.add([f"d{i}" for i in range(100)], vecs[:100])
    return idx
