# Sourced after lib.sh (or after a script that sets fw_ns, e2e_dir, e2e_pids and in_ns): starts
# the real servers of the built-in services inside the firewall host's namespace, each with a
# configuration, port, pid file, logs and spool of its own under $e2e_dir, never as the
# machine's services. Syslog goes to a stand-in for /dev/log (syslog_sink.py) in a private mount
# namespace, never to the machine's journal.
#
#   nginx   port $nginx_port,   basic auth on /, error log $nginx_log
#   apache2 port $apache_port,  basic auth on /, error log $apache_log
#   dovecot IMAP $imap_port, POP3 $pop3_port, SASL for Postfix; syslog in $dovecot_sink, and
#           as rsyslog's file in $dovecot_file
#   postfix SMTP $smtp_port with Dovecot's SASL; its own log file $postfix_log, or syslog in
#           $postfix_sink
# With $journal_dir set, the syslog of each also goes to journal files there, under its Debian
# unit (dovecot.service, postfix@-.service).
#
# The one user that exists everywhere is alice, password "secret".

services_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
nginx_port=8081
apache_port=8082
imap_port=1143
pop3_port=1110
smtp_port=2525

# Polls with a bound until a TCP port answers in the firewall host.
port_answers() {  # port seconds
  local i
  for i in $(seq $(($2 * 10))); do
    in_ns "$fw_ns" /usr/bin/python3 -c '
import socket, sys
try:
    socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()
except OSError:
    sys.exit(1)' "$1" && return 0
    sleep 0.1
  done
  return 1
}

# Runs a command in the firewall host in a private mount namespace whose /dev is a copy of the
# machine's few device nodes with the sink at $1 as /dev/log: the machine's /dev/log (when there
# is one) leads to its journal, which the command never sees.
with_private_syslog() {  # sink-socket command...
  local sink=$1; shift
  in_ns "$fw_ns" unshare --mount --propagation private bash -c '
    set -e
    sink=$1; shift
    dev=$(mktemp -d /tmp/thornwall-dev.XXXXXX)
    mount -t tmpfs -o mode=0755 thornwall-e2e "$dev"
    for n in null zero full random urandom tty ptmx; do
      : >"$dev/$n"; mount --bind "/dev/$n" "$dev/$n"
    done
    mkdir "$dev/pts" "$dev/shm"
    mount --bind /dev/pts "$dev/pts"; mount --bind /dev/shm "$dev/shm"
    ln -s /proc/self/fd "$dev/fd"; ln -s /proc/self/fd/0 "$dev/stdin"
    ln -s /proc/self/fd/1 "$dev/stdout"; ln -s /proc/self/fd/2 "$dev/stderr"
    : >"$dev/log"; mount --bind "$sink" "$dev/log"
    mount --move "$dev" /dev
    rmdir "$dev"
    exec "$@"' with_private_syslog "$sink" "$@"
}

# A stand-in for /dev/log in $e2e_dir/NAME.sock. With $journal_dir set, it also appends each
# message to journal files there, as journald would from the unit given.
start_sink() {  # name file unit
  local sock=$e2e_dir/$1.sock journal=()
  [ -n "${journal_dir:-}" ] && journal=(--journal "$journal_dir" "$3")
  /usr/bin/python3 "$services_here/syslog_sink.py" "$sock" "$e2e_dir/$1.jsonl" "$2" \
    "${journal[@]}" 2>"$e2e_dir/$1.sink.err" &
  e2e_pids+=($!)
  local i
  for i in $(seq 50); do [ -S "$sock" ] && return 0; sleep 0.1; done
  return 1
}

