"""A fake cloud service over HTTPS on 127.0.0.1, for the collector's cloud tests.

Usage: fake-cloud.py CERT KEY STATE_DIR
Once listening it writes STATE_DIR/ports ("HTTPS_PORT CONTROL_PORT") and appends one JSON line
{method, path, headers, body} per request to STATE_DIR/requests.jsonl (body as text, or base64
with "bodyBase64": true when it is not UTF-8).

The control port (plain HTTP, 127.0.0.1) takes:
  POST /script  {"key": "METHOD path", "reply": {...}, "times": N}  (times -1 or absent: a standing
                reply, for every such request until removed or reset; a key ending in "*" answers
                every path it begins)
  POST /unscript  {"key": "METHOD path"}  removes the scripts of that key, standing ones included
  POST /reset   forgets scripts, tokens, registrations and the request log
  GET  /requests  the logged requests as a JSON array
  GET  /telemetry  the batches received on POST /api/telemetry, opened with the upload key issued
                   at enrolment: [{batchId, payload}]
  POST /revoke  {"token": T}  the token is no longer live
  POST /printer-support  {...}  changes the printer-support routes (see PrinterSupportRoutes)
A scripted reply: "status" (200), "body" (text) or "json" (any JSON) or "size" (a JSON object of
exactly that many bytes), "headers" ({name: value}), "delay" (seconds before answering),
"contentLength" (announced instead of the body's length; null: none, the body ends with the
connection), "stall" (seconds between the headers
and the body), "close" (true: close the connection after the headers, sending no body), "hold" (seconds to wait,
sending nothing, for the client to give up; the log then gets {"method", "path", "aborted": true}).
Without a script, or with one that names none of status, body, json and size (only a delay, say),
the service answers as a small cloud would (see Service.default); "customers" in such a script
replaces the customer list of that answer (a sign-in or session check that stays live).
"""
import base64
import datetime
import hashlib
import http.server
import json
import os
import secrets
import select
import ssl
import sys
import threading
import time
import urllib.parse

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

CUSTOMERS = [{"id": "c1", "name": "Acme", "extra": 1}]
PRINTERS = [{"id": "s1", "name": "Front desk"}, {"id": "s2", "name": "Back office"}]


