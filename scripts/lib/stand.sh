# Sourced by scripts/dev-run and tests/e2e/run: lays out a panel beside the
# Hysteria2 stand-in in one folder (data, log, a generated Hysteria2
# configuration and the secrets of the first start) and starts the two
# programs there. Needs no root and touches nothing outside that folder.
#
#   stand_prepare ROOT DIR PANEL_PORT STATS_PORT
#       creates DIR/{data,log,hysteria}, the secrets (kept when they exist
#       already) and DIR/hysteria/config.yaml; exports the panel's KELTO_*
#       variables; sets stand_secret, stand_admin_password, stand_peer_file,
#       stand_config, stand_hysteria_bin, stand_panel_bin, stand_dir, stand_port
#   stand_start_panel [OUTPUT]   starts the panel (its output to OUTPUT, else
#                                inherited); sets stand_panel_pid
#   stand_wait_panel [TRIES]     waits, 0.1 s a try, until /healthz answers;
#                                fails when the panel ended or never answered
#   stand_start_sim ARGS...      starts the stand-in with the configuration and
#                                ARGS, stderr to DIR/log/hysteria-sim.log;
#                                sets stand_sim_pid
#   stand_stop                   stops whichever of the two was started

stand_random_file() {
  if [ ! -s "$1" ]; then
    (umask 077; head -c "$2" /dev/urandom | base64 | tr -d '/+=' > "$1")
  fi
}

stand_prepare() {
  local root="$1"
  stand_dir="$2"
  stand_port="$3"
  local stats_port="$4"
  mkdir -p "$stand_dir/data" "$stand_dir/log" "$stand_dir/hysteria"
  chmod 700 "$stand_dir"

  stand_random_file "$stand_dir/traffic-stats-secret" 24
  stand_secret="$(cat "$stand_dir/traffic-stats-secret")"
  # The first administrator and the installer's own peer, created at the first start.
  stand_random_file "$stand_dir/admin-password" 18
  stand_admin_password="$(cat "$stand_dir/admin-password")"
  stand_peer_file="$stand_dir/installer-peer-secret"
  stand_random_file "$stand_peer_file" 18

  # The stand-in takes the place of the Hysteria2 program (it answers `version`).
  stand_hysteria_bin="$root/build/tools/hysteria-sim/hysteria-sim"
  stand_panel_bin="$root/build/kelto-admin"

  stand_config="$stand_dir/hysteria/config.yaml"
  cat > "$stand_config" <<YAML
listen: :8443
auth:
  type: http
  http:
    url: http://127.0.0.1:${stand_port}/internal/hysteria/auth?access_token=${stand_secret}
trafficStats:
  listen: 127.0.0.1:${stats_port}
  secret: ${stand_secret}
YAML
  chmod 600 "$stand_config"

  export KELTO_DATA_DIR="$stand_dir/data"
  export KELTO_LOG_DIR="$stand_dir/log"
  export KELTO_HYSTERIA_CONFIG="$stand_config"
  export KELTO_HYSTERIA_BIN="$stand_hysteria_bin"
  export KELTO_HYSTERIA_TRAFFIC_STATS_SECRET="$stand_secret"
  export KELTO_ADMIN_USER=keltoadmin
  export KELTO_ADMIN_INITIAL_PASSWORD="$stand_admin_password"
  KELTO_ADMIN_CON_PASS="$(cat "$stand_peer_file")"
  export KELTO_ADMIN_CON_PASS
  # Where clients reach the (simulated) proxy, for the share links.
  export KELTO_PUBLIC_HOST="${KELTO_PUBLIC_HOST:-127.0.0.1}"
  export KELTO_PUBLIC_PORT="${KELTO_PUBLIC_PORT:-8443}"
}

stand_start_panel() {
  if [ -n "${1:-}" ]; then
    "$stand_panel_bin" -p "$stand_port" >"$1" 2>&1 &
  else
    "$stand_panel_bin" -p "$stand_port" &
  fi
  stand_panel_pid=$!
}

stand_wait_panel() {
  local tries="${1:-50}"
  for _ in $(seq 1 "$tries"); do
    curl -fs "http://127.0.0.1:${stand_port}/healthz" >/dev/null 2>&1 && return 0
    kill -0 "$stand_panel_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

stand_start_sim() {
  "$stand_hysteria_bin" serve --config "$stand_config" "$@" 2>>"$stand_dir/log/hysteria-sim.log" &
  stand_sim_pid=$!
}

stand_stop() {
  local pid
  for pid in "${stand_sim_pid:-}" "${stand_panel_pid:-}"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${stand_sim_pid:-}" "${stand_panel_pid:-}"; do
    [ -n "$pid" ] || continue
    wait "$pid" 2>/dev/null || true
  done
}
