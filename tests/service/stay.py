"""Dates for tests that go through the live clock. The service refuses a card
whose end is already past, so a fixed date fails once the calendar passes it:
these tests take their dates from now."""

import datetime


def stay(nights=2, check_out="11:00"):
    """A stay that begins now (to the minute) and ends `nights` nights later at
    the check-out time, as ISO text ("2027-01-01T16:56", "2027-01-03T11:00")."""
    begin = datetime.datetime.now().replace(second=0, microsecond=0)
    hour, minute = (int(part) for part in check_out.split(":"))
    end = datetime.datetime.combine(begin.date() + datetime.timedelta(days=nights), datetime.time(hour, minute))
    return begin.strftime("%Y-%m-%dT%H:%M"), end.strftime("%Y-%m-%dT%H:%M")
