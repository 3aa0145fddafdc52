"""What the Druid scripts share: their messages and a JSON exchange with the local cluster."""

import json
import sys
import urllib.request


def say(message):
    print(f"druid.sh: {message}", file=sys.stderr, flush=True)


def fail(message):
    say(message)
    sys.exit(1)


def http(method, url, body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method)
    if data is not None:
        request.add_header("Content-Type", "application/json")
    # The cluster is local: no proxy from the environment applies.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=timeout) as response:
        text = response.read().decode()
    return json.loads(text) if text else None
