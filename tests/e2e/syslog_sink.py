# A stand-in for /dev/log that a server started by a test writes to, instead of the machine's
# journal: each datagram is kept as journald would see it, with the sender's command name
# (journald's _COMM, from the kernel's credentials of the datagram) and the message after its
# syslog tag (journald's MESSAGE).
#
#   syslog_sink.py SOCKET OUT [FILE] [--journal DIR UNIT]
#
# OUT gets one JSON object per datagram: {"comm", "tag", "pid", "message", "raw"}. FILE, when
# given (or ""), gets each message as rsyslog's default file form on Debian 12 writes it
# ("2026-12-25T07:50:01.123456+00:00 HOST TAG[PID]: MESSAGE"), for services watched in a file.
# With --journal, each message is also appended to DIR/remote.journal by systemd-journal-remote
# as journald would keep it from a service of the unit UNIT (_SYSTEMD_UNIT, _COMM, _PID,
# SYSLOG_IDENTIFIER, MESSAGE), for services watched in the journal.
import datetime, json, os, re, socket, struct, subprocess, sys, time

args = sys.argv[1:]
journal = None
if "--journal" in args:
    at = args.index("--journal")
    journal = (args[at + 1], args[at + 2])
    del args[at:at + 3]
path, out_path = args[0], args[1]
file_path = args[2] if len(args) > 2 and args[2] else None


def export_field(key, value):
    data = value.encode("utf-8", "surrogateescape")
    if b"\n" not in data:
        return key.encode() + b"=" + data + b"\n"
    return key.encode() + b"\n" + struct.pack("<Q", len(data)) + data + b"\n"


def to_journal(comm, tag, pid, sender, message):
    directory, unit = journal
    entry = b"__REALTIME_TIMESTAMP=" + str(time.time_ns() // 1000).encode() + b"\n"
    entry += b"__MONOTONIC_TIMESTAMP=" + str(time.monotonic_ns() // 1000).encode() + b"\n"
    entry += b"_BOOT_ID=0123456789abcdef0123456789abcdef\n"
    entry += export_field("_SYSTEMD_UNIT", unit) + export_field("_COMM", comm)
    entry += export_field("_PID", str(sender)) + export_field("SYSLOG_IDENTIFIER", tag)
    if pid:
        entry += export_field("SYSLOG_PID", pid)
    entry += export_field("MESSAGE", message) + b"\n"
    subprocess.run(["/lib/systemd/systemd-journal-remote", "-o", directory + "/remote.journal", "-"],
                   input=entry, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
host = socket.gethostname().split(".")[0]
sink = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
if os.path.exists(path):
    os.unlink(path)
sink.bind(path)
os.chmod(path, 0o666)
sink.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
# "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE", as glibc's syslog() sends it.
shape = re.compile(rb"^<(\d+)>([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d) ([^:\[ ]+)(?:\[(\d+)\])?: ?(.*)$", re.S)
with open(out_path, "a", buffering=1) as out, \
        (open(file_path, "a", buffering=1) if file_path else open(os.devnull, "w")) as text:
    while True:
        data, ancillary, _, _ = sink.recvmsg(65536, socket.CMSG_SPACE(12))
        pid = None
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid = struct.unpack("iII", value[:12])[0]
        comm = ""
        try:
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
        except OSError:
            pass
        m = shape.match(data.rstrip(b"\n"))
        if not m:
            out.write(json.dumps({"comm": comm, "raw": data.decode("utf-8", "replace")}) + "\n")
            continue
        tag, tag_pid = m.group(3).decode(), m.group(4).decode() if m.group(4) else None
        message = m.group(5).decode("utf-8", "backslashreplace")
        out.write(json.dumps({"comm": comm, "tag": tag, "pid": tag_pid, "message": message,
                              "raw": data.decode("utf-8", "backslashreplace")}) + "\n")
        now = datetime.datetime.now().astimezone().isoformat(timespec="microseconds")
        text.write(f"{now} {host} {tag}{'[' + tag_pid + ']' if tag_pid else ''}: {message}\n")
        if journal:
            to_journal(comm, tag, tag_pid, pid, message)
