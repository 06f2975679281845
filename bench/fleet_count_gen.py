#!/usr/bin/env python3
# The spray of bench/fleet_count_bench.sh: RATE failed-password lines a second, spread over the
# hosts' sshd logs (comma-separated), for SECONDS. Most addresses fail on LIMIT-1 hosts, one line
# each (the fleet counts them, bans nowhere); one in ATTACK_EVERY fails on LIMIT hosts, so the
# fleet bans it. Writes to OUT, for each such attacker, the wall time its last line was written:
#   ADDRESS TIME
# Lines go out every 10 ms, one write a file. Prints the number of lines written.
import sys, time

logs = sys.argv[1].split(",")
rate, seconds, limit, attack_every = (int(a) for a in sys.argv[2:6])
out = open(sys.argv[6], "w")
hosts = len(logs)
files = [open(p, "a") for p in logs]
start = time.time()
sent = 0
n = 0
current = None  # [address, tries left, next host, attacker]
while time.time() - start < seconds:
    due = int((time.time() - start) * rate)
    batch = [[] for _ in range(hosts)]
    finals = []
    while sent < due:
        if current is None:
            attacker = n % attack_every == 0
            a = "100.%d.%d.%d" % (64 + n // 65025 % 64, n // 255 % 255, n % 255 + 1)
            current = [a, limit if attacker else limit - 1, n % hosts, attacker]
            n += 1
        batch[current[2]].append("Failed password for root from %s port 40000 ssh2\r\n" % current[0])
        current[1] -= 1
        current[2] = (current[2] + 1) % hosts
        if current[1] == 0:
            if current[3]:
                finals.append(current[0])
            current = None
        sent += 1
    for f, lines in zip(files, batch):
        if lines:
            f.write("".join(lines))
            f.flush()
    now = time.time()
    for a in finals:
        out.write("%s %.6f\n" % (a, now))
    time.sleep(0.01)
out.close()
print(sent)
