"""The shared start of the UDP peers: a socket on a free 127.0.0.1 port, published to a file."""
import os
import socket


def bound_udp_socket(port_file):
    """Binds a free 127.0.0.1 UDP port and writes it to port_file once it is listening."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    with open(port_file + ".tmp", "w") as out:
        out.write("%d\n" % sock.getsockname()[1])
    os.replace(port_file + ".tmp", port_file)
    return sock
