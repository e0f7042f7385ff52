#!/usr/bin/env python3
"""A plain HTTP client of the console, as a command run by a task could be. Sends each
--request in turn ("GET /path" or "POST /path FORM", the form URL-encoded) with the console's
Host value, each on a connection of its own, and prints a JSON list of the answers
({"status": code, "body": text}), or writes it to --out. With --wait-orphaned it first waits
(10 s at most) until its parent has gone, so that it no longer descends from whoever started it.
--form-of TASK instead reads the approvals page and prints, URL-encoded, the form it holds for
the held task TASK with --decision (allow_once unless given): what a person's click sends."""
import argparse
import html
import http.client
import json
import os
import re
import sys
import time
import urllib.parse

FORM = re.compile(r'name="approval_id" value="([^"]*)"><input type="hidden" name="task_id" value="([^"]*)">'
                  r'<input type="hidden" name="csrf" value="([^"]*)"')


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


def form_of(port, task, decision):
    page = ask(port, "GET /approvals")
    if page["status"] != 200:
        sys.exit("the approvals page answered %s" % page["status"])
    for approval, held, csrf in FORM.findall(page["body"]):
        if html.unescape(held) == task:
            return urllib.parse.urlencode({"approval_id": html.unescape(approval), "decision": decision,
                                           "csrf": html.unescape(csrf), "task_id": task})
    sys.exit("the approvals page holds no form for " + task)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=28789)
    parser.add_argument("--request", action="append")
    parser.add_argument("--form-of", metavar="TASK")
    parser.add_argument("--decision", default="allow_once")
    parser.add_argument("--out")
    parser.add_argument("--wait-orphaned", action="store_true")
    args = parser.parse_args()
    if args.form_of:
        print(form_of(args.port, args.form_of, args.decision))
        return 0
    if not args.request:
        parser.error("--request or --form-of is required")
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
