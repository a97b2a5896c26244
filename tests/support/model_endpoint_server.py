#!/usr/bin/env python3
"""A model endpoint for tests of the live model test.

Speaks the three request shapes (chat completions, responses, messages),
records every request it receives (method, path, headers in arrival order,
body) and answers by the first path segment:

  /ok/...                   200 with a reply of the protocol the path names;
                            400 when the request body has the wrong shape
  /status/<code>/...        that status; 401 carries a JSON error body
  /slow/...                 never answers; notes when the client hung up
  /big/...                  500 with a 10 MB body; notes how much was sent
  /redirect/<code>/<hex>/...  <code> to the hex-decoded base URL + the rest
  /loop/...                 302 to itself, for ever
  /reason/<hex>/...         200 whose reason phrase is the hex-decoded text,
                            sent as it is (control characters included)

GET /_records answers the records as JSON. Prints {"port": N} on its first
line once listening; with --cert and --key it speaks TLS. Ends by itself
after --lifetime seconds.
"""

import argparse
import json
import select
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BIG_BODY_BYTES = 10 * 1024 * 1024
SLOW_HOLD_SECONDS = 30
CHUNK = 64 * 1024

records = []
records_lock = threading.Lock()


def shape_error(path, body):
    """Why the body is not the ping the protocol in the path expects."""
    try:
        req = json.loads(body)
    except ValueError:
        return "body is not JSON"
    if not isinstance(req, dict) or not isinstance(req.get("model"), str) or not req["model"]:
        return "model missing"
    if path.endswith("/v1/responses"):
        if req.get("input") != "ping" or req.get("max_output_tokens") != 1:
            return "not a responses ping"
        return None
    if path.endswith("/chat/completions") or path.endswith("/v1/messages"):
        if req.get("messages") != [{"role": "user", "content": "ping"}] or req.get("max_tokens") != 1:
            return "not a messages ping"
        return None
    return "unknown protocol path"


def protocol_reply(path, model):
    if path.endswith("/v1/responses"):
        return {"id": "resp_1", "object": "response", "model": model,
                "output": [{"type": "message", "role": "assistant",
                            "content": [{"type": "output_text", "text": "pong"}]}]}
    if path.endswith("/v1/messages"):
        return {"id": "msg_1", "type": "message", "role": "assistant", "model": model,
                "content": [{"type": "text", "text": "pong"}], "stop_reason": "max_tokens"}
    return {"id": "chatcmpl-1", "object": "chat.completion", "model": model,
            "choices": [{"index": 0, "message": {"role": "assistant", "content": "pong"},
                         "finish_reason": "length"}]}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def reply(self, status, body=b"", content_type="application/json", extra=()):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        if status != 204 and status != 304:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and status != 204 and status != 304:
            self.wfile.write(body)

    def do_GET(self):
        if self.path == "/_records":
            with records_lock:
                data = json.dumps(records).encode()
            self.reply(200, data)
            return
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        rec = {"method": self.command, "path": self.path,
               "headers": [[k, v] for k, v in self.headers.items()],
               "body": body.decode("utf-8", "replace")}
        with records_lock:
            records.append(rec)
        parts = self.path.split("/")  # "", kind, ...
        kind = parts[1] if len(parts) > 1 else ""
        if kind == "ok":
            err = shape_error(self.path, body)
            if err:
                self.reply(400, json.dumps({"error": err}).encode())
                return
            model = json.loads(body)["model"]
            self.reply(200, json.dumps(protocol_reply(self.path, model)).encode())
        elif kind == "status":
            code = int(parts[2])
            payload = b""
            if code == 401:
                payload = b'  {"error":{"message":"invalid api key","type":"authentication_error"}}\n'
            self.reply(code, payload)
        elif kind == "redirect":
            code = int(parts[2])
            target = bytes.fromhex(parts[3]).decode() + "/" + "/".join(parts[4:])
            self.reply(code, b"", extra=[("Location", target)])
        elif kind == "reason":
            phrase = bytes.fromhex(parts[2]).decode("latin-1")
            self.wfile.write(("%s 200 %s\r\n" % (self.protocol_version, phrase)).encode("latin-1"))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "loop":
            self.reply(302, b"", extra=[("Location", self.path)])
        elif kind == "slow":
            self.hold(rec)
        elif kind == "big":
            self.big(rec)
        else:
            self.reply(404, b'{"error":"unknown path"}')

    def hold(self, rec):
        start = time.monotonic()
        conn = self.connection
        while time.monotonic() - start < SLOW_HOLD_SECONDS:
            ready, _, _ = select.select([conn], [], [], 0.1)
            if ready:
                try:
                    if conn.recv(1, socket.MSG_PEEK) == b"":
                        break
                except OSError:
                    break
        with records_lock:
            rec["closed_after"] = time.monotonic() - start
        self.close_connection = True

    def big(self, rec):
        self.send_response(500)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(BIG_BODY_BYTES))
        self.end_headers()
        sent = 0
        chunk = b"x" * CHUNK
        try:
            while sent < BIG_BODY_BYTES:
                self.wfile.write(chunk)
                self.wfile.flush()
                sent += len(chunk)
        except OSError:
            pass
        with records_lock:
            rec["sent"] = sent
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.tls is not None:
            # The handshake runs on the handler's thread, so a client that
            # refuses the certificate costs that thread only.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--lifetime", type=float, default=600)
    args = ap.parse_args()
    srv = Server((args.host, 0), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        srv.tls = ctx
    threading.Timer(args.lifetime, srv.shutdown).start()
    print(json.dumps({"port": srv.server_address[1]}), flush=True)
    srv.serve_forever(poll_interval=0.2)


if __name__ == "__main__":
    sys.exit(main())
