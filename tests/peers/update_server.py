"""A fake update distribution server over HTTPS on 127.0.0.1, for the update transport and client.

Usage: update_server.py CERT KEY STATE_DIR
Once listening it writes STATE_DIR/ports ("HTTPS_PORT CONTROL_PORT") and appends one JSON line
{method, path, headers, body} per request to STATE_DIR/requests.jsonl. Its origin is
https://localhost:HTTPS_PORT.

Artifacts are served at /api/updates/v1/artifacts/<sha256> with the ETag "\"<sha256>\"". A request
with "Range: bytes=N-" is answered 206 with Content-Range when it carries no If-Range or an If-Range
equal to the served ETag, and 200 with the whole artifact otherwise. Anything else without a script
is 404.

The server also plays both ends of update reporting. POST /api/collectors/update-report-grant (the
cloud's part) needs "Authorization: Bearer TOKEN" of the configured token (401 otherwise) and a body
of exactly bindingId, publicKey, nonce, timestamp and signature, whose Ed25519 signature by publicKey
verifies over the compact JSON array [GRANT_LABEL, bindingId, publicKey, nonce, timestamp] (400
otherwise); it answers {"grant": the configured grant with "product" "collector" and
"reportPublicKey" the request's publicKey unless the configuration sets them}. POST
/api/updates/v1/reports needs {"grant", "envelope"} where the grant is one this server issued and
the envelope's signature by its reportPublicKey verifies over [REPORT_LABEL, grantId, counter,
nonce, the ten payload members in order]; it answers {} (400 otherwise). Both log "verified"
(true or false) with the request.

The control port (plain HTTP, 127.0.0.1) takes:
  POST /artifact {"size": N, "seed": S} | {"file": PATH} | {"base64": B}
                 adds an artifact (seeded pseudo-random bytes, a file's bytes, or the given bytes)
                 and answers {"sha256", "path", "size", "etag"}
  POST /script   {"path": P, "reply": {...}, "times": N}  (times -1 or absent: until reset)
  POST /reporting {"token": T, "grant": {...}, "drop": [names]}
                 how grants are issued: the bearer token expected, the grant's members, and
                 members to leave out of it
  POST /release  {"gate": G} opens the gate: bodies held at it go on, and later ones pass
  POST /reset    forgets scripts, artifacts, the reporting set-up, the gates and the request log;
                 bodies held at a gate go on
  GET  /requests the logged requests as a JSON array
A scripted reply for any path: "status", "headers" ({name: value}), "body" (text), "bodyBase64",
"json", "delay" (seconds before the headers), "stall" (seconds between the headers and the body),
"contentLength" (announced instead of the body's length; null: none, the body ends with the
connection). A script for an artifact path without "status" changes how the artifact is served:
"otherBytes" (true: the first byte served is changed), "extraBytes" (N bytes more than the
artifact), "cutAfter" (the connection closes after N body bytes), "trickle" ({"bytes": N,
"interval": seconds}: the body leaves in pieces that far apart), "hold" ({"gate": G, "after": N}:
the body stops after N bytes, 0 when absent, until the gate G is released), "etag" (served
instead of the right one), plus "delay", "stall" and "headers".
"""
import base64
import hashlib
import http.server
import json
import os
import random
import re
import ssl
import sys
import threading
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.serialization import load_pem_public_key

ARTIFACTS = "/api/updates/v1/artifacts/"
REPORTS = "/api/updates/v1/reports"
GRANTS = "/api/collectors/update-report-grant"
GRANT_LABEL = "harborlamp-collector-update-report-grant-1"
REPORT_LABEL = "harborlamp-update-report-signed"
PAYLOAD_ORDER = ["product", "platform", "installId", "owningServer", "installedRelease",
                 "targetRelease", "operationId", "stage", "timestamp", "errorCode"]
PIECE = 1 << 20


class Artifact:
    def __init__(self, data=None, path=None):
        self.data = data
        self.path = path
        if path is not None:
            digest = hashlib.sha256()
            with open(path, "rb") as source:
                for block in iter(lambda: source.read(PIECE), b""):
                    digest.update(block)
            self.size = os.path.getsize(path)
        else:
            digest = hashlib.sha256(data)
            self.size = len(data)
        self.sha256 = digest.hexdigest()

    def pieces(self, start):
        """The bytes from start to the end, in pieces of at most PIECE bytes."""
        if self.data is not None:
            for offset in range(start, self.size, PIECE):
                yield self.data[offset:offset + PIECE]
            return
        with open(self.path, "rb") as source:
            source.seek(start)
            for block in iter(lambda: source.read(PIECE), b""):
                yield block