start_nginx() {
  local d=$e2e_dir/nginx
  mkdir -p "$d/www" "$d/tmp" && chmod 0755 "$e2e_dir" "$d" "$d/www" || return 1
  echo hello >"$d/www/index.html"
  htpasswd -bc "$d/htpasswd" alice secret 2>/dev/null && chmod 0644 "$d/htpasswd" || return 1
  nginx_log=$d/error.log
  cat >"$d/nginx.conf" <<CONF
user www-data;
worker_processes 1;
pid $d/nginx.pid;
error_log $nginx_log;
events {}
http {
  access_log $d/access.log;
  client_body_temp_path $d/tmp/body;
  proxy_temp_path $d/tmp/proxy;
  fastcgi_temp_path $d/tmp/fastcgi;
  uwsgi_temp_path $d/tmp/uwsgi;
  scgi_temp_path $d/tmp/scgi;
  server {
    listen $nginx_port;
    listen [::]:$nginx_port;
    server_name thornwall-e2e;
    root $d/www;
    location / {
      auth_basic "thornwall";
      auth_basic_user_file $d/htpasswd;
    }
  }
}
CONF
  in_ns "$fw_ns" /usr/sbin/nginx -e "$nginx_log" -p "$d" -c "$d/nginx.conf" -g 'daemon off;' \
    >"$d/stderr" 2>&1 &
  e2e_pids+=($!)
  port_answers "$nginx_port" 10 || { cat "$d/stderr" "$nginx_log"; return 1; }
}

start_apache() {
  local d=$e2e_dir/apache m=/usr/lib/apache2/modules
  mkdir -p "$d/www" "$d/run" && chmod 0755 "$e2e_dir" "$d" "$d/www" || return 1
  echo hello >"$d/www/index.html"
  htpasswd -bc "$d/htpasswd" alice secret 2>/dev/null && chmod 0644 "$d/htpasswd" || return 1
  apache_log=$d/error.log
  cat >"$d/apache2.conf" <<CONF
ServerRoot $d
ServerName thornwall-e2e
Listen $apache_port
PidFile $d/apache2.pid
DefaultRuntimeDir $d/run
Mutex file:$d/run default
User www-data
Group www-data
LoadModule mpm_event_module $m/mod_mpm_event.so
LoadModule authn_core_module $m/mod_authn_core.so
LoadModule authn_file_module $m/mod_authn_file.so
LoadModule authz_core_module $m/mod_authz_core.so
LoadModule authz_user_module $m/mod_authz_user.so
LoadModule auth_basic_module $m/mod_auth_basic.so
LoadModule dir_module $m/mod_dir.so
ErrorLog $apache_log
LogLevel warn
DocumentRoot $d/www
<Directory $d/www>
  AuthType Basic
  AuthName thornwall
  AuthUserFile $d/htpasswd
  Require valid-user
</Directory>
CONF
  in_ns "$fw_ns" /usr/sbin/apache2 -f "$d/apache2.conf" -DFOREGROUND >"$d/stderr" 2>&1 &
  e2e_pids+=($!)
  port_answers "$apache_port" 10 || { cat "$d/stderr" "$apache_log"; return 1; }
}

# Dovecot with IMAP, POP3 and an auth socket for Postfix; extra lines are added to its
# configuration ("auth_verbose = yes").
start_dovecot() {  # extra-line...
  local d=$e2e_dir/dovecot
  rm -rf "$d"
  mkdir -p "$d/run" "$d/mail" && chmod 0755 "$e2e_dir" "$d" || return 1
  chown dovecot "$d/mail" 2>/dev/null
  echo "alice:{PLAIN}secret:$(id -u dovecot):$(id -g dovecot)::$d/mail/alice" >"$d/users"
  chmod 0644 "$d/users"
  dovecot_sink=$e2e_dir/dovecot.jsonl
  dovecot_file=$e2e_dir/dovecot.syslog
  [ -S "$e2e_dir/dovecot.sock" ] || start_sink dovecot "$dovecot_file" dovecot.service || return 1
  {
    cat <<CONF
base_dir = $d/run
state_dir = $d/state
protocols = imap pop3
listen = *, ::
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
mail_location = maildir:$d/mail/%u
first_valid_uid = 1
passdb {
  driver = passwd-file
  args = $d/users
}
userdb {
  driver = passwd-file
  args = $d/users
}
service imap-login {
  inet_listener imap {
    port = $imap_port
  }
  inet_listener imaps {
    port = 0
  }
}
service pop3-login {
  inet_listener pop3 {
    port = $pop3_port
  }
  inet_listener pop3s {
    port = 0
  }
}
service auth {
  unix_listener $d/postfix-auth {
    mode = 0666
  }
}
CONF
    local line
    for line in "$@"; do echo "$line"; done
  } >"$d/dovecot.conf"
  mkdir -p "$d/state"
  with_private_syslog "$e2e_dir/dovecot.sock" /usr/sbin/dovecot -F -c "$d/dovecot.conf" \
    >"$d/stderr" 2>&1 &
  e2e_pids+=($!)
  dovecot_pid=$!
  port_answers "$imap_port" 10 && port_answers "$pop3_port" 10 || { cat "$d/stderr"; return 1; }
  local i
  for i in $(seq 50); do [ -S "$d/postfix-auth" ] && return 0; sleep 0.1; done
  return 1
}

