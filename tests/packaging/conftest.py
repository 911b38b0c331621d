import os
import subprocess

import pytest


def pytest_addoption(parser):
    parser.addoption("--ipk", action="store", default=None, help="path of the OpenWrt package under test")


@pytest.fixture(scope="session")
def ipk(request):
    path = request.config.getoption("--ipk")
    if not path or not os.path.exists(path):
        pytest.fail(f"package not found: {path!r} (pass --ipk=PATH; make ipk builds it)")
    return path


@pytest.fixture(scope="session")
def unpacked(ipk, tmp_path_factory):
    """The package taken apart with ar and tar: (members, control dir, data root)."""
    d = tmp_path_factory.mktemp("ipk")
    members = subprocess.run(["ar", "t", os.path.abspath(ipk)], cwd=d, capture_output=True, timeout=120).stdout.decode().split()
    assert subprocess.run(["ar", "x", os.path.abspath(ipk)], cwd=d, capture_output=True, timeout=120).returncode == 0
    for part in ("control", "data"):
        (d / part).mkdir()
        r = subprocess.run(["tar", "-xzf", str(d / f"{part}.tar.gz"), "-C", str(d / part)], capture_output=True, timeout=120)
        assert r.returncode == 0, r.stderr
    return members, d, d / "control", d / "data"
