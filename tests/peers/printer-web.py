"""Printer web servers on port 80 of free loopback addresses, one address per behaviour.

Usage: printer-web.py STATE_DIR FIXTURE_DIR. Once listening it writes STATE_DIR/addresses
("ROLE ADDRESS" lines) and appends "ADDRESS PATH" to STATE_DIR/requests.log for every request.
Roles, for the counter pages of FIXTURE_DIR (ricoh-counter.html, pantum-billing.json):
  ok        - both pages as they are;
  redirect  - the Ricoh page answers 302 to another path of the same server;
  oversized - the Ricoh page padded past 524,288 bytes;
  slow      - the Ricoh page trickles one byte every 100 ms;
  quiet     - every path is 404 (a printer that should never be asked).
"""
import http.server
import os
import random
import socket
import sys
import threading
import time

RICOH_PATH = "/web/guest/en/websys/status/getUnificationCounter.cgi"
PANTUM_PATH = "/home/api/billing-counter"
ROLES = ("ok", "redirect", "oversized", "slow", "quiet")


def make_handler(role, pages, log, log_lock):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send_body(self, status, body, content_type):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            address = self.server.server_address[0]
            with log_lock:
                log.write("%s %s\n" % (address, self.path))
            if role == "quiet":
                return self.send_body(404, b"", "text/plain")
            if self.path == PANTUM_PATH and role == "ok":
                return self.send_body(200, pages["pantum"], "application/json")
            if self.path != RICOH_PATH:
                return self.send_body(404, b"", "text/plain")
            if role == "ok":
                return self.send_body(200, pages["ricoh"], "text/html")
            if role == "redirect":
                self.send_response(302)
                self.send_header("Location", "http://%s/redirected-counter-page" % address)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return None
            if role == "oversized":
                padding = b"<!--" + b"x" * 524289 + b"-->"
                return self.send_body(200, pages["ricoh"] + padding, "text/html")
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(pages["ricoh"])))
            self.end_headers()
            try:
                for byte in pages["ricoh"]:
                    self.wfile.write(bytes([byte]))
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            return None

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def bind_free_address(handler):
    # Other tests may hold port 80 of some loopback addresses: try random ones.
    for _ in range(500):
        address = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255),
                                    random.randint(2, 254))
        try:
            return Server((address, 80), handler)
        except OSError:
            continue
    raise SystemExit("no free loopback address for port 80")


def main():
    state, fixtures = sys.argv[1], sys.argv[2]
    pages = {}
    with open(os.path.join(fixtures, "ricoh-counter.html"), "rb") as page:
        pages["ricoh"] = page.read()
    with open(os.path.join(fixtures, "pantum-billing.json"), "rb") as page:
        pages["pantum"] = page.read()
    log = open(os.path.join(state, "requests.log"), "a", buffering=1)
    os.chmod(log.name, 0o644)
    log_lock = threading.Lock()
    servers = [(role, bind_free_address(make_handler(role, pages, log, log_lock)))
               for role in ROLES]
    with open(os.path.join(state, "addresses.tmp"), "w") as out:
        for role, server in servers:
            out.write("%s %s\n" % (role, server.server_address[0]))
    os.replace(os.path.join(state, "addresses.tmp"), os.path.join(state, "addresses"))
    # Port 80 is bound: the pages need no privileges.
    if os.getuid() == 0:
        os.setgid(65534)
        os.setuid(65534)
    for _, server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Event().wait()


if __name__ == "__main__":
    main()