def signed_by(public_pem, signature, elements):
    """Whether signature (base64) is the Ed25519 signature of the elements' compact JSON array."""
    message = json.dumps(elements, separators=(",", ":"), ensure_ascii=False).encode()
    try:
        key = load_pem_public_key(public_pem.encode())
        key.verify(base64.b64decode(signature, validate=True), message)
        return True
    except (InvalidSignature, ValueError, TypeError, AttributeError):
        return False


class Reporting:
    """The report-grant issuer and the report service's signature checks."""

    def __init__(self):
        self.setup = {}
        self.issued = []

    def configure(self, document):
        self.setup = document

    def grant(self, headers, body):
        """(status, answer, verified) for a grant request."""
        if headers.get("Authorization") != "Bearer %s" % self.setup.get("token"):
            return 401, {"error": "unauthorized"}, False
        try:
            request = json.loads(body)
        except ValueError:
            return 400, {"error": "not json"}, False
        if (not isinstance(request, dict) or
                sorted(request) != ["bindingId", "nonce", "publicKey", "signature", "timestamp"] or
                not signed_by(request["publicKey"], request["signature"],
                              [GRANT_LABEL, request["bindingId"], request["publicKey"],
                               request["nonce"], request["timestamp"]])):
            return 400, {"error": "bad grant request"}, False
        grant = {"product": "collector", "reportPublicKey": request["publicKey"]}
        grant.update(self.setup.get("grant", {}))
        for name in self.setup.get("drop", []):
            grant.pop(name, None)
        self.issued.append(grant)
        return 200, {"grant": grant}, True

    def report(self, body):
        """(status, answer, verified) for a report."""
        try:
            request = json.loads(body)
            grant, envelope = request["grant"], request["envelope"]
            payload = envelope["payload"]
            verified = (sorted(request) == ["envelope", "grant"] and grant in self.issued and
                        sorted(payload) == sorted(PAYLOAD_ORDER) and
                        signed_by(grant["reportPublicKey"], envelope["signature"],
                                  [REPORT_LABEL, envelope["grantId"], envelope["counter"],
                                   envelope["nonce"]] + [payload[k] for k in PAYLOAD_ORDER]))
        except (ValueError, KeyError, TypeError):
            verified = False
        return (200, {}, True) if verified else (400, {"error": "bad report"}, False)


class Service:
    def __init__(self, log_path):
        self.lock = threading.Lock()
        self.log_path = log_path
        self.gates = {}
        self.reset()

    def reset(self):
        with self.lock:
            self.reporting = Reporting()
            self.scripts = []
            self.artifacts = {}
            for gate in self.gates.values():
                gate.set()
            self.gates = {}
            self.requests = []
            open(self.log_path, "w").close()

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
            with open(self.log_path, "a") as log:
                log.write(json.dumps(entry) + "\n")

    def script(self, path, reply, times):
        with self.lock:
            self.scripts.append([path, reply, times])

    def take_script(self, path):
        with self.lock:
            for entry in self.scripts:
                if entry[0] == path and entry[2] != 0:
                    if entry[2] > 0:
                        entry[2] -= 1
                    return entry[1]
        return None

    def gate(self, name):
        with self.lock:
            return self.gates.setdefault(name, threading.Event())

    def add_artifact(self, document):
        if "file" in document:
            artifact = Artifact(path=document["file"])
        elif "base64" in document:
            artifact = Artifact(data=base64.b64decode(document["base64"]))
        else:
            generator = random.Random(document.get("seed", 0))
            artifact = Artifact(data=generator.randbytes(int(document["size"])))
        with self.lock:
            self.artifacts[artifact.sha256] = artifact
        return {"sha256": artifact.sha256, "path": ARTIFACTS + artifact.sha256,
                "size": artifact.size, "etag": '"%s"' % artifact.sha256}

    def artifact(self, path):
        if not path.startswith(ARTIFACTS):
            return None
        with self.lock:
            return self.artifacts.get(path[len(ARTIFACTS):])


def scripted_body(reply):
    if "bodyBase64" in reply:
        return base64.b64decode(reply["bodyBase64"])
    if "json" in reply:
        return json.dumps(reply["json"], separators=(",", ":")).encode()
    return reply.get("body", "").encode()


