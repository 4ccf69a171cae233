"""The installer download server for the settings window's installer download, over HTTPS.

Usage: installer-server.py CERT KEY STATE_DIR [ADDRESS PORT]
Listens on ADDRESS:PORT (default 127.0.0.1 and a free port). Once listening it writes
STATE_DIR/ports ("HTTPS_PORT CONTROL_PORT") and appends one JSON line {method, path} per request to
STATE_DIR/requests.jsonl. A path without a route is answered 404.

The control port (plain HTTP, 127.0.0.1) takes:
  POST /route  {"path": P, "reply": {...}}  answers every later request of P so, until reset
  POST /reset  forgets the routes and the request log
  GET  /requests  the logged requests as a JSON array
A reply: "status" (default 200), "location" (a Location header), and the body: "json" (a
document, sent compact), "body" (text) or "file" (a file's bytes, streamed); "stall" (seconds of
silence after "stallAfter" body bytes, default 0) holds the rest back.
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time

PIECE = 1 << 16


class Service:
    def __init__(self, log_path):
        self.lock = threading.Lock()
        self.log_path = log_path
        self.routes = {}
        self.requests = []

    def log(self, entry):
        with self.lock:
            self.requests.append(entry)
            with open(self.log_path, "a") as log:
                log.write(json.dumps(entry) + "\n")

    def reset(self):
        with self.lock:
            self.routes.clear()
            self.requests.clear()


def make_handler(service):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            service.log({"method": "GET", "path": self.path})
            with service.lock:
                reply = service.routes.get(self.path)
            if reply is None:
                reply = {"status": 404, "body": "not found"}
            if "json" in reply:
                body = json.dumps(reply["json"], separators=(",", ":")).encode()
            else:
                body = reply.get("body", "").encode()
            path = reply.get("file")
            length = os.path.getsize(path) if path else len(body)
            self.send_response(int(reply.get("status", 200)))
            if "location" in reply:
                self.send_header("Location", reply["location"])
            self.send_header("Content-Length", str(length))
            self.end_headers()
            stall_after = int(reply.get("stallAfter", 0))
            stall = float(reply.get("stall", 0))
            sent = 0
            source = open(path, "rb") if path else None
            try:
                while sent < length:
                    if stall and sent >= stall_after:
                        time.sleep(stall)
                        stall = 0
                    step = PIECE if not stall else max(1, min(PIECE, stall_after - sent))
                    piece = source.read(step) if source else body[sent:sent + step]
                    if not piece:
                        break
                    self.wfile.write(piece)
                    sent += len(piece)
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                self.close_connection = True
            finally:
                if source:
                    source.close()

    return Handler


def make_control(service):
    class Control(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send_json(self, document):
            payload = json.dumps(document).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def do_GET(self):
            with service.lock:
                requests = list(service.requests)
            self.send_json(requests if self.path == "/requests" else {})

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            document = json.loads(self.rfile.read(length) or b"{}")
            if self.path == "/route":
                with service.lock:
                    service.routes[document["path"]] = document.get("reply", {})
            elif self.path == "/reset":
                service.reset()
            self.send_json({})

    return Control


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    cert, key, state = sys.argv[1:4]
    address = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
    port = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    service = Service(os.path.join(state, "requests.jsonl"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    https = Server((address, port), make_handler(service))
    # The handshake runs in the request's own thread, so a stuck client holds up no other.
    https.socket = context.wrap_socket(https.socket, server_side=True,
                                       do_handshake_on_connect=False)
    control = Server(("127.0.0.1", 0), make_control(service))
    for server in (https, control):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(os.path.join(state, "ports.tmp"), "w") as out:
        out.write("%d %d\n" % (https.server_address[1], control.server_address[1]))
    os.replace(os.path.join(state, "ports.tmp"), os.path.join(state, "ports"))
    threading.Event().wait()


if __name__ == "__main__":
    main()
