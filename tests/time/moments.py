"""The moments scripts/time-travel.sh runs the time-travel suite at, worked out
from today and from the zones' own data (never written-down rules): one line
each, "label<TAB>TZ<TAB>epoch seconds<TAB>local wall time", TZ "-" for the
machine's zone. A moment past the cards' last year (the five years ahead,
from 2035 on) is left out with a line on standard error.
"""

import datetime
import sys
import time
from zoneinfo import ZoneInfo

LAST_YEAR = 2039
ZONES = ("Europe/Berlin", "America/New_York")


def years_later(day, years):
    try:
        return day.replace(year=day.year + years)
    except ValueError:  # 29 February
        return day.replace(year=day.year + years, day=28)


def changes(zone, start, days=400):
    """The zone's changes of offset after start (UTC): (instant in UTC, offset before, offset after)."""
    found = []
    t = start.replace(minute=0, second=0, microsecond=0)
    before = t.astimezone(zone).utcoffset()
    for _ in range(days * 24):
        t += datetime.timedelta(hours=1)
        after = t.astimezone(zone).utcoffset()
        if after != before:
            found.append((t, before, after))
        before = after
    return found


def moments():
    now = datetime.datetime.now().astimezone()
    local = now.replace(tzinfo=None)
    here = now.tzinfo
    yield "one year ahead", "", years_later(local, 1), here
    yield "five years ahead", "", years_later(local, 5), here
    yield "leap day", "", datetime.datetime(2028, 2, 29, 22, 0), here
    eve = datetime.datetime(now.year, 12, 31, 23, 50)
    if eve <= local:
        eve = eve.replace(year=now.year + 1)
    yield "new year's eve", "", eve.replace(year=min(eve.year, LAST_YEAR - 1)), here
    utc_now = datetime.datetime.now(datetime.timezone.utc)
    for name in ZONES:
        zone = ZoneInfo(name)
        spring = next(c for c in changes(zone, utc_now) if c[2] > c[1])
        autumn = next(c for c in changes(zone, utc_now) if c[2] < c[1])
        # 20 s before the skipped hour: one key before it, one just after it.
        skip = (spring[0] - datetime.timedelta(seconds=20)).astimezone(zone)
        yield f"spring forward, {name}", name, skip.replace(tzinfo=None), zone
        # The evening before the hour repeats: a one-night key ends on that day.
        eve = (autumn[0].astimezone(zone) - datetime.timedelta(days=1)).replace(hour=22, minute=0, second=0)
        yield f"fall back, {name}", name, eve.replace(tzinfo=None), zone
    yield "the cards' last year", "", datetime.datetime(LAST_YEAR, 12, 30, 10, 0), here


def main():
    for label, tz, wall, zone in moments():
        if wall.year > LAST_YEAR:
            print(f"time-travel: {label} ({wall:%Y-%m-%d}) is past the cards' last year, left out", file=sys.stderr)
            continue
        # fold=0: a wall time the zone has twice is its first.
        epoch = wall.replace(tzinfo=zone).timestamp() if isinstance(zone, ZoneInfo) else \
            time.mktime(wall.timetuple())
        print(f"{label}\t{tz or '-'}\t{int(epoch)}\t{wall:%Y-%m-%d %H:%M:%S}")


if __name__ == "__main__":
    main()
