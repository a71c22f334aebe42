"""Options and the header of the time-travel suite (time_travel_test.py)."""

import datetime
import os
import time

import pytest


def pytest_addoption(parser):
    parser.addoption("--kelbra", required=True, help="the built kelbra tool")


def pytest_report_header(config):
    now = datetime.datetime.now().astimezone()
    return (f"ran at: {now:%Y-%m-%d %H:%M:%S} {now.tzname()} (UTC{now:%z}), TZ={os.environ.get('TZ', '(unset)')}, "
            f"FAKETIME={os.environ.get('FAKETIME', '(unset)')}, clock read by time.time(): {time.time():.0f}")


@pytest.fixture(scope="session")
def kelbra(request):
    return os.path.abspath(request.config.getoption("--kelbra"))
