#!/usr/bin/env python3
"""Replaces the rows of the inventory datasource of the local Druid cluster (druid.sh load).

FILE is a JSON array of row objects: __time (RFC 3339 text), mp_uuid, site_id, config_type,
ip_addresses (list of texts) and latest_last_modified_time (epoch milliseconds). Returns once the
broker serves exactly the rows of FILE; fails with the task's error otherwise.
"""

import argparse
import json
import time
import urllib.error
import urllib.parse

from druid_http import fail, http, say

DATASOURCE = "vurn2druid_manager_realization_config"
ETERNITY = "-146136543-09-08T08:23:32.096Z/146140482-04-24T15:36:27.903Z"


def read_rows(path):
    try:
        with open(path, encoding="utf-8") as f:
            rows = json.load(f)
    except (OSError, ValueError) as e:
        fail(f"cannot read {path}: {e}")
    if not isinstance(rows, list) or not all(isinstance(r, dict) for r in rows):
        fail(f"{path} is not a JSON array of objects")
    return rows


def task_spec(rows):
    # One segment over all time (segmentGranularity ALL) that overwrites: its newer version
    # overshadows every earlier segment of the datasource, whatever their times.
    return {
        "type": "index_parallel",
        "spec": {
            "dataSchema": {
                "dataSource": DATASOURCE,
                "timestampSpec": {"column": "__time", "format": "auto"},
                "dimensionsSpec": {
                    "dimensions": [
                        {"type": "string", "name": "mp_uuid"},
                        {"type": "string", "name": "site_id"},
                        {"type": "string", "name": "config_type"},
                        {"type": "string", "name": "ip_addresses"},
                        # A dimension, not a metric, so that rows are kept apart and queries
                        # aggregate it themselves.
                        {"type": "long", "name": "latest_last_modified_time"},
                    ]
                },
                "metricsSpec": [],
                "granularitySpec": {
                    "type": "uniform",
                    "segmentGranularity": "ALL",
                    "queryGranularity": "NONE",
                    "rollup": False,
                },
            },
            "ioConfig": {
                "type": "index_parallel",
                "inputSource": {
                    "type": "inline",
                    "data": "\n".join(json.dumps(r, separators=(",", ":")) for r in rows),
                },
                "inputFormat": {"type": "json"},
                "appendToExisting": False,
            },
            "tuningConfig": {
                "type": "index_parallel",
                "partitionsSpec": {"type": "dynamic"},
                "maxNumConcurrentSubTasks": 1,
                # A row that cannot be read fails the load instead of silently vanishing.
                "maxParseExceptions": 0,
                "logParseExceptions": True,
            },
        },
    }


def count_query():
    return {
        "queryType": "timeseries",
        "dataSource": DATASOURCE,
        "intervals": [ETERNITY],
        "granularity": "all",
        "aggregations": [{"type": "count", "name": "rows"}],
        "context": {"useCache": False, "populateCache": False},
    }


def served_rows(broker):
    """Rows the broker counts in the datasource."""
    answer = http("POST", f"{broker}/druid/v2", count_query())
    # Without segments the answer is [] or, over all time, one bucket counting 0.
    return answer[0]["result"]["rows"] if answer else 0


def candidates(broker):
    """Segments the broker would query over all time, as (version, interval, partition)."""
    url = (f"{broker}/druid/v2/datasources/{DATASOURCE}/candidates?"
           + urllib.parse.urlencode({"intervals": ETERNITY}))
    try:
        answer = http("GET", url)
    except urllib.error.HTTPError as e:
        if e.code == 404:
            return []
        raise
    return [(c["version"], c["interval"], c["partitionNumber"]) for c in answer or []]


def wait(what, deadline, check):
    while True:
        try:
            result = check()
        except (urllib.error.URLError, OSError, ValueError, KeyError) as e:
            result = None
            last_error = e
        else:
            last_error = None
        if result:
            return result
        if time.monotonic() >= deadline:
            extra = f" (last error: {last_error})" if last_error else ""
            fail(f"timed out waiting for {what}{extra}")
        time.sleep(0.5)


