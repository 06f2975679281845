# The firewall host's server: greets every TCP connection on the port, over IPv4 and IPv6.
import socket
import sys

port, greeting = int(sys.argv[1]), sys.argv[2].encode() + b"\n"
server = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
server.bind(("::", port))
server.listen(16)
while True:
    connection, _ = server.accept()
    with connection:
        try:
            connection.sendall(greeting)
        except OSError:
            pass
