"""A printer for automatic setup: snmpsim on UDP port 161 and an HTTPS server on TCP port 443 of
one loopback address.

Usage: setup-printer.py ADDRESS SCRATCH
SCRATCH holds data/ and cache/ (snmpsim), server.pem and server.key (TLS); every HTTPS request is
appended to SCRATCH/https.log as one JSON line {"method", "path", "headers"}. SCRATCH/https-ready
appears once the HTTPS port listens. Ends snmpsimd when terminated.
"""
import http.server
import json
import os
import signal
import ssl
import subprocess
import sys
import threading


def main():
    address, scratch = sys.argv[1], sys.argv[2]
    log_path = os.path.join(scratch, "https.log")
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def record(self):
            with lock, open(log_path, "a") as out:
                out.write(json.dumps({"method": self.command, "path": self.path,
                                      "headers": dict(self.headers.items())}) + "\n")
            body = b"<html><body>printer</body></html>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Set-Cookie", "session=printer-cookie; Path=/")
            self.end_headers()
            self.wfile.write(body)

        do_GET = record
        do_POST = record

        def log_message(self, *args):
            pass

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(scratch, "server.pem"), os.path.join(scratch, "server.key"))
    server = http.server.ThreadingHTTPServer((address, 443), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)

    command = ["/usr/bin/snmpsimd", "--data-dir=" + os.path.join(scratch, "data"),
               "--cache-dir=" + os.path.join(scratch, "cache"),
               "--agent-udpv4-endpoint=%s:161" % address, "--logging-method=stderr"]
    if os.getuid() == 0:
        # snmpsimd refuses to serve as root.
        command += ["--process-user=nobody", "--process-group=nogroup"]
    agent = subprocess.Popen(command, stdin=subprocess.DEVNULL)

    def stop(*_):
        agent.terminate()
        try:
            agent.wait(timeout=2)
        except subprocess.TimeoutExpired:
            agent.kill()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    open(os.path.join(scratch, "https-ready"), "w").close()
    try:
        server.serve_forever()
    finally:
        stop()


if __name__ == "__main__":
    main()
