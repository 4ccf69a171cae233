"""A printer that never answers: reads every datagram on a free 127.0.0.1 UDP port, sends nothing.

Usage: silent-udp.py PORT_FILE; the bound port is written to PORT_FILE once it is listening.
"""
import sys

from udp_peer import bound_udp_socket


def main():
    port_file = sys.argv[1]
    sock = bound_udp_socket(port_file)
    while True:
        sock.recv(65535)


if __name__ == "__main__":
    main()
