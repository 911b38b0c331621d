import os

import pytest


def pytest_addoption(parser):
    parser.addoption("--velmor", action="store", default=None,
                     help="path of the velmor binary under test")


@pytest.fixture(scope="session")
def velmor_bin(request):
    path = request.config.getoption("--velmor") or os.environ.get("VELMOR_BIN")
    if not path or not os.path.exists(path):
        pytest.fail(f"velmor binary not found: {path!r} (pass --velmor=PATH)")
    return path
