# Helpers shared by bench/soak and bench/cost (sourced, not run): process checks, free
# ports, waiting for a listener, an nginx origin and the base configuration (cache off).
# The sourcing script sets `work` (its temporary folder) and owns the cleanup trap.

# Running, not merely unreaped: a child that exited stays a zombie until `wait`.
alive() { [[ -r /proc/$1/stat && $(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) != Z ]]; }
any_alive() { local pid; for pid; do alive "$pid" && return 0; done; return 1; }

# pid...: TERM, up to `STOP_GRACE` tenths of a second (default 100) to go, then KILL.
stop_pids() {
  local pid i
  for pid; do [[ -n $pid ]] && kill "$pid" 2>/dev/null || true; done
  for ((i = 0; i < ${STOP_GRACE:-100}; i++)); do
    any_alive "$@" || break
    sleep 0.1
  done
  for pid; do [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null || true; done
}

fail() {  # message [log]: the log goes with the message, as cleanup removes it
  echo "$1" >&2
  if [[ -s ${2:-} ]]; then tail -n 20 "$2" >&2; fi
  exit 1
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {  # port pid [seconds, default 10]: waits for the listener; fails if the process died
  local deadline
  deadline=$(awk -v t="$EPOCHREALTIME" -v s="${3:-10}" 'BEGIN { printf "%.3f", t + s }')
  while alive "$2"; do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    awk -v t="$EPOCHREALTIME" -v d="$deadline" 'BEGIN { exit !(t < d) }' || return 1
    sleep 0.01
  done
  return 1
}

# Starts nginx on a free port serving $work/www (1k and 1m objects, random bytes); sets
# oport and npid. nginx runs in a session of its own, as in production (see bench/run).
start_origin() {
  oport=$(free_port)
  mkdir -p "$work/www"
  head -c 1024 /dev/urandom > "$work/www/1k"
  head -c 1048576 /dev/urandom > "$work/www/1m"
  cat > "$work/nginx.conf" <<NGX
user root root; worker_processes 1; daemon on; pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http { access_log off; keepalive_requests 1000000; sendfile on;
  client_body_temp_path $work/b; proxy_temp_path $work/p; fastcgi_temp_path $work/f;
  uwsgi_temp_path $work/u; scgi_temp_path $work/s;
  client_max_body_size 4m;
  server { listen 127.0.0.1:$oport; root $work/www;
    # POST bodies are read whole and answered with a short text.
    location = /post { client_body_buffer_size 1m; return 200 "posted"; }
  } }
NGX
  nginx -c "$work/nginx.conf" -p "$work" >/dev/null
  local i
  for ((i = 0; i < 100; i++)); do [[ -s $work/nginx.pid ]] && break; sleep 0.05; done
  npid=$(cat "$work/nginx.pid" 2>/dev/null || true)
  [[ -n $npid ]] || fail "nginx did not start" "$work/nginx-error.log"
  wait_port "$oport" "$npid" || fail "nginx did not start" "$work/nginx-error.log"
}

# The sample configuration with the cache switched off and the listener on `port`: dst port.
base_config() {
  python3 - conf/quillmoss.xml "$1" "$2" <<'PY'
import sys
import xml.etree.ElementTree as ET
src, dst, port = sys.argv[1:]
tree = ET.parse(src)
tree.getroot().find("cache").find("enabled").text = "false"
tree.write(dst, encoding="UTF-8", xml_declaration=True)
text = open(dst, encoding="utf-8").read().replace("8080", port)
open(dst, "w", encoding="utf-8").write(text)
PY
}