def task_errors(indexer_log, task_id):
    """The error lines the indexer logged for the task: it runs tasks as threads, so their logs
    are in its own log, not behind the overlord's task log API."""
    try:
        with open(indexer_log, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as e:
        return [f"(cannot read {indexer_log}: {e})"]
    first = next((i for i, line in enumerate(lines) if task_id in line), len(lines))
    picked = [line for line in lines[first:]
              if not line.lstrip().startswith("at ") and not line.startswith("\t")
              and (" ERROR " in line or (" WARN " not in line and "Exception" in line))]
    return picked[-12:]


def load(rows, coordinator, broker, indexer_log, deadline):
    # The coordinator runs the overlord too.
    overlord = coordinator
    try:
        task_id = http("POST", f"{overlord}/druid/indexer/v1/task", task_spec(rows))["task"]
    except urllib.error.HTTPError as e:
        fail(f"task rejected: HTTP {e.code}: {e.read().decode(errors='replace')}")
    say(f"task {task_id} submitted ({len(rows)} rows)")

    def finished():
        status = http("GET", f"{overlord}/druid/indexer/v1/task/{task_id}/status")["status"]
        state = status.get("statusCode") or status.get("status")
        return status if state in ("SUCCESS", "FAILED") else None

    status = wait(f"task {task_id} to finish", deadline, finished)
    state = status.get("statusCode") or status.get("status")
    if state != "SUCCESS":
        for line in task_errors(indexer_log, task_id):
            say(f"indexer: {line[:600]}")
        error = (status.get("errorMsg") or "no error message").splitlines()[0]
        fail(f"task {task_id} failed: {error}")
    # Segment versions are lock times, taken after the task was created.
    created = status["createdTime"]
    say(f"task {task_id} succeeded")

    def serves_new_version():
        segments = candidates(broker)
        if segments and all(version >= created for version, _, _ in segments):
            return segments
        return None

    segments = wait("the broker to serve the new segments", deadline, serves_new_version)
    served = served_rows(broker)
    if served != len(rows):
        fail(f"the broker counts {served} rows, the file has {len(rows)}")
    say(f"broker serves the {len(rows)} rows (segments {sorted({v for v, _, _ in segments})})")


def unload(coordinator, broker, deadline):
    # Nothing to ingest: mark every segment unused, so that historicals drop them.
    try:
        http("DELETE", f"{coordinator}/druid/coordinator/v1/datasources/{DATASOURCE}")
    except urllib.error.HTTPError as e:
        if e.code != 404:
            fail(f"marking {DATASOURCE} unused failed: HTTP {e.code}")
    say(f"segments of {DATASOURCE} marked unused")
    wait("the broker to drop the segments", deadline,
         lambda: not candidates(broker) and served_rows(broker) == 0)
    say("broker serves no rows")


def wait_current(coordinator, broker, deadline):
    """Waits until the broker serves the newest segments in use, or none when none are."""
    try:
        used = http("GET", f"{coordinator}/druid/coordinator/v1/metadata/datasources/"
                    f"{DATASOURCE}/segments?full")
    except urllib.error.HTTPError as e:
        if e.code != 404:
            raise
        used = []
    if not used:
        wait("the broker to serve no segments", deadline, lambda: not candidates(broker))
        return
    # One interval over all time: the newest version hides every other.
    newest = max(s["version"] for s in used)
    expected = sorted((s["version"], s["shardSpec"].get("partitionNum", 0))
                      for s in used if s["version"] == newest)

    def serves_newest():
        return sorted((v, p) for v, _, p in candidates(broker)) == expected

    wait(f"the broker to serve the segments of version {newest}", deadline, serves_newest)
    say(f"broker serves the loaded data (segments [{newest!r}])")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--file")
    parser.add_argument("--wait-current", action="store_true",
                        help="wait until the broker serves what is in use, load nothing")
    parser.add_argument("--coordinator", required=True)
    parser.add_argument("--broker", required=True)
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--indexer-log", default="/dev/null")
    args = parser.parse_args()

    started = time.monotonic()
    deadline = started + args.timeout
    if args.wait_current:
        try:
            wait_current(args.coordinator, args.broker, deadline)
        except urllib.error.HTTPError as e:
            fail(f"{e.url}: HTTP {e.code}: {e.read().decode(errors='replace')[:2000]}")
        except (urllib.error.URLError, OSError) as e:
            fail(f"cannot reach the cluster: {e}")
        return
    if not args.file:
        parser.error("--file or --wait-current is needed")
    rows = read_rows(args.file)
    try:
        if rows:
            load(rows, args.coordinator, args.broker, args.indexer_log, deadline)
        else:
            unload(args.coordinator, args.broker, deadline)
    except urllib.error.HTTPError as e:
        fail(f"{e.url}: HTTP {e.code}: {e.read().decode(errors='replace')[:2000]}")
    except (urllib.error.URLError, OSError) as e:
        fail(f"cannot reach the cluster: {e}")
    say(f"loaded {args.file} in {time.monotonic() - started:.1f}s")


if __name__ == "__main__":
    main()
