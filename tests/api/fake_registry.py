#!/usr/bin/env python3
"""A scripted registry for the cases a real registry cannot be made to answer:
Bearer challenges, redirects, hostile names, Link headers to another host.

usage: fake_registry.py HOST PORT SCENARIO_FILE LOG_FILE

PORT 0 takes any free port; "port=<n>" is printed once listening.

The scenario file is read again on every request, so a test can change the
answers between calls. It is a JSON object:
  {"require_auth": "Bearer tok",       # optional; else 401 with a challenge
   "routes": {"/v2/_catalog": {"status": 200, "headers": [["Link", "..."]],
                               "body": "...", "repeat": 1}, ...}}
A route key is matched first with the query ("/v2/_catalog?last=a"), then
without it. Unknown paths answer 404. Every request is appended to the log as
one JSON line: {"path": ..., "authorization": ...}.
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOST, PORT, SCENARIO, LOG = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        auth = self.headers.get("Authorization")
        with open(LOG, "a") as log:
            log.write(json.dumps({"path": self.path, "authorization": auth}) + "\n")
        with open(SCENARIO) as f:
            scenario = json.load(f)
        want = scenario.get("require_auth")
        if want and auth != want:
            body = b'{"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]}'
            self.send_response(401)
            self.send_header("WWW-Authenticate",
                             'Bearer realm="http://%s:%d/token",service="fake"' % (HOST, server.server_address[1]))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        routes = scenario.get("routes", {})
        route = routes.get(self.path) or routes.get(self.path.split("?", 1)[0])
        if route is None:
            route = {"status": 404, "body": '{"errors":[{"code":"NAME_UNKNOWN"}]}'}
        body = route.get("body", "").encode() * int(route.get("repeat", 1))
        self.send_response(int(route.get("status", 200)))
        for name, value in route.get("headers", []):
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


ThreadingHTTPServer.allow_reuse_address = True
server = ThreadingHTTPServer((HOST, PORT), Handler)
print("port=%d" % server.server_address[1], flush=True)
server.serve_forever()
