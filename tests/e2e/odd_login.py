# One password login with a user name that the stock ssh client refuses (line feeds, control
# characters), as a client library lets an attacker send it: exit 0 once the server has refused
# the password, 1 on anything else.
#
#   odd_login.py SOURCE-ADDRESS SERVER-ADDRESS PORT USER
import socket
import sys

import paramiko

source, server, port, user = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
with socket.create_connection((server, port), timeout=10, source_address=(source, 0)) as s:
    transport = paramiko.Transport(s)
    try:
        transport.start_client(timeout=10)
        try:
            transport.auth_password(user, "wrong")
        except paramiko.AuthenticationException:
            sys.exit(0)
        sys.exit(1)
    finally:
        transport.close()
