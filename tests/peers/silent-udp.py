"""A printer that never answers: reads every datagram on a free 127.0.0.1 UDP port, sends nothing.

Usage: silent-udp.py PORT_FILE; the bound port is written to PORT_FILE once it is listening.
"""
import os
import socket
import sys


def main():
    port_file = sys.argv[1]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    with open(port_file + ".tmp", "w") as out:
        out.write("%d\n" % sock.getsockname()[1])
    os.replace(port_file + ".tmp", port_file)
    while True:
        sock.recv(65535)


if __name__ == "__main__":
    main()
