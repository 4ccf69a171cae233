"""Mail servers on 127.0.0.1 for the SMTP client tests, one port per mode, all in one process.

    smtp-server.py <server cert> <server key> <untrusted cert> <untrusted key> <message dir> <ports file>

Modes: starttls (STARTTLS required, AUTH offered only after it and required), starttls-noauth
(the same, AUTH optional), tls (implicit TLS, AUTH required), plain (no STARTTLS at all), and
untrusted and tls-untrusted (STARTTLS or implicit TLS with a certificate of a CA nobody trusts) and
other-name (STARTTLS on 127.0.0.2, which the trusted certificate does not name). Each message is saved as JSON: mode, envelope, authenticated user, whether TLS was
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

server_cert, server_key, untrusted_cert, untrusted_key, messages, ports_file = sys.argv[1:7]
pairs = {"localhost": (server_cert, server_key), "untrusted": (untrusted_cert, untrusted_key)}
counter = itertools.count(1)
lock = threading.Lock()


def context(name):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(*pairs[name])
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


def free_port(address):
    s = socket.socket()
    s.bind((address, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start(mode, certificate, implicit, auth_required, address="127.0.0.1"):
    handler = Handler(mode)
    options = dict(authenticator=handler.authenticate, auth_required=auth_required)
    if certificate and not implicit:
        options.update(tls_context=context(certificate), require_starttls=True)
    if implicit:
        options.update(auth_require_tls=False)
    if not certificate:
        options.update(auth_require_tls=False)
    for _ in range(20):
        port = free_port(address)
        controller = Controller(handler, hostname=address, port=port,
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
         ("untrusted", "untrusted", False, False), ("other-name", "localhost", False, False, "127.0.0.2"),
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
