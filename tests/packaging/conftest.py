import os

import pytest


def pytest_addoption(parser):
    parser.addoption("--ipk", action="store", default=None, help="path of the OpenWrt package under test")


@pytest.fixture(scope="session")
def ipk(request):
    path = request.config.getoption("--ipk")
    if not path or not os.path.exists(path):
        pytest.fail(f"package not found: {path!r} (pass --ipk=PATH; make ipk builds it)")
    return path
