"""The inspector page's browser tests (tests/browser) against the real
inspector server instead of their stand-in: the server with a stand-in
controller (client/views/web/harness), started per page load."""

import os
import subprocess

import pytest

from conftest import ROOT


@pytest.mark.native_only("the harness beside the binary is run by the browser tests directly")
def test_browser_suite_against_the_real_server(velmor_bin, tmp_path):
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(velmor_bin))))
    server = os.path.join(build, "client", "views", "web", "orvex_client_views_web_harness")
    assert os.path.exists(server), f"no inspector harness beside the binary: {server}"
    env = dict(os.environ,
               INSPECTOR_HARNESS=os.path.join(ROOT, "client", "views", "web", "harness", "harness.js"),
               INSPECTOR_HARNESS_BIN=server, INSPECTOR_SHOTS=str(tmp_path))
    run = subprocess.run([os.path.join(ROOT, "tests", "browser", "run")], cwd=ROOT, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=280)
    assert run.returncode == 0, run.stdout[-8000:]
    assert "# fail 0" in run.stdout
