#!/usr/bin/env python3
"""Starts or stops Kafka ingestion into the local Druid cluster (druid.sh ingest, ingest-stop).

`--topic` submits the supervisor spec (deploy/druid/supervisor.json) with the topic, the
bootstrap servers and the datasource filled in: plaintext, or TLS with the three given files in
place of the deployment's paths. It returns once the supervisor runs a reading task. `--stop`
terminates the supervisor of a datasource; what its tasks read is published and stays.
"""

import argparse
import json
import os
import time
import urllib.error

from druid_http import fail, http, say

SUPERVISORS = "/druid/indexer/v1/supervisor"
# Supervisor states from which it does not recover without help.
FAILED_STATES = {"UNHEALTHY_SUPERVISOR", "UNHEALTHY_TASKS", "UNABLE_TO_CONNECT_TO_STREAM",
                 "LOST_CONTACT_WITH_STREAM"}


def dir_reference(path):
    """A reference that Kafka's DirectoryConfigProvider replaces with the file's content."""
    path = os.path.abspath(path)
    return "${dir:" + os.path.dirname(path) + ":" + os.path.basename(path) + "}"


def fill(spec, topic, datasource, bootstrap, tls):
    spec["spec"]["dataSchema"]["dataSource"] = datasource
    io = spec["spec"]["ioConfig"]
    io["topic"] = topic
    consumer = io["consumerProperties"]
    consumer["bootstrap.servers"] = bootstrap
    if tls:
        key, cert, ca = tls
        for path in tls:
            if not os.path.isfile(path):
                fail(f"no such file: {path}")
        consumer["ssl.keystore.key"] = dir_reference(key)
        consumer["ssl.keystore.certificate.chain"] = dir_reference(cert)
        consumer["ssl.truststore.location"] = os.path.abspath(ca)
    else:
        for name in [n for n in consumer if n.startswith(("ssl.", "config.providers"))]:
            del consumer[name]
        consumer["security.protocol"] = "PLAINTEXT"
    return spec


def wait_running(overlord, datasource, deadline):
    last = None
    while True:
        try:
            payload = http("GET", f"{overlord}{SUPERVISORS}/{datasource}/status")["payload"]
        except (urllib.error.URLError, OSError, ValueError, KeyError) as e:
            payload = None
            last = str(e)
        if payload is not None:
            state = payload.get("detailedState") or payload.get("state")
            last = state
            if state in FAILED_STATES:
                errors = payload.get("recentErrors") or []
                detail = "; ".join(str(e.get("exceptionClass", "")) + ": " +
                                   str(e.get("message", ""))[:300] for e in errors[-3:])
                fail(f"supervisor {datasource} is {state}: {detail or 'no error recorded'}")
            if state == "RUNNING" and payload.get("activeTasks"):
                return
        if time.monotonic() >= deadline:
            fail(f"supervisor {datasource} not running with a task in time (last: {last})")
        time.sleep(0.5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--overlord", required=True)
    parser.add_argument("--topic")
    parser.add_argument("--stop", metavar="DATASOURCE")
    parser.add_argument("--spec")
    parser.add_argument("--datasource")
    parser.add_argument("--bootstrap")
    parser.add_argument("--tls", nargs=3, metavar=("KEY", "CERT", "CA"))
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args()
    deadline = time.monotonic() + args.timeout

    try:
        if args.stop:
            try:
                http("POST", f"{args.overlord}{SUPERVISORS}/{args.stop}/terminate")
            except urllib.error.HTTPError as e:
                if e.code != 404:
                    raise
                say(f"no supervisor for {args.stop}")
                return
            say(f"supervisor {args.stop} terminated")
            return
        if not args.topic or not args.spec or not args.bootstrap:
            parser.error("--topic, --spec and --bootstrap are needed")
        try:
            with open(args.spec, encoding="utf-8") as f:
                spec = json.load(f)
        except (OSError, ValueError) as e:
            fail(f"cannot read {args.spec}: {e}")
        datasource = args.datasource or spec["spec"]["dataSchema"]["dataSource"]
        spec = fill(spec, args.topic, datasource, args.bootstrap, args.tls)
        started = time.monotonic()
        http("POST", f"{args.overlord}{SUPERVISORS}", spec)
        wait_running(args.overlord, datasource, deadline)
        say(f"supervisor {datasource} reads {args.topic} from {args.bootstrap} "
            f"({'TLS' if args.tls else 'plaintext'}), running after "
            f"{time.monotonic() - started:.1f}s")
        print(f"IDS_DRUID_DATASOURCE={datasource}")
    except urllib.error.HTTPError as e:
        fail(f"{e.url}: HTTP {e.code}: {e.read().decode(errors='replace')[:2000]}")
    except (urllib.error.URLError, OSError) as e:
        fail(f"cannot reach the cluster: {e}")


if __name__ == "__main__":
    main()
