# Opens one new TCP connection and exits 0 when the server's greeting arrives within the bound.
import socket
import sys

address, port, greeting, bound = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
try:
    with socket.create_connection((address, port), timeout=bound) as connection:
        connection.settimeout(bound)
        received = b""
        while not received.endswith(b"\n"):
            piece = connection.recv(100)
            if not piece:
                break
            received += piece
except OSError:
    sys.exit(1)
sys.exit(0 if received == greeting.encode() + b"\n" else 1)
