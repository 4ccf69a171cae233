"""Mail servers on 127.0.0.1 for the SMTP client tests, one port per mode, all in one process.

    smtp-server.py <certificate dir> <message dir> <ports file>

Modes: starttls (STARTTLS required, AUTH offered only after it and required), starttls-noauth
(the same, AUTH optional), tls (implicit TLS, AUTH required), plain (no STARTTLS at all), and
untrusted, other-name and tls-untrusted (STARTTLS or implicit TLS with a certificate the client
must refuse). Each message is saved as JSON: mode, envelope, authenticated user, whether TLS was
on at AUTH, and the data in base64. The only account is "mailer" with the password "s3cret pass".
The ports file gets one "MODE PORT" line per mode once all of them listen.
"""
import base64
import itertools
import json
import os
import signal
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

certificates, messages, ports_file = sys.argv[1:4]
counter = itertools.count(1)
lock = threading.Lock()


def context(name):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(os.path.join(certificates, name + ".pem"),
                        os.path.join(certificates, name + ".key"))
    return ctx


def encrypted(server):
    return server.transport is not None and server.transport.get_extra_info("ssl_object") is not None


class Handler:
    def __init__(self, mode):
        self.mode = mode

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == b"mailer"
              and auth_data.password == b"s3cret pass")
        session.orv_tls_at_auth = encrypted(server)
        session.orv_mechanism = mechanism
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    async def handle_DATA(self, server, session, envelope):
        user = session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else ""
        record = {
            "mode": self.mode,
            "mailFrom": envelope.mail_from,
            "rcptTos": envelope.rcpt_tos,
            "user": user,
            "mechanism": getattr(session, "orv_mechanism", ""),
            "tlsAtAuth": getattr(session, "orv_tls_at_auth", False),
            "data": base64.b64encode(envelope.original_content).decode(),
        }
        with lock:
            name = os.path.join(messages, "%s.%06d.json" % (self.mode, next(counter)))
        with open(name + ".tmp", "w") as f:
            json.dump(record, f)
        os.chmod(name + ".tmp", 0o644)
        os.rename(name + ".tmp", name)
        return "250 OK"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start(mode, certificate, implicit, auth_required):
    handler = Handler(mode)
    options = dict(authenticator=handler.authenticate, auth_required=auth_required)
    if certificate and not implicit:
        options.update(tls_context=context(certificate), require_starttls=True)
    if implicit:
        options.update(auth_require_tls=False)
    if not certificate:
        options.update(auth_require_tls=False)
    for _ in range(20):
        port = free_port()
        controller = Controller(handler, hostname="127.0.0.1", port=port,
                                ssl_context=context(certificate) if implicit else None,
                                server_hostname="localhost", **options)
        try:
            controller.start()
            return controller
        except Exception:
            continue
    raise SystemExit("no free port for " + mode)


modes = [("starttls", "localhost", False, True), ("starttls-noauth", "localhost", False, False),
         ("tls", "localhost", True, True), ("plain", None, False, False),
         ("untrusted", "untrusted", False, False), ("other-name", "other-name", False, False),
         ("tls-untrusted", "untrusted", True, False)]
controllers = [(mode, start(mode, *rest)) for mode, *rest in modes]
with open(ports_file + ".tmp", "w") as f:
    for mode, controller in controllers:
        f.write("%s %d\n" % (mode, controller.port))
os.rename(ports_file + ".tmp", ports_file)

stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
stop.wait()
for _, controller in controllers:
    controller.stop()