def make_handler(service):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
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
                     "headers": {k: v for k, v in self.headers.items()},
                     "body": body.decode("utf-8", "replace")}
            reply = service.take_script(self.path) or {}
            verdict = None
            if self.command == "POST" and self.path in (GRANTS, REPORTS):
                with service.lock:
                    if self.path == GRANTS:
                        verdict = service.reporting.grant(self.headers, body)
                    else:
                        verdict = service.reporting.report(body)
                entry["verified"] = verdict[2]
            service.record(entry)
            if verdict is not None and "status" not in reply:
                reply = dict(reply, status=verdict[0], json=verdict[1])
            time.sleep(float(reply.get("delay", 0)))
            artifact = service.artifact(self.path)
            if "status" in reply or artifact is None or self.command != "GET":
                self.scripted(reply)
            else:
                self.serve_artifact(artifact, reply)

        def head(self, status, headers, length):
            self.send_response(status)
            if length is None:
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(length))
            for name, value in headers.items():
                self.send_header(name, value)
            self.end_headers()
            self.wfile.flush()

        def scripted(self, reply):
            if "status" in reply:
                status, payload = int(reply["status"]), scripted_body(reply)
            else:
                status, payload = 404, b'{"error":"not found"}'
            headers = dict({"Content-Type": "application/json"}, **reply.get("headers", {}))
            self.head(status, headers, reply.get("contentLength", len(payload)))
            if reply.get("stall"):
                time.sleep(float(reply["stall"]))
            self.wfile.write(payload)

        def serve_artifact(self, artifact, faults):
            etag = faults.get("etag", '"%s"' % artifact.sha256)
            start, status = 0, 200
            headers = {"Content-Type": "application/octet-stream", "ETag": etag}
            match = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
            if_range = self.headers.get("If-Range")
            if match and (if_range is None or if_range == etag):
                start = int(match.group(1))
                if start >= artifact.size:
                    self.head(416, {"Content-Range": "bytes */%d" % artifact.size}, 0)
                    return
                status = 206
                headers["Content-Range"] = "bytes %d-%d/%d" % (start, artifact.size - 1,
                                                               artifact.size)
            headers.update(faults.get("headers", {}))
            extra = int(faults.get("extraBytes", 0))
            self.head(status, headers, artifact.size - start + extra)
            if faults.get("stall"):
                time.sleep(float(faults["stall"]))
            cut = faults.get("cutAfter")
            trickle = faults.get("trickle")
            hold = faults.get("hold")
            gate = service.gate(str(hold["gate"])) if hold else None
            hold_at = int(hold.get("after", 0)) if hold else 0
            written = 0

            def write(data):
                nonlocal gate, written
                if gate is not None and written + len(data) > hold_at:
                    before = hold_at - written
                    self.wfile.write(data[:before])
                    self.wfile.flush()
                    gate.wait()
                    gate = None
                    written, data = hold_at, data[before:]
                self.wfile.write(data)
                written += len(data)

            sent = 0
            changed = not faults.get("otherBytes")
            for piece in artifact.pieces(start):
                if not changed:
                    piece = bytes([piece[0] ^ 0xFF]) + piece[1:]
                    changed = True
                if cut is not None and sent + len(piece) >= int(cut):
                    write(piece[:int(cut) - sent])
                    self.wfile.flush()
                    self.close_connection = True
                    return
                if trickle:
                    step = int(trickle.get("bytes", 1024))
                    for offset in range(0, len(piece), step):
                        write(piece[offset:offset + step])
                        self.wfile.flush()
                        time.sleep(float(trickle.get("interval", 0.1)))
                else:
                    write(piece)
                sent += len(piece)
            if extra:
                write(b"x" * extra)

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
            self.send_json(requests if self.path == "/requests" else {})

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            document = json.loads(self.rfile.read(length) or b"{}")
            answer = {}
            if self.path == "/script":
                service.script(document["path"], document.get("reply", {}),
                               int(document.get("times", -1)))
            elif self.path == "/artifact":
                answer = service.add_artifact(document)
            elif self.path == "/release":
                service.gate(str(document["gate"])).set()
            elif self.path == "/reporting":
                with service.lock:
                    service.reporting.configure(document)
            elif self.path == "/reset":
                service.reset()
            self.send_json(answer)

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
