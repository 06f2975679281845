# Holds one TCP connection to sshd open across a ban: connects and reads sshd's banner, says so,
# waits for a line on standard input, then sends its own identification and says whether sshd
# answered within the bound ("answered"), closed the connection ("closed") or stayed silent.
import socket
import sys

address, port, bound = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
connection = socket.create_connection((address, port), timeout=5)
banner = connection.recv(64)
print("connected" if banner.startswith(b"SSH-2.0-") else "no banner", flush=True)
sys.stdin.readline()
connection.settimeout(bound)
try:
    connection.sendall(b"SSH-2.0-held\r\n")
    print("answered" if connection.recv(64) else "closed", flush=True)
except OSError:
    print("silent", flush=True)