# Postfix's smtpd with Dovecot's SASL (start_dovecot first), logging to its own file
# (maillog_file, through postlogd), or with "syslog" to syslog (the journal's form).
start_postfix() {  # [syslog]
  local d=$e2e_dir/postfix
  rm -rf "$d"
  mkdir -p "$d/conf" "$d/spool/pid" "$d/spool/public" "$d/spool/private" "$d/data" &&
    chmod 0755 "$e2e_dir" "$d" && chown postfix "$d/spool/public" "$d/spool/private" "$d/data" ||
    return 1
  postfix_log=$d/maillog
  postfix_sink=$e2e_dir/postfix.jsonl
  postfix_file=$e2e_dir/postfix.syslog
  [ -S "$e2e_dir/postfix.sock" ] || start_sink postfix "$postfix_file" postfix@-.service ||
    return 1
  cat >"$d/conf/main.cf" <<CONF
compatibility_level = 3.6
queue_directory = $d/spool
data_directory = $d/data
mail_owner = postfix
myhostname = mx.thornwall-e2e.test
mydestination =
inet_interfaces = all
inet_protocols = all
mynetworks = 127.0.0.0/8
smtpd_tls_security_level = none
smtpd_sasl_auth_enable = yes
smtpd_sasl_type = dovecot
smtpd_sasl_path = $e2e_dir/dovecot/postfix-auth
smtpd_relay_restrictions = permit_sasl_authenticated, reject_unauth_destination
smtpd_client_connection_rate_limit = 0
local_recipient_maps =
alias_maps =
CONF
  [ "${1:-}" = syslog ] ||
    printf 'maillog_file = %s\nmaillog_file_prefixes = %s\n' "$postfix_log" "$d" >>"$d/conf/main.cf"
  cat >"$d/conf/master.cf" <<CONF
$smtp_port inet  n       -       n       -       -       smtpd
postlog   unix-dgram n  -       n       -       1       postlogd
anvil     unix  -       -       n       -       1       anvil
proxymap  unix  -       -       n       -       -       proxymap
rewrite   unix  -       -       n       -       -       trivial-rewrite
CONF
  : >"$postfix_log" && chmod 0644 "$postfix_log"
  with_private_syslog "$e2e_dir/postfix.sock" /usr/lib/postfix/sbin/master -c "$d/conf" -d \
    >"$d/stderr" 2>&1 &
  e2e_pids+=($!)
  postfix_pid=$!
  port_answers "$smtp_port" 10 || { cat "$d/stderr" "$postfix_log"; return 1; }
}

# Stops a server by its own pid file (the job's pid is only the namespace wrapper's) and waits,
# bounded, until it is gone.
stop_by_pid_file() {  # file
  local pid i
  pid=$(cat "$1" 2>/dev/null | tr -d ' \n') || return 1
  [ -n "$pid" ] || return 1
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}
stop_dovecot() { stop_by_pid_file "$e2e_dir/dovecot/run/master.pid"; }
stop_postfix() { stop_by_pid_file "$e2e_dir/postfix/spool/pid/master.pid"; }
