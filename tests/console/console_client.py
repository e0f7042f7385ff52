#!/usr/bin/env python3
"""A plain HTTP client of the console, as a command run by a task could be. Sends each
--request in turn ("GET /path" or "POST /path FORM", the form URL-encoded) with the console's
Host value, each on a connection of its own, and prints a JSON list of the answers
({"status": code, "body": text}), or writes it to --out. With --wait-orphaned it first waits
(10 s at most) until its parent has gone, so that it no longer descends from whoever started it."""
import argparse
import http.client
import json
import os
import sys
import time


def ask(port, request):
    method, _, rest = request.partition(" ")
    path, _, form = rest.partition(" ")
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    connection.putheader("Host", "127.0.0.1:28789")
    body = form.encode()
    if method == "POST":
        connection.putheader("Content-Type", "application/x-www-form-urlencoded")
        connection.putheader("Content-Length", str(len(body)))
    connection.endheaders(body if method == "POST" else None)
    answer = connection.getresponse()
    result = {"status": answer.status, "body": answer.read().decode("utf-8", "replace")}
    connection.close()
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=28789)
    parser.add_argument("--request", action="append", required=True)
    parser.add_argument("--out")
    parser.add_argument("--wait-orphaned", action="store_true")
    args = parser.parse_args()
    if args.wait_orphaned:
        parent = os.getppid()
        deadline = time.monotonic() + 10
        while os.getppid() == parent and time.monotonic() < deadline:
            time.sleep(0.01)
    text = json.dumps([ask(args.port, request) for request in args.request], ensure_ascii=False)
    if args.out:
        with open(args.out + ".part", "w") as out:
            out.write(text)
        os.rename(args.out + ".part", args.out)
    else:
        sys.stdout.write(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