def iso(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (moment.microsecond // 1000)


class Service:
    def __init__(self, log_path):
        self.lock = threading.Lock()
        self.log_path = log_path
        self.server_id = "srv-" + secrets.token_hex(4)
        self.support = PrinterSupportRoutes(self.server_id)
        self.reset()

    def reset(self):
        with self.lock:
            self.scripts = []
            self.sessions = set()
            self.registrations = {}
            self.collectors = {}
            self.collector_tokens = set()
            self.requests = []
            self.telemetry = []
            open(self.log_path, "w").close()
        self.support.reset()

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
            with open(self.log_path, "a") as log:
                log.write(json.dumps(entry) + "\n")

    def script(self, key, reply, times):
        with self.lock:
            self.scripts.append([key, reply, times])

    def unscript(self, key):
        with self.lock:
            self.scripts = [entry for entry in self.scripts if entry[0] != key]

    def take_script(self, key):
        with self.lock:
            for entry in self.scripts:
                pattern = entry[0]
                if pattern == key or (pattern.endswith("*") and key.startswith(pattern[:-1])):
                    if entry[2] > 0:
                        entry[2] -= 1
                        if entry[2] == 0:
                            self.scripts.remove(entry)
                    return entry[1]
        return None

    def registration_of(self, headers):
        auth = headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        with self.lock:
            if token not in self.collector_tokens:
                return None
            for reply in self.registrations.values():
                if reply["token"] == token:
                    return reply
        return None

    @staticmethod
    def open_envelope(registration, envelope):
        """The payload of a batch sealed with the registration's upload key, or None."""
        try:
            identity = [envelope["version"], envelope["serverId"], envelope["customerId"],
                        envelope["collectorId"], envelope["keyId"], envelope["batchId"]]
            associated = json.dumps(identity, separators=(",", ":"),
                                    ensure_ascii=False).encode()
            sealed = base64.b64decode(envelope["ciphertext"]) + base64.b64decode(envelope["tag"])
            key = AESGCM(base64.b64decode(registration["key"]))
            plain = key.decrypt(base64.b64decode(envelope["nonce"]), sealed, associated)
            return json.loads(plain)
        except (KeyError, TypeError, ValueError, InvalidTag):
            return None

    def live(self, headers):
        auth = headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        with self.lock:
            return token if token in self.sessions else None

    def registered(self, headers):
        auth = headers.get("Authorization", "")
        with self.lock:
            return auth.startswith("Bearer ") and auth[len("Bearer "):] in self.collector_tokens

    def registration(self, body, recover):
        request_id = body.get("requestId") if isinstance(body, dict) else None
        with self.lock:
            if request_id in self.registrations:
                return self.registrations[request_id]
        if isinstance(body.get("machines"), list):
            bindings = [{"localPrinterId": m.get("localPrinterId"), "printerId": "sp%d" % i,
                         "identity": m.get("identity")}
                        for i, m in enumerate(body["machines"], 1) if isinstance(m, dict)]
        else:
            bindings = body.get("bindings", [])
        collector = body.get("collectorId") if recover else None
        customer = body.get("customerId")
        if recover:
            # A recovered collector keeps the customer and printers it was enrolled with.
            with self.lock:
                customer, bindings = self.collectors.get(collector, (None, []))
        reply = {
            "collectorId": collector or "col-" + secrets.token_hex(4),
            "serverId": self.server_id,
            "customerId": customer,
            "keyId": "key-" + secrets.token_hex(4),
            "token": "reg-" + secrets.token_hex(16),
            "key": base64.b64encode(secrets.token_bytes(32)).decode(),
            "status": "active",
            "bindings": bindings,
        }
        with self.lock:
            self.registrations[request_id] = reply
            self.collector_tokens.add(reply["token"])
            self.collectors[reply["collectorId"]] = (customer, bindings)
        return reply

    def default(self, method, path, headers, body):
        """Status and JSON reply of the service itself."""
        try:
            parsed = json.loads(body) if body else {}
        except ValueError:
            parsed = {}
        if not isinstance(parsed, dict):
            parsed = {}
        parts = path.split("?")[0].split("/")
        if path.startswith("/api/printer-support/"):
            if not (self.live(headers) or self.registered(headers)):
                return 401, {"error": "unauthorized"}
            return self.support.answer(method, path, parsed)
        if method == "POST" and path == "/api/login":
            token = "sess-" + secrets.token_hex(16)
            with self.lock:
                self.sessions.add(token)
            expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)
            return 200, {"token": token, "expiresAt": iso(expires), "customers": CUSTOMERS,
                         "selectionSession": True, "rememberedSession": True}
        if method == "GET" and path == "/api/collector-session":
            if not self.live(headers):
                return 401, {"error": "unauthorized"}
            return 200, {"customers": CUSTOMERS}
        if method == "POST" and path == "/api/collector-session/logout":
            token = self.live(headers)
            with self.lock:
                self.sessions.discard(token)
            return 200, {}
        if method == "POST" and path == "/api/printers/lookup":
            return (200, parsed) if self.live(headers) else (401, {})
        if method == "GET" and len(parts) == 5 and parts[1:3] == ["api", "customers"] \
                and parts[4] == "printers":
            if not self.live(headers):
                return 401, {}
            if urllib.parse.unquote(parts[3]) not in [c["id"] for c in CUSTOMERS]:
                return 403, {}
            return 200, {"items": PRINTERS}
        if method == "POST" and path in ("/api/collectors/enroll", "/api/collectors/recover"):
            if not self.live(headers):
                return 401, {}
            return 200, self.registration(parsed, path.endswith("/recover"))
        if parts[1:4] == ["api", "collectors", "operations"] and len(parts) in (5, 6):
            if not self.live(headers):
                return 401, {}
            if len(parts) == 6 and parts[5] == "cancel" and method == "POST":
                return 200, {"cancelled": True}
            if len(parts) == 5 and method == "GET":
                request_id = urllib.parse.unquote(parts[4])
                with self.lock:
                    known = self.registrations.get(request_id)
                collector = known["collectorId"] if known else "col-" + hashlib.sha256(
                    request_id.encode()).hexdigest()[:8]
                return 200, {"receiptAvailable": False, "collectorId": collector}
        if method == "POST" and path == "/api/collectors/configuration/ack":
            if not self.registered(headers):
                return 401, {}
            return 200, {}
        if method == "POST" and path == "/api/telemetry":
            registration = self.registration_of(headers)
            if registration is None:
                return 401, {}
            payload = self.open_envelope(registration, parsed)
            if payload is None:
                return 400, {"error": "invalid envelope"}
            with self.lock:
                self.telemetry.append({"batchId": parsed["batchId"], "payload": payload})
            return 200, {"batchId": parsed["batchId"]}
        if method == "POST" and path == "/api/collectors/update-status":
            # The report and its "X-Harborlamp-Installed-Channel" header stay in the request log.
            if not self.registered(headers):
                return 401, {}
            return 200, {}
        if method == "POST" and path == "/api/collectors/check":
            if not self.registered(headers):
                return 401, {}
            return 200, {"status": "active"}
        return 404, {"error": "not found"}


def compact(document):
    """JSON text as the collector's compact writer makes it for plain identifiers."""
    return json.dumps(document, separators=(",", ":"), ensure_ascii=False)


class PrinterSupportRoutes:
    """GET /api/printer-support/manifest, POST /api/printer-support/catalog and POST
    /api/printer-support/access under a per-run Ed25519 signing key.

    POST /printer-support on the control port merges these settings and answers {"serverId"}
    ("reset": true first restores the defaults, as the service's reset does):
      "revision" (manifest and catalogue), "catalogRevision" (the signed catalogue's own),
      "profiles" (the catalogue's profiles), "rotateKey" (true: a new key and key id),
      "unchanged" (true: the catalogue answer says so), "manifest" (members replaced in the
      manifest), "entries" (access entries), "expiresInMs" (access expiry after the proof's
      issuedAt, 300000),
      "answer" (members replaced in the access answer; null removes one).
    An access request whose proof does not verify is answered 403.
    """

    GENERIC = {"id": "generic", "brand": "Generic", "modelLabel": "Standard printer",
               "match": {"models": [], "families": [], "objectIdPrefixes": []},
               "connection": {"port": 161, "version": "2c"}, "readerId": "generic"}

    def __init__(self, server_id):
        self.lock = threading.Lock()
        self.server_id = server_id
        self.key_number = 0
        self.rotate()
        self.reset()

    def rotate(self):
        self.key_number += 1
        self.key = ed25519.Ed25519PrivateKey.generate()
        self.key_id = "support-key-%d" % self.key_number

    def reset(self):
        with self.lock:
            self.settings = {"revision": 7, "profiles": [self.GENERIC], "entries": [],
                             "expiresInMs": 300000, "answer": {}, "manifest": {}}

    def configure(self, changes):
        if changes.pop("reset", False):
            self.reset()
        with self.lock:
            if changes.pop("rotateKey", False):
                self.rotate()
            self.settings.update(changes)
        return {"serverId": self.server_id}

    def manifest(self):
        pem = self.key.public_key().public_bytes(serialization.Encoding.PEM,
                                                 serialization.PublicFormat.SubjectPublicKeyInfo)
        manifest = {"schemaVersion": 1, "serverId": self.server_id, "keyId": self.key_id,
                    "publicKey": pem.decode(), "revision": self.settings["revision"]}
        manifest.update(self.settings["manifest"])
        return manifest

    def catalog(self):
        if self.settings.get("unchanged"):
            return {"unchanged": True}
        catalog = {"schemaVersion": 1,
                   "revision": self.settings.get("catalogRevision", self.settings["revision"]),
                   "minCollectorVersion": "0.1.0", "profiles": self.settings["profiles"]}
        payload = compact(catalog).encode()
        return {"catalog": {"keyId": self.key_id,
                            "payload": base64.b64encode(payload).decode(),
                            "signature": base64.b64encode(self.key.sign(payload)).decode()}}

    def proof_verifies(self, body):
        proof = body.get("proof")
        if not isinstance(proof, dict) or not isinstance(proof.get("issuedAt"), int):
            return False
        message = compact([self.server_id, body.get("customerId"), body.get("installationId"),
                           body.get("endpoint"), body.get("requestId"), proof["issuedAt"]])
        try:
            key = ed25519.Ed25519PublicKey.from_public_bytes(
                base64.b64decode(proof.get("publicKey", ""), validate=True))
            key.verify(base64.b64decode(proof.get("signature", ""), validate=True),
                       message.encode())
            return True
        except Exception:
            return False

    def access(self, body):
        if not self.proof_verifies(body):
            return 403, {"error": "invalid proof"}
        # Counted from the proof's time, the collector's own clock: a test's clock and this
        # server's would drift apart on a busy machine, and the collector allows one second.
        issued = datetime.datetime.fromtimestamp(body["proof"]["issuedAt"] / 1000,
                                                 datetime.timezone.utc)
        expires = issued + datetime.timedelta(milliseconds=int(self.settings["expiresInMs"]))
        answer = {name: body.get(name)
                  for name in ("customerId", "installationId", "endpoint", "requestId")}
        answer.update({"serverId": self.server_id, "expiresAt": iso(expires),
                       "entries": self.settings["entries"]})
        for name, value in self.settings["answer"].items():
            if value is None:
                answer.pop(name, None)
            else:
                answer[name] = value
        return 200, answer

    def answer(self, method, path, body):
        with self.lock:
            if method == "GET" and path == "/api/printer-support/manifest":
                return 200, self.manifest()
            if method == "POST" and path == "/api/printer-support/catalog":
                return 200, self.catalog()
            if method == "POST" and path == "/api/printer-support/access":
                return self.access(body)
        return 404, {"error": "not found"}


def hold_until_closed(handler, service, seconds):
    """Sends nothing until the client closes the connection or the time is up."""
    deadline = time.monotonic() + seconds
    connection = handler.connection
    while time.monotonic() < deadline:
        readable, _, _ = select.select([connection], [], [], 0.1)
        if not readable:
            continue
        try:
            if connection.recv(1) == b"":
                break
        except (OSError, ssl.SSLError):
            break
    else:
        return
    service.record({"method": handler.command, "path": handler.path, "aborted": True})
    handler.close_connection = True


def reply_body(reply):
    if "size" in reply:
        size = int(reply["size"])
        return b'{"p":"' + b"x" * (size - 8) + b'"}'
    if "json" in reply:
        return json.dumps(reply["json"], separators=(",", ":")).encode()
    return reply.get("body", "").encode()


def make_handler(service):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Headers and body leave in separate writes: without this a small body waits for the
        # client's delayed acknowledgement.
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def handle_one_request(self):
            try:
                super().handle_one_request()
            except (OSError, ssl.SSLError):
                self.close_connection = True

        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            entry = {"method": self.command, "path": self.path,
                     "headers": {k: v for k, v in self.headers.items()}}
            try:
                entry["body"] = body.decode("utf-8")
            except UnicodeDecodeError:
                entry["body"] = base64.b64encode(body).decode()
                entry["bodyBase64"] = True
            service.record(entry)
            reply = service.take_script(self.command + " " + self.path)
            if reply is None or not any(k in reply for k in ("status", "body", "json", "size")):
                status, document = service.default(self.command, self.path, self.headers,
                                                    body.decode("utf-8", "replace"))
                if reply and "customers" in reply and isinstance(document, dict) \
                        and "customers" in document:
                    document["customers"] = reply["customers"]
                reply = dict(reply or {}, status=status, json=document)
            if reply.get("hold"):
                return hold_until_closed(self, service, float(reply["hold"]))
            time.sleep(float(reply.get("delay", 0)))
            payload = reply_body(reply)
            self.send_response(int(reply.get("status", 200)))
            self.send_header("Content-Type", "application/json")
            length = reply.get("contentLength", len(payload))
            if length is None:
                # The body ends with the connection.
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(length))
            for name, value in reply.get("headers", {}).items():
                self.send_header(name, value)
            self.end_headers()
            self.wfile.flush()
            if reply.get("close"):
                self.close_connection = True
                return
            if reply.get("stall"):
                time.sleep(float(reply["stall"]))
            self.wfile.write(payload)

        do_GET = answer
        do_POST = answer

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
                telemetry = list(service.telemetry)
            if self.path == "/telemetry":
                return self.send_json(telemetry)
            self.send_json(requests if self.path == "/requests" else {})

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            document = json.loads(self.rfile.read(length) or b"{}")
            if self.path == "/script":
                times = int(document.get("times", -1))
                service.script(document["key"], document.get("reply", {}), times)
            elif self.path == "/unscript":
                service.unscript(document["key"])
            elif self.path == "/printer-support":
                return self.send_json(service.support.configure(document))
            elif self.path == "/reset":
                service.reset()
            elif self.path == "/revoke":
                with service.lock:
                    service.sessions.discard(document.get("token"))
                    service.collector_tokens.discard(document.get("token"))
            self.send_json({})

    return Control


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    cert, key, state = sys.argv[1:4]
    service = Service(os.path.join(state, "requests.jsonl"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    https = Server(("127.0.0.1", 0), make_handler(service))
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
