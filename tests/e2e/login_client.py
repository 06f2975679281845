# A client in the peer's namespace that fails to log in to one of the built-in services' servers
# (services_cases.sh). Exit 0 when every try was refused as a wrong login, 1 otherwise (the
# server did not answer, or let it in).
#
#   login_client.py http|smtp|imap|pop3 ADDRESS PORT USER PASSWORD [TRIES]
import base64, http.client, imaplib, poplib, smtplib, sys

proto, address, port, user, password = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
tries = int(sys.argv[6]) if len(sys.argv) > 6 else 1
try:
    if proto == "http":
        token = base64.b64encode(f"{user}:{password}".encode()).decode()
        for _ in range(tries):
            c = http.client.HTTPConnection(address, port, timeout=5)
            c.request("GET", "/", headers={"Authorization": "Basic " + token})
            if c.getresponse().status != 401:
                sys.exit(1)
            c.close()
    elif proto == "smtp":
        for _ in range(tries):
            s = smtplib.SMTP(address, port, timeout=20)
            s.ehlo("client.example")
            # One mechanism: login() would try PLAIN, then LOGIN, two guesses a call.
            s.user, s.password = user, password
            try:
                s.auth("PLAIN", s.auth_plain)
                sys.exit(1)
            except smtplib.SMTPAuthenticationError:
                pass
            s.quit()
    elif proto == "imap":
        # All tries in one connection: Dovecot sums them up in one line when it ends.
        m = imaplib.IMAP4(address, port, timeout=30)
        for _ in range(tries):
            try:
                m.login(user, password)
                sys.exit(1)
            except imaplib.IMAP4.error:
                pass
        m.logout()
    elif proto == "pop3":
        p = poplib.POP3(address, port, timeout=30)
        for _ in range(tries):
            try:
                p.user(user)
                p.pass_(password)
                sys.exit(1)
            except poplib.error_proto:
                pass
        p.quit()
except OSError as e:
    print(f"login_client: {proto} {address}:{port}: {e}", file=sys.stderr)
    sys.exit(1)
